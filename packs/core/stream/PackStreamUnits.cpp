// Segment fetch units and base health: choosing a base for each attempt,
// storing verified pieces, and deciding after every transfer whether a unit
// is complete, continues, moves to another base or gives up.
#include <algorithm>

#include "packs/core/catalogue/StreamIndexV2.h"
#include "packs/core/stream/PackSession.h"
#include "packs/core/stream/PackStream.h"

namespace tovren {

// Lets units of the same release share one immutable copy. The map holds weak pointers, so a build
// lives only as long as something uses it.
PackStream::BuildPtr PackStream::sharedBuild(const StreamBuild& build) {
    auto& slot = sharedBuilds_[build.release()];
    // The same release with different content gets a new copy; holders of the earlier one keep
    // theirs unchanged.
    if (auto held = slot.lock(); held && *held == build) return held;
    auto made = std::make_shared<const StreamBuild>(build);
    slot = made;
    // The new slot survives this sweep because made still owns the build; only releases nobody
    // holds are removed.
    std::erase_if(sharedBuilds_, [](const auto& entry) { return entry.second.expired(); });
    return made;
}

Base& PackStream::base(const std::string& url) { return bases_[url]; }

void PackStream::succeeded(const std::string& url) {
    base(url).succeed();
    netErrorsInRow_ = 0;
}

// The try passed in is the one that was current when the transfer began. If two transfers of one
// try both fail, the base moves one step along its rest ladder, not two. The pump is scheduled
// from the rest that fail() returns.
void PackStream::failed(const std::string& url, const Base::Try& of) {
    auto& record = base(url);
    // Another download of the same try was refused first: its rung stands.
    if (record.restedSince(of)) return;
    schedulePump(record.fail(now(), config_.restLadder));
}

void PackStream::throttle(const std::string& url, std::optional<double> retryAfter,
                          const Base::Try& of) {
    auto& record = base(url);
    // Checked apart from ordinary rests, so a throttle answer is still recorded when a plain
    // failure of the same try came in first.
    if (record.throttledSince(of)) return;
    schedulePump(
        record.throttle(now(), retryAfter, config_.throttleLadder, config_.retryAfterBounds));
}

// Pieces in missing_ have been given up on every base; counting them as needed would keep units
// retrying without end.
bool PackStream::stillNeeded(const std::string& sha) const {
    return !isCached(sha) && !missing_.contains(sha);
}

std::string PackStream::segmentURL(const Unit& unit, const std::string& base) const {
    // The parts are joined with nothing between them, so a base must already end in its separator.
    // A segment index out of range throws.
    return base + unit.build->delivery.segments.at(static_cast<std::size_t>(unit.segment)).name;
}

// Picks the next base for a unit and starts the transfer. Bases already tried, resting ones and
// those known to serve a bad copy are passed over; the rest keep the order of the entry.
void PackStream::run(const UnitPtr& unit) {
    auto at = now();
    std::vector<std::string> candidates;
    for (const auto& url : unit->build->entry.bases) {
        if (unit->tried.contains(url)) continue;
        if (base(url).wake(at)) continue;
        bool servedWrong = false;
        for (const auto& sha : unit->digests()) {
            // Only pieces still lacking count against a base, but a single bad one among them
            // rules it out for the whole unit.
            if (isCached(sha)) continue;
            auto bad = corruptFrom_.find(sha);
            if (bad != corruptFrom_.end() && bad->second.contains(url)) servedWrong = true;
        }
        if (!servedWrong) candidates.push_back(url);
    }
    if (unit->urgent) {
        // Bases that honour ranges come first, since an urgent piece should not wait for a whole
        // segment. The sort is stable: A without ranges, then B and C with them, becomes B, C, A.
        std::stable_sort(candidates.begin(), candidates.end(),
                         [this](const std::string& a, const std::string& b) {
                             return !bases_[a].noRanges && bases_[b].noRanges;
                         });
        // Offline, an urgent unit gives up at once so that its waiters get an answer; a fill still
        // goes on to try.
        if (!pathSatisfied_) return unitGaveUp(unit);
    }
    if (candidates.empty()) return unitGaveUp(unit);
    const std::string chosen = candidates.front();
    unit->base = chosen;
    unit->tried.insert(chosen);
    std::string url = segmentURL(*unit, chosen);
    unit->usedRemembered = false;
    if (StreamIndexV2::isMirror(chosen)) {
        // A mirror's redirect target is reused while it is recent enough and still passes the
        // redirect rules, which saves asking the mirror again.
        auto remembered = finalURLs_.find(url);
        if (remembered != finalURLs_.end() &&
            at - remembered->second.at < std::chrono::duration<double>(config_.finalURLMaxAge) &&
            StreamIndexV2::redirectAllowed(remembered->second.url, config_.allowLoopbackHTTP)) {
            url = remembered->second.url;
            unit->usedRemembered = true;
        }
    }
    startFetch(unit, url, chosen, unit->wholeProbe);
}

void PackStream::startFetch(const UnitPtr& unit, const std::string& url, const std::string& base,
                            bool whole) {
    const auto& segment =
        unit->build->delivery.segments.at(static_cast<std::size_t>(unit->segment));
    SpanFetch::Order order;
    order.url = url;
    order.segmentBytes = segment.bytes;
    // A whole request names every piece of the segment and sets no range; otherwise just the
    // unit's own pieces and span are ordered.
    if (whole) {
        order.pieces = unit->build->delivery.pieces(unit->segment);
    } else {
        order.pieces = unit->pieces;
        order.range = unit->range;
    }
    order.deadlines = unit->urgent ? config_.urgentDeadlines : config_.fillDeadlines;
    order.allowsConstrained = unit->urgent;
    order.allowsExpensive = true;
    // A remembered address is already the end of a redirect, so no further one is followed from
    // it.
    order.followsOneRedirect = StreamIndexV2::isMirror(base) && !unit->usedRemembered;
    order.allowLoopbackHTTP = config_.allowLoopbackHTTP;
    order.buffers = buffers_;
    order.checker = checker_;

    std::weak_ptr<PackStream> weak = weak_from_this();
    auto generation = generation_;
    // Callbacks hold the engine weakly, so a running transfer does not keep it alive, and they go
    // quiet once wipe() has raised the generation.
    auto live = [weak, generation]() -> std::shared_ptr<PackStream> {
        auto engine = weak.lock();
        return engine && engine->generation_ == generation ? engine : nullptr;
    };
    auto build = unit->build;
    auto key = segmentURL(*unit, base);
    auto fetch = SpanFetch::make(
        std::move(order), *session_,
        [weak](const std::string& sha) {
            auto engine = weak.lock();
            // With the engine gone each piece counts as already held, so nothing more is wanted.
            return !engine || engine->isCached(sha);
        },
        [live](const DeliveryPiece& piece, std::string bytes) {
            if (auto engine = live()) engine->verified(piece, std::move(bytes));
        },
        [live, base, build](const DeliveryPiece& piece) {
            if (auto engine = live()) engine->corrupt(piece.sha256, base, *build);
        },
        [live, unit, base](const SpanFetch::Outcome& outcome) {
            if (auto engine = live()) engine->finished(unit, base, outcome);
        });
    fetch->onIgnoredRange = [live, base] {
        if (auto engine = live()) engine->base(base).noRanges = true;
    };
    fetch->onBodyIn = [live, unit, base] {
        if (auto engine = live()) engine->bodyIn(unit, base);
    };
    fetch->onResolved = [live, key](const std::string& resolved) {
        if (auto engine = live()) engine->finalURLs_[key] = {resolved, engine->now()};
    };
    unit->fetch = fetch;
    unit->vouched = false;
    // Taken before the start, so that failed() and throttle() can tell whether the base was
    // already rested or throttled while this transfer ran. The vouched flag is cleared too,
    // because a unit may go through several attempts.
    unit->baseTry = this->base(base).currentTry();
    fetch->start();
}

void PackStream::bodyIn(const UnitPtr& unit, const std::string& base) {
    // The base served the whole body: that is news now, not once the last
    // verdicts are back, by when a later transfer to it may have failed and
    // must not be undone.
    succeeded(base);
    // Tells finished() not to credit the base a second time when the transfer ends as done.
    unit->vouched = true;
    pump();
}

void PackStream::verified(const DeliveryPiece& piece, std::string bytes) {
    const auto& sha = piece.sha256;
    // An urgent unit and a fill can both bring the same piece; the later copy only answers whoever
    // waits and is not written again.
    if (isCached(sha)) return answer(sha, PieceAnswer::of(buffers_->share(std::move(bytes))));
    // The writer makes it durable in a batch, off this queue; until then the
    // piece is served from memory, and once written from its part file.
    auto held = buffers_->share(std::move(bytes));
    storing_[sha] = HeldPiece::make(sha, held);
    storingBytes_ += piece.bytes;
    dropped_.erase(sha);  // wanted again: the copy on its way may stay
    served_.insert(sha);
    netErrorsInRow_ = 0;
    // Submitted only after storing_ has the entry, because stored() looks the piece up there and
    // treats an absent one as cleared.
    writer_->submit({storing_[sha]});
    if (waiters_.contains(sha)) {
        servedAt_[sha] = now();
        answer(sha, PieceAnswer::of(held));
    }
}

// Takes the writer's verdicts: a written piece moves from storing_ to cached_, a failed one is
// forgotten and so becomes needed again.
void PackStream::stored(std::vector<PieceWriter::Result> results) {
    ++storedBatches_;
    bool failed = false;
    for (const auto& result : results) {
        auto held = storing_.find(result.sha);
        if (held == storing_.end()) {
            // Cleared on its way, or wiped meanwhile.
            if (dropped_.erase(result.sha) && result.stored) store_.deletePiece(result.sha);
            continue;
        }
        // Copied before the erase, which invalidates held; the size is used again further down.
        const auto bytes = held->second->size();
        storingBytes_ -= bytes;
        storing_.erase(held);
        if (result.stored) {
            cached_[result.sha] = bytes;
        } else {
            served_.erase(result.sha);
            failed = true;
        }
        // Asked for while its part file could not be read: answered from the
        // cache now, if it got there.
        if (waiters_.contains(result.sha)) {
            DeliveryPiece asked;
            asked.sha256 = result.sha;
            asked.bytes = bytes;
            auto body = result.stored ? readCached(asked) : nullptr;
            answer(result.sha,
                   body ? PieceAnswer::of(std::move(body)) : PieceAnswer::unavailable());
        }
    }
    if (failed) {
        // One failed write stops for the disk and marks each wanted mode that has a record; row()
        // then shows "disk" as its error.
        diskStopped_ = true;
        for (const auto& mode : wanted_) {
            if (auto state = modes_.find(mode); state != modes_.end()) {
                state->second.fillError = "disk";
            }
        }
    }
    // The cap is applied once per batch, after the new pieces are counted and before the pump can
    // start more transfers.
    enforceCap();
    pump();
    // Nothing on its way: the spare memory goes back until pieces flow again.
    if (storing_.empty() && urgent_.empty() && fills_.empty()) buffers_->release();
}

void PackStream::corrupt(const std::string& sha, const std::string& base,
                         const StreamBuild& build) {
    auto& from = corruptFrom_[sha];
    from.insert(base);
    // With three bases, two bad copies leave the third to be tried, and run() avoids the first
    // two. Only the third bad copy makes the piece missing and answers its waiters.
    bool everyBase = std::all_of(build.entry.bases.begin(), build.entry.bases.end(),
                                 [&](const std::string& url) { return from.contains(url); });
    if (everyBase) {
        missing_[sha] = "corrupt";
        answer(sha, PieceAnswer::unavailable());
    }
}

void PackStream::finished(const UnitPtr& unit, const std::string& base,
                          const SpanFetch::Outcome& outcome) {
    // Where this attempt started and how far into the segment it got.
    std::int64_t firstPiece = 0, reached = 0;
    if (unit->fetch) {
        const auto& pieces = unit->fetch->order().pieces;
        firstPiece = pieces.empty() ? 0 : pieces.front().offset;
        reached = unit->fetch->position();
    }
    // Dropped only after its order and position have been read above; the branches below may start
    // a new fetch on this same unit.
    unit->fetch.reset();
    const std::string key = segmentURL(*unit, base);
    if (outcome.finalURL) finalURLs_[key] = {*outcome.finalURL, now()};
    if (outcome.gotBytes) netErrorsInRow_ = 0;
    using Kind = FetchEnding::Kind;
    const auto& ending = outcome.ending;
    // A remembered address that fails is forgotten and the base's own address is asked again,
    // without blaming the base. This happens at most once per finalURLMaxAge for a segment
    // address; after that the failure is handled below like any other.
    if (unit->usedRemembered && (ending.kind == Kind::status || ending.kind == Kind::network)) {
        finalURLs_.erase(key);
        auto last = reResolvedAt_.find(key);
        if (last == reResolvedAt_.end() ||
            now() - last->second >= std::chrono::duration<double>(config_.finalURLMaxAge)) {
            reResolvedAt_[key] = now();
            unit->tried.erase(base);
            unit->usedRemembered = false;
            return startFetch(unit, key, base, unit->wholeProbe);
        }
    }
    if (outcome.ignoredRange) this->base(base).noRanges = true;

    auto uncachedDigests = [&] {
        std::vector<std::string> out;
        for (const auto& sha : unit->digests()) {
            if (!isCached(sha)) out.push_back(sha);
        }
        return out;
    };

    switch (ending.kind) {
        case Kind::partial:
            // Progress is measured from the previous cut. With a minimum of 1000, a cut at 50000
            // followed by one at 50400 counts as a stall, while one at 51000 continues.
            if (unit->reached && reached - *unit->reached < config_.continuationMinimum) {
                // Cut off again at about the same place: the base keeps
                // stalling, and asking it over and over would never end.
                failed(base, unit->baseTry);
                return retryElsewhere(unit);
            }
            // Only whole, checked pieces vouch for the base; bytes that end
            // mid-piece leave its health as it was.
            if (ending.resumeFrom > firstPiece) succeeded(base);
            return continueAfter(unit, ending.resumeFrom,
                                 std::max(reached, unit->reached.value_or(0)));
        case Kind::done: {
            if (!unit->vouched) succeeded(base);
            // The range was refused but the whole segment came through, so the base is marked as
            // not serving ranges.
            if (unit->wholeProbe) this->base(base).noRanges = true;
            auto digests = unit->digests();
            // A transfer can end normally and still leave pieces lacking, for example ones that
            // failed their check; those are sought on another base.
            bool needed = std::any_of(digests.begin(), digests.end(),
                                      [&](const std::string& sha) { return stillNeeded(sha); });
            return needed ? retryElsewhere(unit) : done(unit);
        }
        case Kind::notSatisfiable:
            if (unit->wholeProbe) {
                // Even the whole object is refused: that base cannot serve
                // this segment. Another base is asked instead of this one
                // again and again.
                failed(base, unit->baseTry);
                return retryElsewhere(unit);
            }
            // The first refusal of a range does not count against the base: the same base is asked
            // for the whole segment before it is judged.
            unit->wholeProbe = true;
            unit->tried.erase(base);
            return startFetch(unit, segmentURL(*unit, base), base, true);
        case Kind::corrupt:
            // The ending covers the unit as a whole, so each piece still lacking is charged to
            // this base, which keeps run() from choosing it for them again.
            for (const auto& sha : uncachedDigests()) corrupt(sha, base, *unit->build);
            failed(base, unit->baseTry);
            return retryElsewhere(unit);
        case Kind::network:
            // A transfer that broke off after some bytes shows the network works, so only an empty
            // one counts towards being offline.
            if (!outcome.gotBytes) ++netErrorsInRow_;
            failed(base, unit->baseTry);
            return retryElsewhere(unit);
        case Kind::status:
            if (ending.rateLimited || ending.code == 429) {
                throttle(base, ending.retryAfter, unit->baseTry);
            } else if (ending.code == 404 || ending.code == 410) {
                // Absence is gathered per piece across units. Only when every base of the entry
                // has answered 404 or 410 does the piece become missing, with "host" as the reason
                // that fillHold() reports.
                for (const auto& sha : uncachedDigests()) {
                    auto& from = absentFrom_[sha];
                    from.insert(base);
                    const auto& bases = unit->build->entry.bases;
                    if (std::all_of(bases.begin(), bases.end(),
                                    [&](const std::string& url) { return from.contains(url); })) {
                        missing_[sha] = "host";
                        answer(sha, PieceAnswer::unavailable());
                    }
                }
                failed(base, unit->baseTry);
            } else {
                failed(base, unit->baseTry);
            }
            return retryElsewhere(unit);
        case Kind::cancelled:
            // A cancelled transfer says nothing about the base, so its health stays as it was.
            return done(unit);
    }
}

// Replaces a unit that was cut off with a new one for the pieces still lacking. The new unit does
// not take over the tried bases, so the same base may carry on, but it does inherit how far the
// transfer got, which is how a repeated stall is noticed.
void PackStream::continueAfter(const UnitPtr& unit, std::int64_t resumeFrom, std::int64_t reached) {
    // A transfer of the whole segment may have passed pieces outside the unit's own list, so the
    // rest is worked out from the full segment.
    auto scope = (!unit->range || unit->wholeProbe) ? unit->build->delivery.pieces(unit->segment)
                                                    : unit->pieces;
    std::vector<DeliveryPiece> remaining;
    for (const auto& piece : scope) {
        if (piece.offset >= resumeFrom && stillNeeded(piece.sha256)) remaining.push_back(piece);
    }
    if (remaining.empty()) return done(unit);
    auto lo = remaining.front().offset;
    auto end = remaining.back().end();
    std::vector<DeliveryPiece> pieces;
    // A range is one unbroken span, so held pieces between two needed ones are included. With
    // 100-byte pieces, a resume at 100 and the one at 200 held, needing 100 and 300 gives the
    // range 100 to 399; its end is inclusive.
    for (const auto& piece : scope) {
        if (piece.offset >= lo && piece.end() <= end) pieces.push_back(piece);
    }
    auto next = std::make_shared<Unit>(unit->build, unit->segment, std::move(pieces),
                                       ByteRange{lo, end - 1}, unit->urgent);
    next->reached = reached;
    if (unit->urgent) {
        // Several digests can point to the same unit, so each is redirected. The swap comes before
        // run(), which may give up at once and must find the new unit listed.
        for (auto& [sha, running] : urgent_) {
            if (running == unit) running = next;
        }
    } else {
        std::replace(fills_.begin(), fills_.end(), unit, next);
    }
    run(next);
}

void PackStream::retryElsewhere(const UnitPtr& unit) {
    auto digests = unit->digests();
    if (std::none_of(digests.begin(), digests.end(),
                     [&](const std::string& sha) { return stillNeeded(sha); })) {
        return done(unit);
    }
    auto at = now();
    for (const auto& url : unit->build->entry.bases) {
        if (!unit->tried.contains(url) && !base(url).wake(at)) {
            // The whole-segment request was a test of one base; the next one is asked for the
            // range first.
            unit->wholeProbe = false;
            return run(unit);
        }
    }
    unitGaveUp(unit);
}

// Waiters on an urgent unit are told at once that the piece is unavailable. A fill answers nobody
// here, since done() passes its waiters on to an urgent request.
void PackStream::unitGaveUp(const UnitPtr& unit) {
    if (unit->urgent) {
        for (const auto& sha : unit->digests()) {
            if (!isCached(sha)) answer(sha, PieceAnswer::unavailable());
        }
    }
    done(unit);
}

void PackStream::done(const UnitPtr& unit) {
    if (unit->urgent) {
        std::erase_if(urgent_, [&](const auto& entry) { return entry.second == unit; });
    } else {
        std::erase(fills_, unit);
        for (const auto& piece : unit->pieces) {
            const auto& sha = piece.sha256;
            // Someone may have been waiting on this fill. If it ended without the piece, an urgent
            // unit takes over; pieces marked missing are left out because their waiters were
            // answered when they were marked.
            if (waiters_.contains(sha) && !isCached(sha) && !missing_.contains(sha)) {
                askUrgent(piece, unit->build);
            }
        }
    }
    // Runs last, once the unit has left its list and its place can go to other work.
    pump();
}

}  // namespace tovren
