/*
 * Decides which items are blocked at a given moment, from two sources: a focus session that the
 * page has confirmed and the weekly windows of the list. The constructor restores the stored
 * state. Each evaluation then takes one clock reading, prunes what has run out, settles the wait
 * for the page, tests both sources and builds the blocked set without the items that have a live
 * pass. Saving goes through persist, which first keeps aside a stored document that could not be
 * used. Id lists and schedule answers are cached, so a change of items or windows must be followed
 * by itemsChanged.
 */
#include "blocker/core/BlockerCore.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <limits>

#include "blocker/core/BlockSchedules.h"
#include "blocker/core/BlockerError.h"
#include "blocker/core/BlockerText.h"
#include "blocker/core/BootLimits.h"
#include "blocker/core/Hostnames.h"
#include "support/Log.h"

namespace tovren {

using namespace bootlimits;

namespace {

constexpr std::string_view sitePrefix = "site:";

}  // namespace

BlockerCore::BlockerCore(std::shared_ptr<BlockerClock> clock,
                         std::shared_ptr<BlockerDataStore> store)
    : clock_(std::move(clock)), store_(std::move(store)) {
    std::optional<std::string> bytes;
    try {
        bytes = store_->load();
    } catch (const std::exception&) {
        // Remembered so that writeState reads the document again and keeps it aside before the
        // first save. Until then the engine runs on the default state.
        storeUnreadable_ = true;
    }
    if (bytes) {
        auto loaded = BlockerCodec::load(*bytes, *store_);
        state_ = std::move(loaded.state);
        pendingMigration_ = std::move(loaded.pendingMigration);
        pendingBackup_ = std::move(loaded.pendingBackup);
    }

    const ClockReading r = clock_->read();
    if (state_.session) {
        // A restored session does not block by itself: sessionBlocks asks for confirmedSession_,
        // which confirmSession sets. If no confirmation comes by recoveryDeadline_, the wait ends
        // in settleRecovery.
        awaitingConfirmation_ = true;
        recoveryDeadline_ = r.monotonic + recoveryLoadLimitSeconds;

        // Limits of another boot mean the machine restarted under an armed
        // session: switch it off until the page works in it again.
        auto& session = *state_.session;
        // One record from another boot is enough. A session that has none of the three is left as
        // it is.
        bool otherBoot = (session.deadline && !sameBoot(session.deadline->bootId, r)) ||
                         (session.pauseGuard && !sameBoot(session.pauseGuard->bootId, r)) ||
                         (session.pairedAnchor && !sameBoot(session.pairedAnchor->bootId, r));
        if (session.armed && otherBoot && !session.permanentlyOff) {
            session.permanentlyOff = true;
            needsFreshStretchAfterReboot_ = true;
        }
    }
    // Monotonic times of different boots cannot be compared, so these passes have no measurable
    // time left. The constructor does not call persist, so the changes made here reach the disk
    // with the next save.
    std::erase_if(state_.passes, [&](const StoredPass& pass) { return !sameBoot(pass.bootId, r); });
    prune(r);
}

// ---- internal steps ----

void BlockerCore::prune(const ClockReading& r) {
    std::erase_if(state_.tombstones,
                  [&](const Tombstone& tombstone) { return tombstone.until <= r.wall; });
    std::erase_if(state_.passes, [&](const StoredPass& pass) { return !isLive(pass, r); });
    // An ended stop is kept for another 86400 seconds. That does not prolong it, since contains is
    // false from until onwards.
    if (state_.windowStop && r.wall > state_.windowStop->until + 86400) state_.windowStop.reset();
}

bool BlockerCore::sessionBlocks(const ClockReading& r) {
    // More than a query: an expired deadline switches the session off for good and is saved at
    // once, and a pause that ran out is recorded in stoppedBy. The tests run in order and the
    // first that fails decides.
    if (!state_.list.on || !confirmedSession_) return false;
    if (!state_.session) return false;
    auto& session = *state_.session;
    if (!session.armed || session.permanentlyOff) return false;
    using Phase = SessionSnapshot::Phase;
    const auto phase = session.snapshot.phase;
    if (phase != Phase::work && phase != Phase::paused) return false;
    if (session.deadline && hasExpired(*session.deadline, r)) {
        session.permanentlyOff = true;
        persist();
        return false;
    }
    // A pause blocks while its guard is live; a pause without a guard is treated like one that has
    // run out.
    if (phase == Phase::paused && (!session.pauseGuard || !isLive(*session.pauseGuard, r))) {
        session.stoppedBy = "pause-cap";
        return false;
    }
    if (session.snapshot.mode == SessionSnapshot::Mode::solo) return true;

    // Paired sessions follow server time, which is carried forward from the anchor with this
    // machine's clock. An anchor of another boot gives no usable time, so the session does not
    // block.
    if (!session.pairedAnchor || !sameBoot(session.pairedAnchor->bootId, r)) return false;
    const BlockerDate serverNow = serverTime(*session.pairedAnchor, r);
    if (!session.snapshot.workIntervals) return false;
    // Intervals are half-open: one from 100 to 160 blocks at 100 and at 159.9 but no longer at
    // 160. Gaps between intervals do not block.
    return std::any_of(session.snapshot.workIntervals->begin(),
                       session.snapshot.workIntervals->end(), [&](const WorkInterval& interval) {
                           return interval.start <= serverNow && serverNow < interval.end;
                       });
}

bool BlockerCore::scheduleBlocks(const ClockReading& r) const {
    const auto& list = state_.list;
    // Same conditions as the schedule part of evaluate, but worked out without the cached look; a
    // change to one belongs in the other too.
    if (!list.on || list.items.empty()) return false;
    if (!BlockSchedules::stretch(r.wall, list.windows, r.timeZone)) return false;
    return !(state_.windowStop && state_.windowStop->contains(r.wall));
}

void BlockerCore::clearPassesIfInactive(const ClockReading& r) {
    // While a restored session still waits for the page its passes are kept, because a
    // confirmation can make it block again.
    if (sessionBlocks(r) || scheduleBlocks(r) || awaitingConfirmation_) return;
    state_.passes.clear();
}

void BlockerCore::confirmSession(const ClockReading& r) {
    // Settled first, so a confirmation that arrives after the deadline finds the wait already over
    // and recoveryExpired_ set.
    settleRecovery(r);
    if (awaitingConfirmation_) {
        awaitingConfirmation_ = false;
        recoveryExpired_ = false;
        logLine("blocker: the page confirmed the focus session restored from the last run " +
                sincePageLoad(r));
    }
    // Stays false after an expired wait: a late confirmation does not bring the restored session
    // back to blocking.
    confirmedSession_ = !recoveryExpired_;
    // Until this is set, lifecycleSession reports no session.
    acceptedSessionSync_ = true;
}

std::string BlockerCore::sincePageLoad(const ClockReading& r) const {
    if (!pageLoadedAt_) return "while it was loading";
    char after[32];
    // Gives one decimal: 2.34 seconds reads "2.3 s after it loaded". snprintf cuts longer text at
    // the buffer's end.
    std::snprintf(after, sizeof after, "%.1f s", r.monotonic - *pageLoadedAt_);
    return std::string(after) + " after it loaded";
}

void BlockerCore::settleRecovery(const ClockReading& r) {
    // Takes effect once per wait, since clearing awaitingConfirmation_ makes later calls return
    // here. A reading exactly at the deadline already counts as expired.
    if (!awaitingConfirmation_ || !recoveryDeadline_ || r.monotonic < *recoveryDeadline_) return;
    awaitingConfirmation_ = false;
    recoveryExpired_ = true;
    logLine(pageLoadedAt_
                ? "blocker: the focus session restored from the last run no longer blocks: the "
                  "page loaded but did not confirm it within 10 s"
                : "blocker: the focus session restored from the last run no longer blocks: the "
                  "page did not load within a minute of start-up");
}

void BlockerCore::pageLoaded() {
    const ClockReading r = clock_->read();
    // Must come before the deadline is moved; otherwise a page that loads too late would reopen a
    // wait that has run out.
    settleRecovery(r);
    if (!awaitingConfirmation_) return;
    pageLoadedAt_ = r.monotonic;
    // Replaces the start-up limit with a shorter one counted from now. With the 10 s named in the
    // log, a load at monotonic 200 gives the page until 210; another load during the wait starts
    // the count again.
    recoveryDeadline_ = r.monotonic + recoveryAfterLoadSeconds;
    logLine("blocker: the page loaded; the focus session restored from the last run waits 10 s "
            "for it to confirm the session");
}

std::optional<double> BlockerCore::recoveryDecisionIn() {
    if (!awaitingConfirmation_ || !recoveryDeadline_) return std::nullopt;
    // Clamped at zero: a deadline that has passed but is not yet settled means the decision is due
    // now.
    return std::max(0.0, *recoveryDeadline_ - clock_->read().monotonic);
}

void BlockerCore::persist() {
    auto encoded = BlockerCodec::encode(state_);
    if (!encoded) return;
    if (auto problem = writeState(*encoded)) {
        // The change stays in memory and every later change tries again; the
        // person is told once per stretch of failures, not at every change.
        if (!saveProblem_) logLine("blocker state is not being saved: " + *problem);
        saveProblem_ = std::move(problem);
    } else {
        // A problem still recorded here means that the previous write failed and this is the first
        // to succeed again.
        if (saveProblem_) logLine("blocker state is being saved again");
        saveProblem_.reset();
    }
}

std::optional<std::string> BlockerCore::writeState(const std::string& encoded) {
    // Works off what is owed to the old document before the save at the end: read an unreadable
    // one again, back up a schema-1 one, back up an unusable one. A step that fails returns its
    // message and leaves its flag or pending copy set, so the next call tries it again.
    if (storeUnreadable_) {
        // Never replace a document that could not be read: read it again and
        // copy it aside first.
        std::optional<std::string> current;
        try {
            current = store_->load();
        } catch (const std::exception& error) {
            return std::string("the stored state cannot be read: ") + error.what();
        }
        storeUnreadable_ = false;
        // The document is queued as it is, without being decoded, because the state built up in
        // memory since start-up takes its place. An empty store leaves nothing to keep.
        if (current && !pendingBackup_) {
            pendingBackup_ =
                BlockerCodec::PendingBackup{*current, BlockerCodec::damagedBackupName(*current)};
        }
    }
    if (pendingMigration_) {
        // An old document that no longer converts is never overwritten.
        if (!BlockerCodec::migrateSchemaOne(*pendingMigration_))
            return std::string("the stored state of an older version cannot be converted");
        try {
            store_->backup(*pendingMigration_, BlockerCodec::schemaOneBackupName);
        } catch (const std::exception& error) {
            return std::string("the older stored state cannot be kept aside: ") + error.what();
        }
    }
    if (pendingBackup_) {
        try {
            store_->backup(pendingBackup_->bytes, pendingBackup_->name);
        } catch (const std::exception& error) {
            return std::string("the unusable stored state cannot be kept aside: ") + error.what();
        }
        // The copy is written, so it is not repeated even if the save below fails.
        pendingBackup_.reset();
    }
    try {
        store_->save(encoded);
        // Cleared after the save, unlike the pending backup: until the new document is written the
        // stored one is still the old schema, so a failed save repeats the conversion test and the
        // backup.
        pendingMigration_.reset();
    } catch (const std::exception& error) {
        return std::string("the state cannot be written: ") + error.what();
    }
    return std::nullopt;
}

std::set<std::string> BlockerCore::passedItemIDs(const ClockReading& r) const {
    std::set<std::string> ids;
    for (const auto& pass : state_.passes) {
        if (isLive(pass, r)) ids.insert(pass.itemId);
    }
    return ids;
}

double BlockerCore::nextLookIn(const ClockReading& r, std::optional<BlockerDate> edge) const {
    // Start value and ceiling in one, in seconds. With an edge 45 s away, a pass with 12000 ms
    // left and a deadline 300 s away, the result is 12.
    double best = 60;
    auto consider = [&](double candidate) {
        // Values at or below zero are moments already past; accepting one would have the caller
        // look again without any wait.
        if (candidate > 0 && candidate < best) best = candidate;
    };
    consider(edge ? *edge - r.wall : 60);
    for (const auto& pass : state_.passes) {
        if (sameBoot(pass.bootId, r)) consider(remainingMs(pass, r) / 1000);
    }
    if (state_.session) {
        const auto& session = *state_.session;
        if (session.deadline && sameBoot(session.deadline->bootId, r)) {
            consider(remainingMs(*session.deadline, r) / 1000);
        }
        if (session.pauseGuard && sameBoot(session.pauseGuard->bootId, r)) {
            consider(remainingMs(*session.pauseGuard, r) / 1000);
        }
        if (session.pairedAnchor && sameBoot(session.pairedAnchor->bootId, r) &&
            session.snapshot.workIntervals) {
            // The intervals are in server time, so they are measured against the server's present.
            // The differences are plain durations, valid here whatever the offset between the two
            // clocks.
            const BlockerDate serverNow = serverTime(*session.pairedAnchor, r);
            for (const auto& interval : *session.snapshot.workIntervals) {
                consider(interval.start - serverNow);
                consider(interval.end - serverNow);
            }
        }
    }
    return best;
}

namespace {

std::vector<std::string> sortedIds(const std::vector<BlockItem>& items) {
    std::vector<std::string> ids;
    ids.reserve(items.size());
    for (const auto& item : items) ids.push_back(item.id);
    // The order and the absence of repeats are what the merge in blockedIds relies on.
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return ids;
}

}  // namespace

const std::vector<std::string>& BlockerCore::listIds() {
    // Built on first use and kept until itemsChanged, which also ends the life of the reference
    // returned here.
    if (!listIds_) listIds_ = sortedIds(state_.list.items);
    return *listIds_;
}

const std::vector<std::string>& BlockerCore::armedIds() {
    if (!armedIds_)
        armedIds_ =
            sortedIds(state_.session ? state_.session->armedItems : std::vector<BlockItem>{});
    return *armedIds_;
}

void BlockerCore::itemsChanged() {
    // Has to follow a change of the list or of the armed items. The two looks go as well:
    // blockedLook_ holds ids taken from the old items, and scheduleLook_ comes from the old
    // windows, which its own reuse test does not compare.
    listIds_.reset();
    armedIds_.reset();
    blockedLook_.reset();
    scheduleLook_.reset();
}

const BlockerCore::ScheduleLook& BlockerCore::scheduleLook(const ClockReading& r) {
    // With no edge ahead the answer holds as long as the windows do; it is
    // still looked at again within the hour.
    constexpr double longestHold = 3600;
    const auto& cached = scheduleLook_;
    // A look is reused inside [from, until) for the same zone and the same stop. The lower bound
    // catches a wall clock that was set back.
    if (cached && cached->from <= r.wall && r.wall < cached->until &&
        cached->timeZone == r.timeZone && cached->stop == state_.windowStop)
        return *cached;
    ScheduleLook look;
    look.from = r.wall;
    look.timeZone = r.timeZone;
    look.stop = state_.windowStop;
    look.stretch = BlockSchedules::stretch(r.wall, state_.list.windows, r.timeZone);
    look.nextEdge =
        BlockSchedules::nextEdge(r.wall, state_.list.windows, state_.windowStop, r.timeZone);
    // No window or stop begins or ends before the next edge, so the answer holds up to it: a look
    // taken at 16:20 with an edge at 17:00 serves for 40 minutes.
    look.until = look.nextEdge ? *look.nextEdge : r.wall + longestHold;
    scheduleLook_ = std::move(look);
    return *scheduleLook_;
}

ItemIdSet BlockerCore::blockedIds(bool sessionBlocking, bool scheduleBlocking,
                                  const ClockReading& r) {
    static const std::vector<std::string> none;
    const auto& armed = sessionBlocking ? armedIds() : none;
    const auto& listed = scheduleBlocking ? listIds() : none;
    // Nothing can be blocked, so the passes are not examined and the last blockedLook_ stays for
    // later use.
    if (armed.empty() && listed.empty()) return {};

    // The live passes' items, sorted: usually none or one.
    auto& passed = passedScratch_;
    passed.clear();
    for (const auto& pass : state_.passes) {
        if (isLive(pass, r)) passed.push_back(pass.itemId);
    }
    // Sorted for the binary search and for the comparison with the last look; two passes for one
    // item become one entry.
    std::sort(passed.begin(), passed.end());
    passed.erase(std::unique(passed.begin(), passed.end()), passed.end());
    // Handing back the stored set, not an equal new one, lets evaluate see through shares that
    // nothing has changed.
    if (blockedLook_ && blockedLook_->sessionBlocking == sessionBlocking &&
        blockedLook_->scheduleBlocking == scheduleBlocking &&
        std::equal(passed.begin(), passed.end(), blockedLook_->passed.begin(),
                   blockedLook_->passed.end()))
        return blockedLook_->blocked;

    // The union of the blocking sources, both sorted, merged in order.
    std::vector<std::string> blocked;
    blocked.reserve(armed.size() + listed.size());
    auto append = [&](const std::string& id) {
        if (!std::binary_search(passed.begin(), passed.end(), std::string_view(id)))
            blocked.push_back(id);
    };
    std::size_t a = 0;
    std::size_t b = 0;
    while (a < armed.size() || b < listed.size()) {
        // A list that is used up yields to the other, which also keeps its index from being read
        // past the end. Armed a, c and listed b, c give a, b, c: the common c is appended once and
        // both indexes move on.
        const int order = a == armed.size()    ? 1
                          : b == listed.size() ? -1
                                               : armed[a].compare(listed[b]);
        if (order < 0) {
            append(armed[a++]);
        } else if (order > 0) {
            append(listed[b++]);
        } else {
            append(armed[a++]);
            ++b;
        }
    }
    blockedLook_ = BlockedLook{sessionBlocking, scheduleBlocking,
                               std::vector<std::string>(passed.begin(), passed.end()),
                               ItemIdSet::fromSorted(std::move(blocked))};
    return blockedLook_->blocked;
}

// The pointers lead into state_ and hold until the list or the session changes. The order matters
// when both hold the same id, because callers take the first match: the list's record while the
// schedule blocks, otherwise the session's.
std::vector<const BlockItem*> BlockerCore::candidates(const BlockerEvaluation& evaluation) const {
    std::vector<const BlockItem*> result;
    auto add = [&](const std::vector<BlockItem>& items) {
        for (const auto& item : items) result.push_back(&item);
    };
    static const std::vector<BlockItem> none;
    const auto& armed = state_.session ? state_.session->armedItems : none;
    if (evaluation.scheduleBlocking) {
        add(state_.list.items);
        add(armed);
    } else {
        add(armed);
        add(state_.list.items);
    }
    return result;
}

// ---- evaluation ----

BlockerEvaluation BlockerCore::evaluate(bool track) {
    // One reading serves the whole evaluation, so every part of the answer describes the same
    // instant.
    const ClockReading r = clock_->read();
    prune(r);
    settleRecovery(r);
    const bool sessionBlocking = sessionBlocks(r);

    const auto& list = state_.list;
    const ScheduleLook& schedule = scheduleLook(r);
    const std::optional<BlockerDate> nextEdge = schedule.nextEdge;
    std::optional<ScheduleStretch> stretch;
    // The cached look knows the windows but not the on switch or the items, so those are applied
    // here.
    if (list.on && !list.items.empty()) stretch = schedule.stretch;
    const bool stopActive = state_.windowStop && state_.windowStop->contains(r.wall);
    const bool scheduleBlocking = stretch.has_value() && !stopActive;

    // With nothing blocking, a pass has nothing to exempt; clearing it keeps an old pass from
    // reaching into the next window or session.
    if (!sessionBlocking && !scheduleBlocking && !awaitingConfirmation_ && !state_.passes.empty()) {
        state_.passes.clear();
        persist();
    }

    BlockerEvaluation evaluation;
    evaluation.sessionBlocking = sessionBlocking;
    evaluation.scheduleBlocking = scheduleBlocking;
    // Stays set during a stop; scheduleBlocking tells whether the stretch takes effect.
    evaluation.scheduleStretch = stretch;
    if (stopActive) evaluation.stoppedUntil = state_.windowStop->until;
    evaluation.blockedItems = blockedIds(sessionBlocking, scheduleBlocking, r);

    // Against the last tracked set: nothing new in the same shared set, and
    // the differences of the last look again while both sets are the same.
    if (!evaluation.blockedItems.shares(lastBlocked_)) {
        if (!changeLook_ || !changeLook_->blocked.shares(evaluation.blockedItems) ||
            !changeLook_->last.shares(lastBlocked_)) {
            const auto difference = [](const ItemIdSet& from, const ItemIdSet& without) {
                if (without.empty()) return from;
                std::vector<std::string> ids;
                std::set_difference(from.begin(), from.end(), without.begin(), without.end(),
                                    std::back_inserter(ids));
                return ItemIdSet::fromSorted(std::move(ids));
            };
            // With a, b tracked last and b, c blocked now, newlyBlocked is c and newlyUnblocked is
            // a.
            changeLook_ = ChangeLook{evaluation.blockedItems, lastBlocked_,
                                     difference(evaluation.blockedItems, lastBlocked_),
                                     difference(lastBlocked_, evaluation.blockedItems)};
        }
        evaluation.newlyBlocked = changeLook_->newlyBlocked;
        evaluation.newlyUnblocked = changeLook_->newlyUnblocked;
        // Only a tracking call moves the baseline. The queries below pass false, so they do not
        // use up a change that the tracking caller has yet to see.
        if (track) lastBlocked_ = evaluation.blockedItems;
    }

    // Comes after the clearing above, so a pass that was just dropped does not shorten the wait.
    evaluation.nextLookIn = nextLookIn(r, nextEdge);
    return evaluation;
}

// ---- the list and read-only queries ----

BlockList BlockerCore::setList(bool on, std::vector<BlockItem> items,
                               std::optional<std::vector<BlockWindow>> windows,
                               std::int64_t expectRev) {
    // A caller who edited revision 4 while the list is already at 5 is turned away before anything
    // changes.
    if (expectRev != state_.list.rev) throw BlockerError(BlockerError::Code::stale);
    // A revision at the top of the range cannot be raised.
    if (expectRev == std::numeric_limits<std::int64_t>::max())
        throw BlockerError(BlockerError::Code::invalid);
    // Built and validated apart from state_, so a list that validate rejects by throwing leaves
    // the old one in force.
    BlockList next;
    next.on = on;
    next.items = std::move(items);
    // Without windows the present ones stay; an empty vector removes them.
    next.windows = windows ? std::move(*windows) : state_.list.windows;
    next.rev = expectRev + 1;
    next.validate();

    state_.list = std::move(next);
    itemsChanged();
    // The new list may end the blocking. Passes are cleared before the save, so both changes are
    // stored together.
    clearPassesIfInactive(clock_->read());
    persist();
    return state_.list;
}

std::optional<SessionSnapshot> BlockerCore::session() const {
    if (!state_.session) return std::nullopt;
    return state_.session->snapshot;
}

bool BlockerCore::sessionArmed() const { return state_.session && state_.session->armed; }

std::optional<std::string> BlockerCore::stoppedBy() const {
    if (!state_.session) return std::nullopt;
    return state_.session->stoppedBy;
}

std::optional<SessionSnapshot> BlockerCore::lifecycleSession() const {
    // A session restored from disk is withheld until a synchronisation has been accepted in this
    // run.
    if (!acceptedSessionSync_ || !state_.session) return std::nullopt;
    const auto phase = state_.session->snapshot.phase;
    if (phase != SessionSnapshot::Phase::work && phase != SessionSnapshot::Phase::paused)
        return std::nullopt;
    return state_.session->snapshot;
}

bool BlockerCore::hasScheduledWindowSet() const {
    // Says that a schedule is set up, not that it blocks at this moment.
    return state_.list.on && !state_.list.items.empty() && !state_.list.windows.empty();
}

std::optional<BlockItem> BlockerCore::item(const std::string& id) {
    const auto evaluation = evaluate(false);
    // Finds an item whether or not it is blocked now.
    for (const BlockItem* candidate : candidates(evaluation)) {
        if (blockertext::sameText(candidate->id, id)) return *candidate;
    }
    return std::nullopt;
}

std::optional<BlockItem> BlockerCore::blockedSiteItem(const std::string& host) {
    auto normalized = Hostnames::normalize(host);
    if (!normalized) return std::nullopt;
    const auto evaluation = evaluate(false);
    for (const BlockItem* candidate : candidates(evaluation)) {
        // An item with a live pass, or whose source does not block now, is missing from this set.
        if (evaluation.blockedItems.count(candidate->id) == 0) continue;
        if (!candidate->id.starts_with(sitePrefix)) continue;
        if (Hostnames::matches(*normalized,
                               std::string_view(candidate->id).substr(sitePrefix.size()))) {
            return *candidate;
        }
    }
    return std::nullopt;
}

bool BlockerCore::isSiteBlocked(const std::string& host) {
    const auto evaluation = evaluate(false);
    std::vector<BlockItem> blocked;
    auto keepBlocked = [&](const std::vector<BlockItem>& items) {
        for (const auto& item : items) {
            // An item in both sources is collected twice, which does not alter a yes-or-no answer.
            if (evaluation.blockedItems.count(item.id) > 0) blocked.push_back(item);
        }
    };
    if (state_.session) keepBlocked(state_.session->armedItems);
    keepBlocked(state_.list.items);
    return Hostnames::blocked(host, blocked, {});
}

bool BlockerCore::sessionBlocksItem(const std::string& id) {
    // A true result implies that a session exists, which makes the access below valid. Passes are
    // not considered: an item with a pass still counts here.
    if (!sessionBlocks(clock_->read())) return false;
    const auto& armed = state_.session->armedItems;
    return std::any_of(armed.begin(), armed.end(),
                       [&](const BlockItem& item) { return blockertext::sameText(item.id, id); });
}

}  // namespace tovren
