// Background fill and the cache cap: which segment the next fill unit takes,
// whether the cap leaves room for it, the low-disk pause, and which cached
// pieces go when the cache is over its cap.
#include <algorithm>
#include <cmath>

#include "packs/core/stream/PackStream.h"
#include "support/SerialQueue.h"

namespace tovren {

namespace {
constexpr const char* pausedLine = "packs \u00b7 fill paused \u00b7 low disk";
constexpr const char* resumedLine = "packs \u00b7 fill resumed";
constexpr const char* evictionLine = "packs \u00b7 eviction failed";
}  // namespace

// The hook, when set, wins over the flag kept in pathConstrained_.
bool PackStream::constrainedPath() const {
    return config_.lowDataMode ? config_.lowDataMode() : pathConstrained_;
}

bool PackStream::expensivePath() const {
    return config_.expensiveNetwork ? config_.expensiveNetwork() : pathExpensive_;
}

// Walks the modes in fillModes() order, the active build before the update, and returns the first
// segment that has something to fetch, a usable base and room under the cap. It doesn't add the
// unit to fills_; until that happens a second call can pick the same segment.
std::optional<PackStream::UnitPtr> PackStream::nextFillUnit() {
    std::set<std::string> busySegments;
    std::set<std::string> busyPieces;
    for (const auto& unit : fills_) {
        busySegments.insert(unit->build->release() + "/" + std::to_string(unit->segment));
        for (const auto& piece : unit->pieces) busyPieces.insert(piece.sha256);
    }
    // An urgent fetch blocks its own piece, not the segment, so a fill may still take the
    // segment's other pieces.
    for (const auto& [sha, unit] : urgent_) busyPieces.insert(sha);

    for (const auto& mode : fillModes()) {
        auto found = modes_.find(mode);
        if (found == modes_.end()) continue;
        const ModeState& st = found->second;
        if (st.fillError || st.migrating) continue;

        std::vector<std::pair<const StreamBuild*, std::optional<std::set<std::string>>>> targets;
        const StreamBuild* active = st.active ? std::get_if<StreamBuild>(&*st.active) : nullptr;
        if (active) targets.emplace_back(active, std::nullopt);
        // The update waits for a path that is neither constrained nor expensive. While a stream
        // build is active and incomplete, the update is limited to pieces the active build still
        // lacks: if that lacks A and B and the update holds B and C, B alone qualifies. With the
        // active build complete, or no active stream build, `only` stays empty and sets no limit.
        if (st.update && !constrainedPath() && !expensivePath()) {
            std::optional<std::set<std::string>> only;
            if (active && !isComplete(*active)) {
                only.emplace();
                for (const auto& sha : active->delivery.digests()) {
                    if (!isCached(sha)) only->insert(sha);
                }
            }
            targets.emplace_back(&*st.update, std::move(only));
        }

        bool leaveMode = false;
        for (const auto& [target, only] : targets) {
            const StreamBuild& build = *target;
            const auto& files = build.delivery.files;
            if (std::none_of(files.begin(), files.end(),
                             [&](const auto& p) { return stillNeeded(p.sha256); }))
                continue;
            // One reading of the clock serves all base checks for this build, so a base can't
            // become usable halfway through the choice.
            auto at = now();
            const auto& bases = build.entry.bases;
            if (std::none_of(bases.begin(), bases.end(),
                             [&](const auto& url) { return base(url).usable(at); }))
                continue;
            const int segments = static_cast<int>(build.delivery.segments.size());
            // The pieces of every segment in one pass: most segments are
            // cached or running and are passed over without a copy.
            std::vector<std::vector<const DeliveryPiece*>> bySegment(
                static_cast<std::size_t>(std::max(0, segments)));
            for (const auto& piece : files) {
                // A piece naming a segment outside the list is passed over here; without the check
                // it would index past the end of bySegment.
                if (piece.segment >= 0 && piece.segment < segments)
                    bySegment[static_cast<std::size_t>(piece.segment)].push_back(&piece);
            }
            for (int s = 0; s < segments; ++s) {
                if (busySegments.contains(build.release() + "/" + std::to_string(s))) continue;
                std::set<std::string> wanted;
                for (const DeliveryPiece* piece : bySegment[static_cast<std::size_t>(s)]) {
                    const auto& sha = piece->sha256;
                    if (!stillNeeded(sha) || busyPieces.contains(sha)) continue;
                    if (only && !only->contains(sha)) continue;
                    auto bad = corruptFrom_.find(sha);
                    // A piece qualifies while at least one usable base isn't listed for it in
                    // corruptFrom_. With bases X and Y, a bad copy from X still leaves Y; if Y is
                    // resting, the piece is left out for now.
                    bool someBase = std::any_of(bases.begin(), bases.end(), [&](const auto& url) {
                        return base(url).usable(at) &&
                               (bad == corruptFrom_.end() || !bad->second.contains(url));
                    });
                    if (someBase) wanted.insert(sha);
                }
                if (wanted.empty()) continue;
                auto pieces = build.delivery.pieces(s);
                // The first usable base in the build's order decides whether the plan may rely on
                // ranges.
                bool noRanges = false;
                for (const auto& url : bases) {
                    if (base(url).usable(at)) {
                        noRanges = base(url).noRanges;
                        break;
                    }
                }
                auto plan = FillPlan::make(
                    pieces, build.delivery.segments[static_cast<std::size_t>(s)].bytes, wanted,
                    noRanges);
                if (!plan) continue;
                UnitPtr unit;
                // A whole plan carries all pieces of the segment, held ones included, and no
                // range. Otherwise the first run alone is taken: the segment counts as busy while
                // its unit is in fills_, so further runs are left to later calls.
                if (plan->whole()) {
                    unit =
                        std::make_shared<Unit>(sharedBuild(build), s, pieces, std::nullopt, false);
                } else {
                    const auto& run = plan->runs()->front();
                    // The range includes its last byte, hence the minus one: a run starting at
                    // 1000 whose last piece has end() 5000 asks for 1000 to 4999.
                    unit = std::make_shared<Unit>(
                        sharedBuild(build), s, run,
                        ByteRange{run.front().offset, run.back().end() - 1}, false);
                }
                if (fits(*unit, mode)) return unit;
                // One unit that doesn't fit ends the search in this mode, even if a later segment
                // is smaller; the next mode may still have room.
                leaveMode = true;
                break;
            }
            if (leaveMode) break;
        }
    }
    return std::nullopt;
}

// Each mode's warm list keeps the order of the build's files, active build first and then the
// update, with a digest shared by both listed once at its first place. Modes left with no pieces
// are dropped.
std::vector<CacheLimits::Mode> PackStream::policyModes() const {
    std::vector<CacheLimits::Mode> out;
    for (const auto& [mode, st] : modes_) {
        CacheLimits::Mode entry;
        entry.mode = mode;
        if (auto stamp = played_.find(mode); stamp != played_.end()) entry.played = stamp->second;
        auto add = [&](const StreamBuild& build) {
            for (const auto& piece : build.delivery.files) {
                if (std::find(entry.warm.begin(), entry.warm.end(), piece.sha256) ==
                    entry.warm.end())
                    entry.warm.push_back(piece.sha256);
            }
        };
        if (st.active) {
            if (const auto* stream = std::get_if<StreamBuild>(&*st.active)) {
                add(*stream);
            } else if (!st.update) {
                // The active build is a legacy one here and has no delivery list, so the first
                // installed build of the mode supplies the pieces.
                auto first = std::find_if(installed_.begin(), installed_.end(),
                                          [&](const StreamBuild& b) { return b.mode() == mode; });
                if (first != installed_.end()) add(*first);
            }
        }
        if (st.update) add(*st.update);
        if (!entry.warm.empty()) out.push_back(std::move(entry));
    }
    return out;
}

// Protects pieces with parked requests, segment 0 of each active stream build, and pieces served
// within protectWindow. It also prunes servedAt_: with a window of 120 seconds, an entry 119
// seconds old stays and one at 120 goes.
std::set<std::string> PackStream::protectedPieces() {
    std::set<std::string> out;
    for (const auto& [sha, list] : waiters_) out.insert(sha);
    for (const auto& [mode, st] : modes_) {
        if (!st.active) continue;
        if (const auto* stream = std::get_if<StreamBuild>(&*st.active)) {
            for (const auto& piece : stream->delivery.pieces(0)) out.insert(piece.sha256);
        }
    }
    auto at = now();
    const auto window = std::chrono::duration<double>(config_.protectWindow);
    std::erase_if(servedAt_, [&](const auto& entry) { return at - entry.second >= window; });
    for (const auto& [sha, when] : servedAt_) out.insert(sha);
    return out;
}

// Counts what the unit would add together with what is already on its way for any mode. With a cap
// of 400, 300 cached, 20 being stored and 50 running, a need of 25 passes at once (95 against
// 100), while 40 (110) goes on to the eviction policy.
bool PackStream::fits(const Unit& unit, const std::string& mode) {
    std::int64_t need = 0;
    for (const auto& piece : unit.pieces) {
        if (!isCached(piece.sha256)) need += piece.bytes;
    }
    // Pieces on their way to the disk are held but not yet in `cached_`.
    std::int64_t pending = storingBytes_;
    for (const auto& running : fills_) {
        for (const auto& piece : running->pieces) {
            if (!isCached(piece.sha256)) pending += piece.bytes;
        }
    }
    // Under the cap nothing needs to be freed: the eviction order (costly,
    // and asked before every unit) only matters once the cap is near.
    std::int64_t total = 0;
    for (const auto& [sha, bytes] : cached_) total += bytes;
    if (need + pending <= config_.cacheCap - total) return true;
    auto room =
        CacheLimits::room(mode, config_.cacheCap, policyModes(), cached_, protectedPieces());
    return need + pending <= room;
}

bool PackStream::diskAllowsFill() {
    auto free = freeBytes();
    if (lowDiskPaused_ && free >= config_.lowDiskResume) {
        lowDiskPaused_ = false;
        config_.log(resumedLine);
    } else if (!lowDiskPaused_ && free < config_.lowDiskPause) {
        lowDiskPaused_ = true;
        config_.log(pausedLine);
    }
    if (!lowDiskPaused_) return true;
    // One recheck is pending at a time, however often the pump asks. The callback clears the item
    // before pumping, so that a disk still low can schedule the next recheck.
    if (!lowDiskItem_) {
        std::weak_ptr<PackStream> weak = weak_from_this();
        auto generation = generation_;
        auto delay = std::chrono::milliseconds(
            static_cast<std::int64_t>(std::llround(std::max(0.0, config_.lowDiskRecheck) * 1000)));
        lowDiskItem_ = queue_->asyncAfter(delay, [weak, generation] {
            auto engine = weak.lock();
            if (!engine || engine->generation_ != generation) return;
            engine->lowDiskItem_.reset();
            engine->pump();
        });
    }
    return false;
}

// Does nothing at or below the cap. A piece leaves the bookkeeping after its file is deleted; one
// that can't be deleted stays in cached_, so its bytes still count towards the total on the next
// call. Several failures give one log line.
void PackStream::enforceCap() {
    std::int64_t total = 0;
    for (const auto& [sha, bytes] : cached_) total += bytes;
    if (total <= config_.cacheCap) return;
    auto doomed = CacheLimits::evict(config_.cacheCap, policyModes(), cached_, protectedPieces());
    bool survived = false;
    for (const auto& sha : doomed) {
        if (!store_.deletePiece(sha)) {
            survived = true;
            continue;
        }
        cached_.erase(sha);
        served_.erase(sha);
    }
    if (survived) config_.log(evictionLine);
}

}  // namespace tovren
