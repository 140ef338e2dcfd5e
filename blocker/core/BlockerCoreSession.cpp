// The page's focus session: reports, arming, release and exits.
#include <algorithm>

#include "blocker/core/BlockerCore.h"
#include "blocker/core/BlockerError.h"
#include "blocker/core/BlockerText.h"
#include "blocker/core/BootLimits.h"
#include "support/Crypto.h"
#include "support/Log.h"

namespace tovren {

using namespace bootlimits;

namespace {

// Added to the wall clock when a session ends, so its tombstone is dated one day ahead.
constexpr double tombstoneSeconds = 86400;
constexpr double staleStartSeconds = 86400;
constexpr double pauseCapSeconds = 1800;
constexpr double armTokenSeconds = 2;
// A continuing work stretch moves its deadline only when the page's end is
// this much earlier.
constexpr double deadlineSlackSeconds = 5;

}  // namespace

// Checks run from the cheapest refusal to the real change: ended sessions, a different session, an
// old start, then the revision. A report that passes is merged into a copy of the stored session,
// which replaces it only at the end.
SyncResult BlockerCore::sync(const SessionSnapshot& snapshot) {
    using Phase = SessionSnapshot::Phase;
    snapshot.validate();

    const ClockReading r = clock_->read();
    prune(r);
    // Done before the report is looked at, so a work report that arrives after the deadline finds
    // the session off and is offered no token, unless the reboot case below revives it.
    if (state_.session && state_.session->deadline && hasExpired(*state_.session->deadline, r)) {
        state_.session->permanentlyOff = true;
    }

    // A late report of a session that has already ended must not bring it back.
    for (const auto& tombstone : state_.tombstones) {
        if (blockertext::sameText(tombstone.sessionId, snapshot.sessionId))
            return SyncResult::ignored();
    }
    if (state_.session &&
        !blockertext::sameText(state_.session->snapshot.sessionId, snapshot.sessionId)) {
        throw BlockerError(BlockerError::Code::otherSession);
    }
    // Applies only while no session is stored; a stored session may go on reporting more than a
    // day after its start.
    if (!state_.session && snapshot.startAt < r.wall - staleStartSeconds)
        return SyncResult::ignored();
    if (state_.session) {
        const auto& stored = state_.session->snapshot;
        // With revision 7 stored, 6 is ignored as late, an identical 7 only confirms the session,
        // a different 7 throws stale, and 8 goes on to be merged.
        if (snapshot.rev < stored.rev) return SyncResult::ignored();
        if (snapshot.rev == stored.rev) {
            if (!(snapshot == stored)) throw BlockerError(BlockerError::Code::stale);
            confirmSession(r);
            return SyncResult::accepted();
        }
    }

    if (snapshot.phase == Phase::ended) {
        // A restored session the page ends (it ran out meanwhile, or the
        // last run quit during it) waits no longer: the log says so, as it
        // does when the page confirms it.
        settleRecovery(r);
        if (awaitingConfirmation_) {
            logLine("blocker: the page ended the focus session restored from the last run " +
                    sincePageLoad(r));
        }
        state_.session.reset();
        itemsChanged();
        awaitingConfirmation_ = false;
        recoveryExpired_ = false;
        confirmedSession_ = false;
        acceptedSessionSync_ = false;
        recoveryDeadline_.reset();
        pageLoadedAt_.reset();
        // Written even if no session was stored, so a work report that arrives after the end is
        // still ignored.
        state_.tombstones.push_back(Tombstone{snapshot.sessionId, r.wall + tombstoneSeconds});
        armToken_.reset();
        clearPassesIfInactive(r);
        persist();
        return SyncResult::accepted();
    }

    std::optional<Phase> previousPhase;
    if (state_.session) previousPhase = state_.session->snapshot.phase;
    // The copy carries over what the page does not send, such as the armed items, the deadline and
    // whether a token was offered.
    StoredSession session = state_.session ? *state_.session : StoredSession{};
    session.snapshot = snapshot;
    const bool solo = snapshot.mode == SessionSnapshot::Mode::solo;
    // A paired session's endsAt is compared with the wall clock plus this offset. With 2000 ms, a
    // wall time of 1000 and endsAt 2500, 1498 seconds remain.
    const double offsetSeconds = snapshot.serverOffsetMs.value_or(0) / 1000;
    std::optional<std::string> offeredToken;

    // Revival after a reboot switched the session off.
    if (snapshot.phase == Phase::work && needsFreshStretchAfterReboot_ &&
        previousPhase != Phase::work) {
        // Needs a fresh entry into work: a report that merely continues work does not revive the
        // session. The old deadline and anchor go, so setDeadline below makes new ones.
        session.permanentlyOff = false;
        session.deadline.reset();
        session.pairedAnchor.reset();
        needsFreshStretchAfterReboot_ = false;
    }
    // Comes after the revival, so a released session stays off even when a reboot would have let
    // it start again.
    const auto& released = state_.releasedSessionIDs;
    if (std::any_of(released.begin(), released.end(), [&](const std::string& id) {
            return blockertext::sameText(id, snapshot.sessionId);
        })) {
        session.permanentlyOff = true;
        session.stoppedBy = "released";
    }

    // A solo session gets a new deadline on every entry into work. A paired one keeps its first
    // deadline and anchor through breaks and pauses.
    auto setDeadline = [&] {
        if (solo) {
            session.deadline = limitFor(snapshot.remainingSec, r);
        } else if (!session.deadline) {
            session.deadline = limitFor(snapshot.endsAt - (r.wall + offsetSeconds), r);
        }
        if (!solo && !session.pairedAnchor) {
            session.pairedAnchor =
                PairedAnchor{r.wall + offsetSeconds, r.bootId, r.monotonic * 1000};
        }
    };

    switch (snapshot.phase) {
        case Phase::work:
            session.hasWorked = true;
            // The token is offered once in a session's life, because armOffered is stored with it.
            // Later work reports carry none, even if the first token ran out unused.
            if (!session.armOffered && !session.permanentlyOff) {
                session.armOffered = true;
                armToken_ = ArmToken{makeUuid(), r.monotonic + armTokenSeconds};
                offeredToken = armToken_->value;
            }
            session.pauseGuard.reset();
            if (previousPhase == Phase::work) {
                // Only ever earlier: the page may not stretch a running deadline.
                if (session.deadline && sameBoot(session.deadline->bootId, r)) {
                    const double currentEnd =
                        r.monotonic + remainingMs(*session.deadline, r) / 1000;
                    const double remaining =
                        solo ? snapshot.remainingSec : snapshot.endsAt - (r.wall + offsetSeconds);
                    // With 1000 seconds left on the stored deadline, a report of 996 changes
                    // nothing, while 990 moves the end forward to match.
                    if (r.monotonic + remaining < currentEnd - deadlineSlackSeconds) {
                        session.deadline = limitFor(remaining, r);
                    }
                }
            } else {
                setDeadline();
            }
            break;
        case Phase::settle:
        case Phase::breakPhase:
            // Solo time stops outside work, so its deadline is dropped until work resumes; a
            // paired deadline keeps running.
            if (solo) session.deadline.reset();
            session.pauseGuard.reset();
            break;
        case Phase::paused:
            if (solo) session.deadline.reset();
            if (previousPhase != Phase::paused) {
                // Time already spent paused counts: a pause begun 300 seconds ago gets 1500 more.
                // A pausedAt ahead of the clock counts as zero. Repeated paused reports keep the
                // first guard, so they cannot lengthen the pause.
                const double pausedFor = std::max(0.0, r.wall - *snapshot.pausedAt);
                session.pauseGuard = limitFor(pauseCapSeconds - pausedFor, r);
            }
            // Covers a paired session first heard of while it is paused.
            if (!solo && !session.deadline) setDeadline();
            break;
        case Phase::ended:
            break;
    }

    state_.session = std::move(session);
    itemsChanged();
    confirmSession(r);
    clearPassesIfInactive(r);
    persist();
    return SyncResult::accepted(std::move(offeredToken));
}

void BlockerCore::arm(const std::string& sessionId, const std::string& token) {
    const ClockReading r = clock_->read();
    // The token is the page session's secret: compared in constant time.
    const bool tokenMatches = armToken_ && constantTimeEqual(armToken_->value, token);
    // The match is tested first, since armToken_ may be empty and its time is read next. A refused
    // attempt leaves the token in place.
    const bool allowed = tokenMatches && r.monotonic < armToken_->until && state_.session &&
                         blockertext::sameText(state_.session->snapshot.sessionId, sessionId) &&
                         state_.session->snapshot.phase == SessionSnapshot::Phase::work &&
                         !state_.session->permanentlyOff;
    if (!allowed) throw BlockerError(BlockerError::Code::missingToken);

    state_.session->armed = true;
    // The session takes its own copy of the list as it stands now, so the ids kept for armed items
    // must be dropped.
    state_.session->armedItems = state_.list.items;
    itemsChanged();
    armToken_.reset();
    clearPassesIfInactive(clock_->read());
    persist();
}

void BlockerCore::release(const std::string& sessionId) {
    auto& released = state_.releasedSessionIDs;
    // Remembered even when no such session is stored: sync then switches it off when its first
    // report arrives.
    if (std::none_of(released.begin(), released.end(),
                     [&](const std::string& id) { return blockertext::sameText(id, sessionId); })) {
        released.push_back(sessionId);
    }
    if (state_.session && blockertext::sameText(state_.session->snapshot.sessionId, sessionId)) {
        state_.session->permanentlyOff = true;
        state_.session->stoppedBy = "released";
    }
    armToken_.reset();
    persist();
}

void BlockerCore::setPendingExit(std::optional<PendingExit> exit) {
    state_.pendingExit = std::move(exit);
    persist();
}

void BlockerCore::prepareExit(BlockerDate at) {
    auto running = lifecycleSession();
    if (!running) return;
    // The session is switched off and the exit noted in the same save, so the stored state never
    // holds one without the other.
    state_.pendingExit = PendingExit{running->sessionId, at};
    state_.session->permanentlyOff = true;
    state_.passes.clear();
    persist();
}

void BlockerCore::markWake() {
    if (state_.session && state_.session->snapshot.mode == SessionSnapshot::Mode::paired) {
        // A paired session must be confirmed again after a wake, which the next accepted report
        // does through sync; a solo session keeps its confirmation.
        confirmedSession_ = false;
    }
}

}  // namespace tovren
