// Start-up: memory brought into line with the store and the bundle, each
// mode's active build, and the adoption of archive-era pieces.
#include <algorithm>

#include "packs/core/catalogue/BundledPacks.h"
#include "packs/core/catalogue/PackArchive.h"
#include "packs/core/catalogue/StreamIndexV2.h"
#include "packs/core/stream/PackStream.h"
#include "support/SerialQueue.h"

namespace tovren {

namespace {
constexpr const char* backupLine = "packs \u00b7 backup exclusion failed";
}

// Stored text is verified against the public key at every load, so text that fails is treated like
// no catalogue at all.
std::optional<StreamIndex> PackStream::storedIndex() {
    auto text = store_.storedIndexText();
    if (!text) return std::nullopt;
    return StreamIndexV2::verified(std::move(*text), config_.publicKey, config_.allowLoopbackHTTP);
}

// Runs in a fixed order: catalogue, builds and pieces are read, pieces of the wrong size dropped,
// active builds chosen, and what is then neither played nor listed removed. The removals need the
// choice made first, or a build about to play could be deleted.
void PackStream::launch() {
    if (!store_.prepare()) config_.log(backupLine);
    store_.clearWorkingFolders();

    if (auto contents =
            BundledPacks::load(config_.bundle, config_.publicKey, config_.allowLoopbackHTTP)) {
        // The first bundled build of a mode stays; a second for the same mode is ignored.
        for (const auto& build : contents->builds) bundled_.try_emplace(build.mode(), build);
        bundledPieces_ = contents->pieces;
        auto stored = storedIndex();
        // The bundle's catalogue is saved when it may replace the stored one and its text differs,
        // so an unchanged one costs no write.
        if (StreamIndexV2::accepts(contents->index, stored ? &*stored : nullptr) &&
            (!stored || stored->text != contents->index.text)) {
            try {
                store_.saveIndex(contents->index.text);
            } catch (...) {
                // The stored catalogue stays as it was.
            }
        }
    }
    // Read back from the store instead of taken from the bundle, so memory holds what the disk
    // holds even if the save failed.
    index_ = storedIndex();
    installed_ = store_.installedBuilds(config_.publicKey, config_.allowLoopbackHTTP);
    legacy_ = store_.legacyBuilds();

    auto wanted = store_.readWanted();
    wanted_ = std::move(wanted.modes);
    // Modes known just from archive builds become wanted too, which lets startWanted or reconcile
    // look for their stream builds.
    for (const auto& build : legacy_) wanted_.insert(build.mode);
    played_ = std::move(wanted.played);
    cached_ = store_.cachedPieces();

    // Byte count by digest over the installed and bundled builds, for checking the cache.
    std::map<std::string, std::int64_t> expected;
    for (const auto& build : installed_) {
        for (const auto& piece : build.delivery.files) expected[piece.sha256] = piece.bytes;
    }
    for (const auto& [mode, build] : bundled_) {
        for (const auto& piece : build.delivery.files) expected[piece.sha256] = piece.bytes;
    }
    for (auto it = cached_.begin(); it != cached_.end();) {
        auto listed = expected.find(it->first);
        // A cached piece listed with 48000 bytes but holding 31000 is deleted here. This must
        // precede chooseActive, which asks by digest alone and would count the piece as present.
        // Unlisted digests are left to the second pass below.
        if (listed != expected.end() && listed->second != it->second) {
            store_.removePiece(it->first);
            it = cached_.erase(it);
        } else {
            ++it;
        }
    }

    chooseActive();

    // False for a mode playing an archive build, so an installed stream build of that mode stays
    // only if the catalogue lists it.
    auto playsRelease = [this](const StreamBuild& build) {
        auto state = modes_.find(build.mode());
        if (state == modes_.end() || !state->second.active) return false;
        auto* stream = std::get_if<StreamBuild>(&*state->second.active);
        return stream && stream->release() == build.release();
    };
    std::vector<StreamBuild> kept;
    for (const auto& build : installed_) {
        const StreamEntry* entry = index_ ? index_->entry(build.mode()) : nullptr;
        // With 5 playing, 6 listed and 4 left over, 5 and 6 stay and 4 is removed. With no
        // catalogue, just the playing builds stay.
        if (playsRelease(build) || (entry && entry->release == build.release())) {
            kept.push_back(build);
        } else {
            store_.removeBuild(build);
        }
    }
    installed_ = std::move(kept);

    // Gathered after the pruning, so pieces used by removed builds alone are no longer listed and
    // go with them.
    std::set<std::string> listed;
    for (const auto& build : installed_) listed.merge(build.delivery.digests());
    for (const auto& [mode, build] : bundled_) listed.merge(build.delivery.digests());
    for (auto it = cached_.begin(); it != cached_.end();) {
        if (!listed.contains(it->first)) {
            store_.removePiece(it->first);
            it = cached_.erase(it);
        } else {
            ++it;
        }
    }

    for (const auto& build : installed_) {
        // A build kept without being played was kept because the catalogue lists its release, so
        // it becomes the waiting update.
        if (!playsRelease(build)) modes_[build.mode()].update = build;
    }

    bool stamped = false;
    for (const auto& build : legacy_) {
        auto state = modes_.find(build.mode);
        if (state == modes_.end() || !state->second.active) continue;
        auto* active = std::get_if<LegacyBuild>(&*state->second.active);
        // An archive build in play with no recorded play time gets the present time; a recorded
        // one is not overwritten.
        if (active && *active == build && !played_.contains(build.mode)) {
            played_[build.mode] = nowMs();
            stamped = true;
        }
    }
    if (stamped) {
        try {
            store_.saveWanted(wanted_, played_);
        } catch (...) {
            // The stamps are kept in memory and written with the next play.
        }
    }

    if (!store_.prepare()) config_.log(backupLine);
    // Runs after both prunings, so the cap is applied to pieces that are listed and of the listed
    // size.
    enforceCap();

    // Comes last because migrate reads the active build, the waiting update and cached_, which are
    // settled by now. Its hashing is queued, so launch does not wait for it.
    for (const auto& build : legacy_) {
        auto state = modes_.find(build.mode);
        if (state == modes_.end() || !state->second.active) continue;
        auto* active = std::get_if<LegacyBuild>(&*state->second.active);
        if (active && *active == build) migrate(build.mode);
    }
}

// Also counts pieces in storing_, which have been checked but are still being written; enough for
// deciding what need not be fetched.
bool PackStream::isCached(const std::string& sha) const {
    return cached_.contains(sha) || storing_.contains(sha) || bundledPieces_.contains(sha);
}

bool PackStream::isComplete(const StreamBuild& build) const {
    return ActiveChoice::isComplete(build,
                                    [this](const std::string& sha) { return isCached(sha); });
}

// Leaves out storing_: a piece still being written would be lost if the process ended, so what the
// page is told is kept goes by this test.
bool PackStream::isDurable(const std::string& sha) const {
    return cached_.contains(sha) || bundledPieces_.contains(sha);
}

bool PackStream::isDurablyComplete(const StreamBuild& build) const {
    return ActiveChoice::isComplete(build,
                                    [this](const std::string& sha) { return isDurable(sha); });
}

// ActiveChoice makes the decision and this applies it. Modes missing from its answer keep their
// state, and archive builds it calls superseded are deleted from the store and from legacy_
// together.
void PackStream::chooseActive() {
    auto choice = ActiveChoice::decide(index_ ? &*index_ : nullptr, installed_, bundled_, legacy_,
                                       [this](const std::string& sha) { return isCached(sha); });
    for (auto& [mode, active] : choice.active) modes_[mode].active = std::move(active);
    for (const auto& build : choice.superseded) {
        store_.removeLegacy(build);
        std::erase(legacy_, build);
    }
}

// Reuses files of the archive build being played as pieces of the mode's stream build. Candidates
// are picked here, hashed and linked on work_, and entered into cached_ back on queue_.
void PackStream::migrate(const std::string& mode) {
    auto state = modes_.find(mode);
    if (state == modes_.end() || !state->second.active) return;
    auto* archive = std::get_if<LegacyBuild>(&*state->second.active);
    if (!archive) return;
    // The waiting update comes first, being what the mode plays next; failing that, the first
    // installed build of the mode.
    const StreamBuild* target = state->second.update ? &*state->second.update : nullptr;
    if (!target) {
        for (const auto& build : installed_) {
            if (build.mode() == mode) {
                target = &build;
                break;
            }
        }
    }
    if (!target || state->second.migrating) return;
    std::vector<DeliveryPiece> work;
    for (const auto& piece : target->delivery.files) {
        // Name and size are a cheap filter: 20480 bytes against 20512 is dropped without reading
        // the file. A match is still hashed before it counts.
        auto held = archive->pieces.find(piece.name);
        if (held != archive->pieces.end() && held->second == piece.bytes &&
            !isCached(piece.sha256)) {
            work.push_back(piece);
        }
    }
    if (work.empty()) return;
    // Set before the work is handed over, so a second call meanwhile returns early instead of
    // hashing the same files again.
    state->second.migrating = true;

    std::weak_ptr<PackStream> weak = weak_from_this();
    auto generation = generation_;
    // Hashing whole files would hold up queue_. The block works on its own copies and leaves
    // modes_ and cached_ alone, as those belong to queue_.
    work_->async([weak, work = std::move(work), archive = *archive, generation, mode] {
        auto engine = weak.lock();
        if (!engine) return;
        std::vector<std::pair<std::string, std::int64_t>> adopted;
        for (const auto& piece : work) {
            auto file = archive.directory / piece.name;
            try {
                if (PackArchive::sha256Hex(file) != piece.sha256) continue;
                engine->store_.link(file, piece.sha256);
            } catch (...) {
                continue;  // unreadable, other content, or no room: fetched later instead
            }
            adopted.emplace_back(piece.sha256, piece.bytes);
        }
        auto queue = engine->queue_;
        queue->async([engine = std::move(engine), adopted = std::move(adopted), generation, mode] {
            // After a change of generation the linked files are not entered in cached_.
            if (engine->generation_ != generation) return;
            for (const auto& [sha, bytes] : adopted) engine->cached_[sha] = bytes;
            if (auto state = engine->modes_.find(mode); state != engine->modes_.end()) {
                state->second.migrating = false;
            }
            if (!engine->store_.prepare()) engine->config_.log(backupLine);
            // The adopted pieces count toward the cap, so it is applied before pump looks for more
            // work.
            engine->enforceCap();
            engine->pump();
        });
    });
}

}  // namespace tovren
