/*
 * Collects the modes that have an installed, bundled or archive-era build and settles each one in
 * a single pass. For a mode it finds the build of the catalogue's release and a rival of another
 * release, then asks isCached which pieces are present to choose between them. Modes with an
 * archive-era build take a branch of their own. Nothing is deleted here: archive-era builds that
 * lose are handed back in superseded, and winners are copied into the result.
 */
#include "packs/core/stream/ActiveChoice.h"

#include <set>

namespace tovren {

// The reference points into `active`, so it must not outlive it.
const std::string& activeId(const Active& active) {
    if (auto* stream = std::get_if<StreamBuild>(&active)) return stream->entry.id;
    return std::get<LegacyBuild>(active).id;
}

const std::filesystem::path& activeDirectory(const Active& active) {
    if (auto* stream = std::get_if<StreamBuild>(&active)) return stream->directory;
    return std::get<LegacyBuild>(active).directory;
}

// Stops at the first missing piece; a build that lists no pieces counts as complete.
bool ActiveChoice::isComplete(const StreamBuild& build, const IsCached& isCached) {
    for (const auto& piece : build.delivery.files) {
        if (!isCached(piece.sha256)) return false;
    }
    return true;
}

ActiveChoice ActiveChoice::decide(const StreamIndex* index,
                                  const std::vector<StreamBuild>& installed,
                                  const std::map<std::string, StreamBuild>& bundled,
                                  const std::vector<LegacyBuild>& legacy,
                                  const IsCached& isCached) {
    // A mode known only to the catalogue is not added, so it gets no active build.
    std::set<std::string> modes;
    for (const auto& build : installed) modes.insert(build.mode());
    for (const auto& [mode, build] : bundled) modes.insert(mode);
    for (const auto& build : legacy) modes.insert(build.mode);

    ActiveChoice choice;
    for (const auto& mode : modes) {
        const StreamEntry* entry = index ? index->entry(mode) : nullptr;
        const StreamBuild* current = nullptr;
        if (entry) {
            for (const auto& build : installed) {
                if (build.mode() == mode && build.release() == entry->release) {
                    current = &build;
                    break;
                }
            }
            // An installed build wins over a bundled one of the same release.
            if (!current) {
                auto shipped = bundled.find(mode);
                if (shipped != bundled.end() && shipped->second.release() == entry->release) {
                    current = &shipped->second;
                }
            }
        }
        const StreamBuild* older = nullptr;
        for (const auto& build : installed) {
            // "Older" means only a different release: no age is compared, and the first match in
            // `installed` wins. Without a current build, any installed build of the mode
            // qualifies.
            if (build.mode() == mode && (!current || build.release() != current->release())) {
                older = &build;
                break;
            }
        }
        const LegacyBuild* archive = nullptr;
        for (const auto& build : legacy) {
            if (build.mode == mode) {
                archive = &build;
                break;
            }
        }

        if (archive) {
            // A bundled build counts here only when it is the catalogue's release; otherwise the
            // archive stays.
            const StreamBuild* streamed = current ? current : older;
            bool keepArchive = !streamed;
            if (streamed && !isComplete(*streamed, isCached)) {
                for (const auto& piece : streamed->delivery.files) {
                    auto held = archive->pieces.find(piece.name);
                    // A piece holds the archive back only if name and size agree and its digest is
                    // not cached. With "a.opus" at 5000 bytes in both and uncached, the archive
                    // stays; at 4000 bytes in the archive, that piece has no say.
                    if (held != archive->pieces.end() && held->second == piece.bytes &&
                        !isCached(piece.sha256)) {
                        keepArchive = true;
                        break;
                    }
                }
            }
            if (keepArchive) {
                choice.active.emplace(mode, *archive);
            } else {
                choice.active.emplace(mode, *streamed);
                choice.superseded.push_back(*archive);
            }
            continue;
        }

        const StreamBuild* fallback = older;
        if (!fallback) {
            auto shipped = bundled.find(mode);
            // A bundled build of the current release would be no alternative, so it is passed
            // over.
            if (shipped != bundled.end() &&
                (!current || shipped->second.release() != current->release())) {
                fallback = &shipped->second;
            }
        }
        if (!current) {
            if (fallback) choice.active.emplace(mode, *fallback);
        } else if (isComplete(*current, isCached)) {
            choice.active.emplace(mode, *current);
        } else if (fallback && isComplete(*fallback, isCached)) {
            choice.active.emplace(mode, *fallback);
        } else {
            // Neither is complete, so the catalogue's release wins: if it lacks three pieces and
            // the fallback lacks one, the current build still plays.
            choice.active.emplace(mode, *current);
        }
    }
    return choice;
}

}  // namespace tovren
