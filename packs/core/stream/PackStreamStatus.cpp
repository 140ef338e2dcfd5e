// What the page is told about each mode (status rows), clearing downloaded
// pieces, and the wipe of the whole engine and its store.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "packs/core/stream/PackStream.h"
#include "support/Clock.h"
#include "support/Iso8601.h"
#include "support/SerialQueue.h"

namespace tovren {

namespace {
constexpr const char* clearLine = "packs \u00b7 clear failed";

nlohmann::json counts(std::int64_t held, std::int64_t total) {
    return {{"cached", held}, {"total", total}};
}
}  // namespace

// Sums only cached_, so a piece still held in storing_ adds nothing until stored() moves it over.
// It takes no lock of its own: status() and clearDownloaded() both call it from inside
// queue_->sync.
nlohmann::json PackStream::cacheInfo() const {
    std::int64_t bytes = 0;
    for (const auto& [sha, size] : cached_) bytes += size;
    return {{"bytes", bytes}, {"cap", config_.cacheCap}};
}

// The whole answer is built in one pass on the queue, so the rows, the checking flag and the cache
// size describe the same moment.
nlohmann::json PackStream::status() {
    nlohmann::json out;
    queue_->sync([&] {
        out = {{"packs", rows()}, {"checking", checking_}, {"cache", cacheInfo()}};
        // The catalogue key is present only after a refusal; usingStored then says whether an
        // index is still held to work from.
        if (indexRefused_) {
            out["catalogue"] = {{"refused", *indexRefused_}, {"usingStored", index_.has_value()}};
        }
    });
    return out;
}

// Lists the union of modes named by the index and modes with something to report. The set drops
// duplicates and gives the page a stable order by name.
nlohmann::json PackStream::rows() {
    std::set<std::string> listed;
    if (index_) {
        for (const auto& entry : index_->entries) listed.insert(entry.mode);
    }
    for (const auto& [mode, st] : modes_) {
        if (st.active || st.starting || st.failed) listed.insert(mode);
    }
    auto out = nlohmann::json::array();
    for (const auto& mode : listed) {
        // A mode that is starting or failed but has neither an active build nor an index entry
        // yields no row and is left out.
        if (auto one = row(mode)) out.push_back(std::move(*one));
    }
    return out;
}

std::optional<nlohmann::json> PackStream::row(const std::string& mode) {
    const StreamEntry* entry = index_ ? index_->entry(mode) : nullptr;
    auto found = modes_.find(mode);
    // A mode known only from the index has no record yet; the empty state makes it read as not
    // active, not starting and not failed.
    const ModeState st = found != modes_.end() ? found->second : ModeState{};
    // Past this point entry is non-null whenever nothing is active, which the entry-> uses below
    // depend on.
    if (!st.active && !entry) return std::nullopt;

    nlohmann::json out;
    out["mode"] = mode;
    out["id"] = st.active ? activeId(*st.active) : entry->id;
    // The third network error in a row turns this false; two still count as online. Received
    // bytes, a verified piece or a successful base set the count back to zero.
    out["online"] = pathSatisfied_ && netErrorsInRow_ < 3;

    // Null both when nothing is active and when the active build is a legacy one, so the branches
    // below must test st.active first.
    const StreamBuild* stream = st.active ? std::get_if<StreamBuild>(&*st.active) : nullptr;
    if (!st.active) {
        // Starting wins over an earlier failure, and the old error is withheld for as long as the
        // new start runs.
        out["state"] = st.starting ? "starting" : st.failed ? "failed" : "absent";
        out["pieces"] = counts(0, entry->pieces);
        out["bytes"] = counts(0, entry->piecesBytes);
        if (!st.starting && st.failed) out["error"] = *st.failed;
    } else if (!stream) {
        const auto& legacy = std::get<LegacyBuild>(*st.active);
        std::int64_t bytes = 0;
        for (const auto& [name, size] : legacy.pieces) bytes += size;
        auto n = static_cast<std::int64_t>(legacy.pieces.size());
        out["state"] = "ready";
        out["pieces"] = counts(n, n);
        out["bytes"] = counts(bytes, bytes);
    } else {
        // With 7 of 10 pieces durable the counts read 7 of 10, and the state is streaming if the
        // mode is wanted, otherwise absent despite the pieces held. Ready needs all 10.
        std::int64_t held = 0;
        std::int64_t heldBytes = 0;
        for (const auto& piece : stream->delivery.files) {
            if (!isDurable(piece.sha256)) continue;
            ++held;
            heldBytes += piece.bytes;
        }
        auto total = static_cast<std::int64_t>(stream->delivery.files.size());
        out["pieces"] = counts(held, total);
        out["bytes"] = counts(heldBytes, stream->delivery.totalBytes());
        if (held == total) {
            out["state"] = "ready";
        } else if (!wanted_.contains(mode)) {
            out["state"] = "absent";
        } else {
            out["state"] = "streaming";
            // The most specific reason wins: an error recorded on the mode, then a low-disk pause
            // if this mode is among those being filled, then whatever holds up the bases or
            // pieces.
            std::optional<std::string> reason = st.fillError;
            if (!reason && lowDiskPaused_) {
                auto fill = fillModes();
                if (std::find(fill.begin(), fill.end(), mode) != fill.end()) reason = "disk";
            }
            if (!reason) reason = fillHold(*stream);
            if (reason) out["error"] = *reason;
        }
    }

    if (auto wake = retryAt(stream ? &stream->entry : entry)) {
        // The wake time is on the engine's clock while the page gets Unix milliseconds, so only
        // the distance is carried over: a wake 2.5 s ahead adds 2500 to the current wall time.
        auto ahead = std::chrono::duration_cast<std::chrono::milliseconds>(*wake - now());
        out["retryAt"] = toUnixMillis(clock_.now()) + ahead.count();
    }

    if (st.update) {
        const StreamBuild& u = *st.update;
        // Progress covers only what the update adds. If it has 100 pieces, 90 of them shared with
        // the active build, and 4 of the rest are durable, the page sees 4 of 10.
        std::set<std::string> activeDigests;
        if (stream) activeDigests = stream->delivery.digests();
        std::int64_t own = 0;
        std::int64_t ownHeld = 0;
        for (const auto& piece : u.delivery.files) {
            if (activeDigests.contains(piece.sha256)) continue;
            ++own;
            if (isDurable(piece.sha256)) ++ownHeld;
        }
        out["update"] = {{"build", u.entry.build},
                         {"pieces", counts(ownHeld, own)},
                         {"state", isDurablyComplete(u) ? "installed" : "fetching"}};
    } else if (st.updateFailed) {
        out["update"] = {
            {"build", *st.updateFailed}, {"pieces", counts(0, 0)}, {"state", "failed"}};
    } else if (st.active && entry && !(stream && stream->release() == entry->release) &&
               jsonFetches_.contains(entry->mode + "/" + entry->release)) {
        // The newer release is known but its JSON is still being fetched, so the total comes from
        // the index entry and nothing counts as held yet.
        out["update"] = {
            {"build", entry->build}, {"pieces", counts(0, entry->pieces)}, {"state", "fetching"}};
    }
    return out;
}

// Explains why a fill is not moving, or returns nothing if no hold is found. Base-wide causes are
// checked before those of single pieces, and one base free to be asked rules out both "throttled"
// and "network".
std::optional<std::string> PackStream::fillHold(const StreamBuild& build) {
    auto at = now();
    const auto& bases = build.entry.bases;
    // all_of is true for an empty list, so without this guard a build with no bases would be
    // reported as throttled.
    if (!bases.empty()) {
        if (std::all_of(bases.begin(), bases.end(), [&](const auto& url) {
                auto until = base(url).throttledUntil;
                return until && *until > at;
            }))
            return "throttled";
        if (std::all_of(bases.begin(), bases.end(),
                        [&](const auto& url) { return base(url).wake(at).has_value(); }))
            return "network";
    }
    // "host" is only remembered while the loop goes on, because a corrupt piece later in the list
    // takes precedence.
    bool host = false;
    for (const auto& piece : build.delivery.files) {
        auto reason = missing_.find(piece.sha256);
        if (reason == missing_.end()) continue;
        if (reason->second == "corrupt") return "corrupt";
        if (reason->second == "host") host = true;
    }
    if (host) return "host";
    return std::nullopt;
}

// Gives a time only if every base is waiting: wakes in 30 s and 10 s give the one in 10 s, while a
// single base with no wake gives nothing, since it can be asked now.
std::optional<EngineTime> PackStream::retryAt(const StreamEntry* entry) {
    if (!entry || entry->bases.empty()) return std::nullopt;
    auto at = now();
    std::optional<EngineTime> earliest;
    for (const auto& url : entry->bases) {
        auto wake = base(url).wake(at);
        if (!wake) return std::nullopt;
        if (!earliest || *wake < *earliest) earliest = wake;
    }
    return earliest;
}

nlohmann::json PackStream::clearDownloaded() {
    nlohmann::json out;
    queue_->sync([&] {
        for (const auto& unit : fills_) {
            if (unit->fetch && !unit->fetch->finished()) unit->fetch->cancel();
        }
        fills_.clear();
        played_.clear();
        playedWrittenAt_.clear();
        try {
            store_.saveWanted(wanted_, played_);
        } catch (...) {
            // The stamps are gone in memory; the file follows with the next play.
        }
        // Worked out once and applied to both loops, so written pieces and those still on their
        // way to disk follow the same rule.
        auto keep = protectedPieces();
        bool survived = false;
        for (auto it = cached_.begin(); it != cached_.end();) {
            if (keep.contains(it->first)) {
                ++it;
                continue;
            }
            // A file that could not be deleted keeps its entry in cached_, so the reported size
            // still includes it.
            if (!store_.deletePiece(it->first)) {
                survived = true;
                ++it;
                continue;
            }
            served_.erase(it->first);
            it = cached_.erase(it);
        }
        for (auto it = storing_.begin(); it != storing_.end();) {
            if (keep.contains(it->first)) {
                ++it;
                continue;
            }
            storingBytes_ -= it->second->size();
            // The writer already has this piece. The mark tells stored() to delete the file once
            // it lands; verified() lifts the mark if the piece is fetched again first.
            dropped_.insert(it->first);
            served_.erase(it->first);
            it = storing_.erase(it);
        }
        if (survived) config_.log(clearLine);
        out = {{"cache", cacheInfo()}};
    });
    return out;
}

bool PackStream::wipe() {
    queue_->sync([&] {
        // Callbacks made by startFetch() compare this number and do nothing on a mismatch, so
        // transfers from before the wipe cannot refill the state cleared below.
        ++generation_;
        cancelEverything();
        modes_.clear();
        wanted_.clear();
        installed_.clear();
        legacy_.clear();
        cached_.clear();
        storing_.clear();
        storingBytes_ = 0;
        // With storing_ and dropped_ both empty, stored() passes over late writer results; their
        // files go with the store itself.
        dropped_.clear();
        served_.clear();
        missing_.clear();
        corruptFrom_.clear();
        absentFrom_.clear();
        bases_.clear();
        finalURLs_.clear();
        reResolvedAt_.clear();
        played_.clear();
        playedWrittenAt_.clear();
        servedAt_.clear();
        index_.reset();
        indexAt_.reset();
        checking_ = false;
        indexRefused_.reset();
        refreshingPass_.reset();
        diskStopped_ = false;
        lowDiskPaused_ = false;
        netErrorsInRow_ = 0;
        if (lowDiskItem_) lowDiskItem_->cancel();
        lowDiskItem_.reset();
        // Bundled builds are put back as active, so those modes still have something to run after
        // the wipe. This has to follow modes_.clear().
        for (const auto& [mode, build] : bundled_) modes_[mode].active = build;
    });
    // Pieces already handed to the writer land before the folder goes.
    if (writer_) writer_->drain();
    bool gone = false;
    // Runs on the work queue after queue_ has been left; sync waits for it, so the caller gets the
    // store's own result.
    work_->sync([&] { gone = store_.wipe(); });
    return gone;
}

std::set<std::string> PackStream::cachedDigests() {
    std::set<std::string> out;
    queue_->sync([&] {
        for (const auto& [sha, bytes] : cached_) out.insert(sha);
    });
    return out;
}

// Empty for an unknown mode, for one with nothing active and for a legacy build; activeIsLegacy()
// tells the last case apart.
std::optional<std::string> PackStream::activeRelease(const std::string& mode) {
    std::optional<std::string> out;
    queue_->sync([&] {
        auto found = modes_.find(mode);
        if (found == modes_.end() || !found->second.active) return;
        if (const auto* stream = std::get_if<StreamBuild>(&*found->second.active))
            out = stream->release();
    });
    return out;
}

bool PackStream::activeIsLegacy(const std::string& mode) {
    bool out = false;
    queue_->sync([&] {
        auto found = modes_.find(mode);
        out = found != modes_.end() && found->second.active &&
              std::holds_alternative<LegacyBuild>(*found->second.active);
    });
    return out;
}

}  // namespace tovren
