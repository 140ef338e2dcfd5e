/*
 * Keeps archive-era packs on disk, with the folder layout as the only record of what is installed.
 * install() checks an archive, unpacks it into a staging folder and renames the result into place.
 * activate() then scans the layout, settles on one whole build per mode and clears away the rest,
 * including old partial downloads. Because activate() empties the staging area, it must not run
 * while an install() on the same root is under way.
 */
#include "packs/core/catalogue/PackStore.h"

#include <sys/stat.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

#include "packs/core/catalogue/PackArchive.h"
#include "packs/core/catalogue/PackNames.h"
#include "packs/core/catalogue/StoreFiles.h"
#include "support/AtomicFile.h"
#include "support/Json.h"

namespace tovren {

namespace fs = std::filesystem;

namespace {

constexpr auto partialLifetime = std::chrono::seconds(1'209'600);  // 14 days

// The item's content modification time; the earliest time when unreadable.
PackStore::Time modificationTime(const fs::path& path) {
    // lstat reports on a link itself, not on its target. The earliest time makes an unreadable
    // item sort last in installed() and count as stale in activate().
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return PackStore::Time::min();
    return PackStore::Time(std::chrono::duration_cast<PackStore::Time::duration>(
        std::chrono::seconds(info.st_mtim.tv_sec) +
        std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
}

}  // namespace

PackStore::PackStore(fs::path root) : root_(std::move(root)) {}

fs::path PackStore::partURL(const PackEntry& entry) const {
    return root_ / "_downloads" / (entry.archiveName() + ".part");
}

fs::path PackStore::partMetaURL(const PackEntry& entry) const {
    return root_ / "_downloads" / (entry.archiveName() + ".part.json");
}

fs::path PackStore::stagingURL(const PackEntry& entry) const {
    return root_ / "_staging" / (entry.id + "-" + entry.build12());
}

fs::path PackStore::buildURL(const PackEntry& entry) const {
    // Uses the full 64-digit build, which buildFolders() demands of a folder name; the shortened
    // form serves only the download and staging names.
    return root_ / entry.mode / entry.id / entry.build;
}

std::optional<std::string> PackStore::storedIndex() const {
    FileRead read = readWholeFile(root_ / "index.json");
    if (read.status != FileRead::Status::ok) return std::nullopt;
    return std::move(read.bytes);
}

void PackStore::saveIndex(std::string_view bytes) {
    std::error_code ignored;
    // An error here needs no handling of its own: if the folder is missing, the write below fails
    // and is caught.
    fs::create_directories(root_, ignored);
    try {
        atomicReplace(root_ / "index.json", bytes);
    } catch (const std::exception&) {
        // The previous catalogue stays; the next save tries again.
    }
}

// Names that break the layout's rules are passed over. This also skips "_downloads" and
// "_staging", since a slug can't begin with an underscore.
std::vector<InstalledPack> PackStore::buildFolders(const fs::path& root) {
    std::vector<InstalledPack> found;
    for (const fs::path& modeFolder : StoreFiles::children(root)) {
        const std::string mode = modeFolder.filename();
        if (!PackNames::isSlug(mode)) continue;
        for (const fs::path& idFolder : StoreFiles::children(modeFolder)) {
            const std::string id = idFolder.filename();
            if (!PackNames::isSlug(id)) continue;
            for (const fs::path& buildFolder : StoreFiles::children(idFolder)) {
                const std::string build = buildFolder.filename();
                if (!PackNames::isHex(build, 64)) continue;
                found.push_back(InstalledPack{mode, id, build, root / mode / id / build});
            }
        }
    }
    return found;
}

// Compares sizes only and computes no digest, which keeps it cheap enough to run on each build in
// activate(). A piece with the right length but altered content still counts as whole.
std::optional<std::map<std::string, std::int64_t>> PackStore::wholePieces(const fs::path& folder) {
    FileRead text = readWholeFile(folder / "manifest.json");
    if (text.status != FileRead::Status::ok) return std::nullopt;
    auto manifest = json::parseObject(text.bytes);
    if (!manifest) return std::nullopt;
    std::vector<PackArchive::Piece> pieces;
    try {
        pieces = PackArchive::pieces(*manifest);
    } catch (const PackArchiveError&) {
        return std::nullopt;
    }
    if (pieces.empty()) return std::nullopt;
    std::map<std::string, std::int64_t> sizes;
    for (const auto& piece : pieces) {
        auto bytes = StoreFiles::size(folder / piece.file);
        if (!bytes || *bytes != piece.bytes) return std::nullopt;
        sizes[piece.file] = piece.bytes;
    }
    return sizes;
}

// Each folder's time is read once before sorting, so the order can't shift during the sort. Builds
// with equal times keep their listing order.
std::vector<InstalledPack> PackStore::installed() const {
    std::vector<std::pair<Time, InstalledPack>> found;
    for (InstalledPack& pack : buildFolders(root_)) {
        const Time modified = modificationTime(pack.directory);
        found.emplace_back(modified, std::move(pack));
    }
    std::stable_sort(found.begin(), found.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<InstalledPack> packs;
    for (auto& [time, pack] : found) packs.push_back(std::move(pack));
    return packs;
}

bool PackStore::isWhole(const fs::path& folder) const {
    return StoreFiles::exists(folder / "phrase-graph.json") && wholePieces(folder);
}

// The archive is checked before the staging folder is touched, so a wrong file costs no unpacking.
// The build gets its final path only after unpack() has accepted it.
InstalledPack PackStore::install(const fs::path& archive, const PackEntry& entry) {
    PackArchive::checkFile(archive, entry);
    const fs::path staging = stagingURL(entry);
    // Removes the staging folder on each way out, whether by a throw or by the early return. After
    // a successful rename there is nothing left at that path.
    struct StagingCleanup {
        fs::path folder;
        ~StagingCleanup() { StoreFiles::remove(folder); }
    } cleanup{staging};

    // An interrupted run may have left files here, and they would otherwise end up in the new
    // build.
    StoreFiles::remove(staging);
    PackArchive::unpack(archive, staging, entry);
    const fs::path destination = buildURL(entry);
    const InstalledPack pack{entry.mode, entry.id, entry.build, destination};
    if (StoreFiles::exists(destination)) {
        // The fresh copy is dropped in favour of the build already in place.
        if (isWhole(destination)) return pack;
        // A directory can't be renamed onto one that is not empty, so the damaged build has to go
        // first.
        fs::remove_all(destination);
    }
    fs::create_directories(destination.parent_path());
    // Staging and destination lie under the same root, so the build normally appears in one step
    // instead of file by file.
    fs::rename(staging, destination);
    return pack;
}

void PackStore::removePart(const PackEntry& entry) {
    StoreFiles::remove(partURL(entry));
    StoreFiles::remove(partMetaURL(entry));
}

// Runs in a fixed order: clear staging, drop damaged builds, choose one build per mode, delete the
// others, then prune folders and downloads. The result maps each mode to its chosen build.
std::map<std::string, InstalledPack> PackStore::activate(const std::vector<PackEntry>& index,
                                                         Time now) {
    StoreFiles::remove(root_ / "_staging");
    std::vector<InstalledPack> whole;
    for (auto& pack : installed()) {
        if (isWhole(pack.directory)) {
            whole.push_back(std::move(pack));
        } else {
            StoreFiles::remove(pack.directory);
        }
    }
    // The list is newest first, so the first hit per mode is the newest. This pass takes only
    // builds in the catalogue: with an unlisted newer build A and a listed older build B, B wins.
    std::map<std::string, InstalledPack> active;
    for (const auto& pack : whole) {
        const bool listed = std::any_of(index.begin(), index.end(), [&](const PackEntry& e) {
            return e.mode == pack.mode && e.id == pack.id && e.build == pack.build;
        });
        if (listed && !active.contains(pack.mode)) active.emplace(pack.mode, pack);
    }
    // Modes without a listed build fall back to their newest whole one, so an empty catalogue does
    // not remove the last playable build.
    for (const auto& pack : whole) {
        if (!active.contains(pack.mode)) active.emplace(pack.mode, pack);
    }
    for (const auto& pack : whole) {
        // at() can't throw: the two passes gave each mode in this list an entry.
        if (!(active.at(pack.mode) == pack)) StoreFiles::remove(pack.directory);
    }
    pruneEmptyFolders();

    // Both files of a download are kept or dropped by name, so a partial archive whose build has
    // left the catalogue is deleted whatever its age.
    std::set<std::string> keep;
    for (const auto& e : index) {
        keep.insert(e.archiveName() + ".part");
        keep.insert(e.archiveName() + ".part.json");
    }
    for (const fs::path& item : StoreFiles::entries(root_ / "_downloads")) {
        // An item whose time can't be read gets the earliest time and is therefore removed, even
        // if the catalogue still lists it.
        const Time time = modificationTime(item);
        // Written so that neither an earliest nor a future time overflows.
        const bool recent = time >= now - partialLifetime;
        if (!keep.contains(item.filename()) || !recent) StoreFiles::remove(item);
    }
    return active;
}

std::vector<PackEntry> PackStore::startedEntries(const std::vector<PackEntry>& index) const {
    std::vector<PackEntry> started;
    for (const auto& e : index) {
        if (StoreFiles::exists(partURL(e))) started.push_back(e);
    }
    return started;
}

// Success is judged by looking again after the removal. A root that never existed counts as wiped.
bool PackStore::wipe() {
    if (!StoreFiles::exists(root_)) return true;
    StoreFiles::remove(root_);
    return !StoreFiles::exists(root_);
}

std::int64_t PackStore::freeBytes() const { return StoreFiles::freeBytes(root_); }

std::vector<fs::path> PackStore::children(const fs::path& folder) const {
    return StoreFiles::children(folder);
}

// Works from the inside out: the id folders go first, so a mode folder that has just lost its last
// one is seen as empty. The slug test keeps the download and staging folders out of it.
void PackStore::pruneEmptyFolders() {
    for (const fs::path& modeFolder : children(root_)) {
        if (!PackNames::isSlug(modeFolder.filename().string())) continue;
        for (const fs::path& idFolder : children(modeFolder)) {
            if (children(idFolder).empty()) StoreFiles::remove(idFolder);
        }
        if (children(modeFolder).empty()) StoreFiles::remove(modeFolder);
    }
}

}  // namespace tovren
