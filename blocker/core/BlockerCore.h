#pragma once
// The blocking engine: keeps the block list and the mirror of the page's
// focus session, grants passes and rests, and decides at every look what is
// blocked and when to look again. It has no threads or timers: time comes
// from its clock, storage from its store. Main thread only.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "blocker/core/ActivationTracker.h"
#include "blocker/core/BlockerClock.h"
#include "blocker/core/BlockerCodec.h"
#include "blocker/core/BlockerDataStore.h"
#include "blocker/core/BlockerEvaluation.h"
#include "blocker/core/StoredBlocker.h"
#include "blocker/core/SyncResult.h"

namespace tovren {

class BlockerCore final {
public:
    // Loads the stored state; never fails (an unusable store gives the empty
    // state).
    BlockerCore(std::shared_ptr<BlockerClock> clock, std::shared_ptr<BlockerDataStore> store);

    // ---- state and evaluation ----

    // `track` makes this answer the reference for the next newlyBlocked and
    // newlyUnblocked.
    BlockerEvaluation evaluate(bool track);

    const BlockList& list() const { return state_.list; }
    // Replaces the list; throws BlockerError(stale) when expectRev is not the
    // stored revision, or the list's validation error. Absent windows keep the
    // stored ones.
    BlockList setList(bool on, std::vector<BlockItem> items,
                      std::optional<std::vector<BlockWindow>> windows, std::int64_t expectRev);

    std::optional<SessionSnapshot> session() const;
    bool sessionArmed() const;
    std::optional<std::string> stoppedBy() const;
    const std::optional<PendingExit>& pendingExit() const { return state_.pendingExit; }
    const std::optional<WindowStop>& windowStop() const { return state_.windowStop; }
    ClockReading clockReading() { return clock_->read(); }
    // The stored session when a report was accepted in this run and it is in
    // work or paused.
    std::optional<SessionSnapshot> lifecycleSession() const;
    bool hasScheduledWindowSet() const;
    // Why changes are not being saved (an unreadable stored state that may
    // not be replaced unseen, a failed write), or nullopt while they are.
    // Changes stay in memory and every later change tries again.
    const std::optional<std::string>& saveProblem() const { return saveProblem_; }

    std::optional<BlockItem> item(const std::string& id);
    std::optional<BlockItem> blockedSiteItem(const std::string& host);
    bool isSiteBlocked(const std::string& host);
    bool sessionBlocksItem(const std::string& id);

    // ---- the page's session ----

    // Throws BlockerError invalid, otherSession or stale.
    SyncResult sync(const SessionSnapshot& snapshot);
    // Throws BlockerError(missingToken) unless the token offered for this
    // session is given within its 2 seconds while the session works.
    void arm(const std::string& sessionId, const std::string& token);
    void release(const std::string& sessionId);
    void setPendingExit(std::optional<PendingExit> exit);
    void prepareExit(BlockerDate at);
    void markWake();
    // The application's own page has loaded. A session restored from the
    // stored state waits for the page to confirm it: until 10 s after the
    // page's last load, and at most a minute from start-up while the page
    // has not loaded. Past that it never blocks in this run, and the log
    // says why; so it does when the page confirms it or ends it.
    void pageLoaded();
    // Seconds until a restored session stops waiting for the page; none
    // while no session waits.
    std::optional<double> recoveryDecisionIn();

    // ---- passes, activations, stopping ----

    void beginPassWait(const std::string& itemId);
    bool passReady(const std::string& itemId);
    std::int64_t passWaitRemaining(const std::string& itemId);
    // Throws BlockerError(invalid) before the wait is over or when the item
    // is not blocked.
    void grantPass(const std::string& itemId);
    void grantRepeatedActivationRest(const std::string& itemId);
    std::set<std::string> passedItemIDs();
    AppActivationDecision appActivation(const std::string& bundleID,
                                        const std::optional<std::string>& frontmostBundleID,
                                        ActivationTracker& tracker);
    // "Stop blocking": switches a blocking session off and stops the current
    // schedule stretch.
    void stopActiveTriggers();

    static constexpr double passSeconds = 300;
    static constexpr double passWaitSeconds = 10;
    static constexpr double recoveryAfterLoadSeconds = 10;
    static constexpr double recoveryLoadLimitSeconds = 60;

private:
    struct ArmToken {
        std::string value;
        double until = 0;
    };

    void prune(const ClockReading& r);
    bool sessionBlocks(const ClockReading& r);
    bool scheduleBlocks(const ClockReading& r) const;
    void clearPassesIfInactive(const ClockReading& r);
    void confirmSession(const ClockReading& r);
    // Drops a restored session whose page did not speak in time.
    void settleRecovery(const ClockReading& r);
    // When the page spoke of a restored session: "9.5 s after it loaded",
    // or "while it was loading".
    std::string sincePageLoad(const ClockReading& r) const;
    void persist();
    // Writes the encoded state, after any backups it needs first; the reason
    // when nothing was written.
    std::optional<std::string> writeState(const std::string& encoded);
    std::set<std::string> passedItemIDs(const ClockReading& r) const;
    double nextLookIn(const ClockReading& r, std::optional<BlockerDate> nextEdge) const;
    void grant(const std::string& itemId, const char* kind, const ClockReading& r);
    // The sorted, unique ids of the list's items and of the armed items,
    // kept between looks: evaluation merges them instead of sorting hundreds
    // of ids every time. itemsChanged() drops them, the blocked set made from
    // them and the schedule's answer after the list or the armed items
    // change.
    const std::vector<std::string>& listIds();
    const std::vector<std::string>& armedIds();
    void itemsChanged();
    // The items blocked with these triggers, passes taken off: the set of the
    // last look again while nothing it was made from changed.
    ItemIdSet blockedIds(bool sessionBlocking, bool scheduleBlocking, const ClockReading& r);
    // The schedule's stretch at r and its next edge. Both hold from one edge
    // to the next, so they are worked out (in the zone's calendar) only when
    // the clock passes the edge or goes back, or the zone, the windows or
    // the stop change.
    struct ScheduleLook {
        BlockerDate from = 0;
        BlockerDate until = 0;
        std::string timeZone;
        std::optional<WindowStop> stop;
        std::optional<ScheduleStretch> stretch;
        std::optional<BlockerDate> nextEdge;
    };
    const ScheduleLook& scheduleLook(const ClockReading& r);
    // Candidate items in lookup order for an evaluation.
    std::vector<const BlockItem*> candidates(const BlockerEvaluation& evaluation) const;

    std::shared_ptr<BlockerClock> clock_;
    std::shared_ptr<BlockerDataStore> store_;
    StoredBlocker state_;
    std::optional<std::string> pendingMigration_;
    // A stored document that must be copied aside before the next save.
    std::optional<BlockerCodec::PendingBackup> pendingBackup_;
    // The store could not read its document at start-up: nothing is saved
    // until it can be read (and copied aside) or is gone.
    bool storeUnreadable_ = false;
    // Why the last change could not be saved; empty once a save succeeds.
    std::optional<std::string> saveProblem_;

    bool confirmedSession_ = false;
    bool acceptedSessionSync_ = false;
    bool awaitingConfirmation_ = false;
    std::optional<double> recoveryDeadline_;
    bool recoveryExpired_ = false;
    // When the page last loaded while a restored session waited.
    std::optional<double> pageLoadedAt_;
    std::optional<ArmToken> armToken_;
    bool needsFreshStretchAfterReboot_ = false;
    std::map<std::string, double> waitStarted_;
    ItemIdSet lastBlocked_;
    std::optional<std::vector<std::string>> listIds_;
    std::optional<std::vector<std::string>> armedIds_;
    struct BlockedLook {
        bool sessionBlocking = false;
        bool scheduleBlocking = false;
        std::vector<std::string> passed;  // sorted
        ItemIdSet blocked;
    };
    std::optional<BlockedLook> blockedLook_;
    struct ChangeLook {
        ItemIdSet blocked;
        ItemIdSet last;
        ItemIdSet newlyBlocked;
        ItemIdSet newlyUnblocked;
    };
    std::optional<ChangeLook> changeLook_;
    std::vector<std::string_view> passedScratch_;
    std::optional<ScheduleLook> scheduleLook_;
};

}  // namespace tovren
