// Start-up, evaluation, queries and persistence of the engine.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "blocker/core/BlockerError.h"
#include "EngineTest.h"
#include "support/Log.h"

namespace tovren {
namespace {

using blockertest::dateOf;
using blockertest::EngineTest;
using Ids = std::set<std::string>;

// An engine without a document gives the default evaluation, with 60 s to the next look, and
// writes nothing just for being asked.
TEST_F(EngineTest, EmptyEngine) {
    auto evaluation = core->evaluate(true);
    EXPECT_EQ(evaluation, BlockerEvaluation{});
    EXPECT_EQ(evaluation.nextLookIn, 60);
    EXPECT_EQ(core->list(), BlockList{});
    EXPECT_FALSE(core->session());
    EXPECT_EQ(store->saves, 0);
}

// Switching the list off silences the session as well, although it stays armed. The schedule is
// still read for its next edge.
TEST_F(EngineTest, ListOffBlocksNothingButItsEdgesStillCount) {
    clock->now.wall = dateOf("2024-01-01T10:14:30Z");
    startArmedSession();
    ASSERT_TRUE(core->evaluate(false).sessionBlocking);
    // The window opens at 615 minutes, 10:15:00, and the clock reads 10:14:30, so the next look
    // comes in 30 s rather than 60.
    setList(false, {site, app}, std::vector<BlockWindow>{daily(615, 630)});
    auto evaluation = core->evaluate(false);
    EXPECT_FALSE(evaluation.sessionBlocking);
    EXPECT_FALSE(evaluation.scheduleBlocking);
    EXPECT_TRUE(evaluation.blockedItems.empty());
    EXPECT_EQ(evaluation.nextLookIn, 30);
}

TEST_F(EngineTest, ScheduleBlocksOnlyAListThatIsOnWithItems) {
    // A window without items has nothing to block, so the list counts as having no schedule at all
    // and no stretch is reported.
    setList(true, {}, std::vector<BlockWindow>{daily(540, 720)});
    auto withoutItems = core->evaluate(false);
    EXPECT_FALSE(withoutItems.scheduleBlocking);
    EXPECT_FALSE(withoutItems.scheduleStretch);
    EXPECT_FALSE(core->hasScheduledWindowSet());

    // No windows are given here, so the ones set above are kept and begin to block with the items.
    setList(true, {site, app});
    auto blocking = core->evaluate(true);
    EXPECT_TRUE(blocking.scheduleBlocking);
    EXPECT_EQ(blocking.scheduleStretch, (ScheduleStretch{dateOf("2024-01-01T09:00:00Z"),
                                                         dateOf("2024-01-01T12:00:00Z"), false}));
    EXPECT_EQ(blocking.blockedItems, (Ids{site.id, app.id}));
    // The evaluation before this one had nothing blocked, so each blocked item is also newly
    // blocked.
    EXPECT_EQ(blocking.newlyBlocked, blocking.blockedItems);
    EXPECT_TRUE(blocking.shouldCheckFrontmost());
    EXPECT_TRUE(core->hasScheduledWindowSet());

    // From 10:00 to 12:00 exactly. The end of a window is exclusive, so the schedule has already
    // let go at that instant.
    clock->advance(2 * 3600);
    auto after = core->evaluate(true);
    EXPECT_FALSE(after.scheduleBlocking);
    EXPECT_EQ(after.newlyUnblocked, (Ids{site.id, app.id}));
}

// The argument of evaluate says whether the result becomes the reference for the next comparison.
// With false the same items are reported as new each time; with true they are reported once more
// and then no longer.
TEST_F(EngineTest, TrackingMovesTheReference) {
    setList(true, {site}, std::vector<BlockWindow>{daily(540, 720)});
    EXPECT_EQ(core->evaluate(false).newlyBlocked, Ids{site.id});
    EXPECT_EQ(core->evaluate(false).newlyBlocked, Ids{site.id});
    EXPECT_EQ(core->evaluate(true).newlyBlocked, Ids{site.id});
    EXPECT_TRUE(core->evaluate(false).newlyBlocked.empty());
}

TEST_F(EngineTest, SetListChecksRevisionAndKeepsWindows) {
    auto first = setList(true, {site}, std::vector<BlockWindow>{daily(540, 720)});
    EXPECT_EQ(first.rev, 1);
    try {
        // The last argument is the revision the caller has seen. The list is at 1, so 0 means an
        // edit based on an old list, and it is refused so that it cannot overwrite the newer one.
        core->setList(true, {}, std::nullopt, 0);
        FAIL() << "stale revision accepted";
    } catch (const BlockerError& error) {
        EXPECT_EQ(error.code(), BlockerError::Code::stale);
    }
    // The revision is right here, so it is the item that is refused. A refused call leaves items,
    // windows and revision as they were.
    EXPECT_THROW(core->setList(true, {{"bad", "x"}}, std::nullopt, 1), BlockerError);
    EXPECT_EQ(core->list(), first);

    // Passing nullopt keeps the stored windows, while items and the on switch are replaced. Each
    // accepted change adds one to the revision.
    auto second = core->setList(false, {app}, std::nullopt, 1);
    EXPECT_EQ(second.rev, 2);
    EXPECT_EQ(second.windows, first.windows);
    EXPECT_EQ(written().list, second);
}

// After a restart the stored session can be read but does not block until the page sends it again,
// since it may have ended while the program was not running.
TEST_F(EngineTest, RestoredSessionBlocksOnlyAfterConfirmation) {
    startArmedSession();
    ASSERT_TRUE(core->evaluate(false).sessionBlocking);
    const auto stored = *core->session();

    restart();
    EXPECT_FALSE(core->evaluate(false).sessionBlocking);
    EXPECT_FALSE(core->lifecycleSession());
    // session() gives what is stored, lifecycleSession() just what the page has confirmed in this
    // run.
    EXPECT_EQ(core->session(), stored);

    // Nine seconds is within the time a restored session waits for the page.
    clock->advance(9);
    EXPECT_EQ(core->sync(stored), SyncResult::accepted());
    EXPECT_TRUE(core->evaluate(false).sessionBlocking);
    EXPECT_EQ(core->lifecycleSession(), stored);
}

// A restored session waits for the page: 10 s from its last load, and a
// minute from start-up while it has not loaded. The log says either way.
class RecoveryTest : public EngineTest {
protected:
    // Lines received by the log sink since SetUp finished. The tests check their wording, so a
    // changed message has to be changed here too.
    std::vector<std::string> lines;
    // The session as it was before the restart. Sending it back unchanged is how the tests play a
    // page that confirms.
    SessionSnapshot stored;

    // Arms a session, keeps a copy and restarts the engine, so that each test begins at start-up
    // with a session waiting. The lines are cleared last, or messages from the set-up could
    // satisfy a later check.
    void SetUp() override {
        setLogSink([this](std::string_view line) { lines.emplace_back(line); });
        startArmedSession();
        stored = *core->session();
        restart();
        lines.clear();
    }
    // The sink holds a pointer to this fixture, so it has to be taken out before the fixture is
    // gone.
    void TearDown() override { setLogSink(nullptr); }
    // True when one of the collected lines contains the words. Matching a part is enough where the
    // rest of a line does not matter.
    bool logged(std::string_view words) const {
        for (const auto& line : lines) {
            if (line.find(words) != std::string::npos) return true;
        }
        return false;
    }
};

TEST_F(RecoveryTest, ASlowPageStillConfirmsWithinTenSecondsOfItsLoad) {
    // Until the page loads, the wait is the minute from start-up.
    EXPECT_EQ(core->recoveryDecisionIn(), 60);
    clock->advance(40);  // a busy machine: the page loads late
    EXPECT_FALSE(core->evaluate(false).sessionBlocking);
    core->pageLoaded();
    // Of the minute 20 s were left after the 40 s. The load replaces them with ten seconds of its
    // own.
    EXPECT_EQ(core->recoveryDecisionIn(), 10);
    EXPECT_TRUE(logged("the page loaded"));
    // 49.5 s after start-up but 9.5 s after the load, which is the time that counts and that the
    // log gives.
    clock->advance(9.5);
    EXPECT_EQ(core->sync(stored), SyncResult::accepted());
    EXPECT_TRUE(core->evaluate(false).sessionBlocking);
    EXPECT_TRUE(logged("the page confirmed the focus session restored from the last run 9.5 s "
                       "after it loaded"))
        << ::testing::PrintToString(lines);
    // Once the outcome is known there is no decision to wait for, so no time is given.
    EXPECT_EQ(core->recoveryDecisionIn(), std::nullopt);
}

TEST_F(RecoveryTest, APageThatConfirmsBeforeItsLoadEndsConfirms) {
    // A confirmation can come before the load is reported. It counts while the minute runs, here
    // with one second left.
    clock->advance(59);
    EXPECT_EQ(core->sync(stored), SyncResult::accepted());
    EXPECT_TRUE(core->evaluate(false).sessionBlocking);
    // There is no load to measure from, so the log says this instead of giving seconds.
    EXPECT_TRUE(logged("while it was loading"));
    core->pageLoaded();  // a later load changes nothing
    EXPECT_TRUE(core->evaluate(false).sessionBlocking);
}

TEST_F(RecoveryTest, LateConfirmationNeverBlocksThisRun) {
    clock->advance(2);
    core->pageLoaded();
    // Exactly ten seconds after the load is already too late, though just 12 s of the minute have
    // gone.
    clock->advance(10);
    // The late report is still accepted, because it is a valid snapshot. It merely no longer makes
    // the session block.
    EXPECT_EQ(core->sync(stored), SyncResult::accepted());
    EXPECT_FALSE(core->evaluate(false).sessionBlocking);
    EXPECT_TRUE(logged("the page loaded but did not confirm it within 10 s"));
    auto next = stored;
    // A newer revision with less time left is taken in too, and cannot undo the decision either.
    next.rev = 2;
    next.remainingSec = 1400;
    EXPECT_EQ(core->sync(next).kind, SyncResult::Kind::accepted);
    EXPECT_FALSE(core->evaluate(false).sessionBlocking);
    // The session goes on as the page's session, so lifecycleSession reports it even though it
    // blocks nothing in this run.
    EXPECT_TRUE(core->lifecycleSession());
}

// The page ends the restored session (it ran out meanwhile, or the last run
// quit during it) instead of confirming it: that is the outcome the log
// tells, and nothing waits any more.
TEST_F(RecoveryTest, APageThatEndsTheRestoredSessionSaysSo) {
    // Load at 2 s and end at 3.5 s: the log gives the 1.5 s between them. The whole line is
    // compared as the last one written.
    clock->advance(2);
    core->pageLoaded();
    clock->advance(1.5);
    EXPECT_EQ(core->sync(snapshot(Phase::ended, 2)), SyncResult::accepted());
    EXPECT_EQ(lines.back(),
              "[tovren] blocker: the page ended the focus session restored from the last run 1.5 "
              "s after it loaded")
        << ::testing::PrintToString(lines);
    EXPECT_EQ(core->recoveryDecisionIn(), std::nullopt);
    EXPECT_FALSE(core->session());
    // Both limits have now passed. As the wait was already settled, no second line may say that
    // the session was dropped.
    clock->advance(60);
    EXPECT_FALSE(core->evaluate(false).sessionBlocking);
    EXPECT_FALSE(logged("no longer blocks")) << ::testing::PrintToString(lines);
}

TEST_F(RecoveryTest, APageThatEndsItBeforeItsLoadEndsSaysSo) {
    // No load is reported before the end arrives, so the line has the wording without seconds.
    clock->advance(3);
    EXPECT_EQ(core->sync(snapshot(Phase::ended, 2)), SyncResult::accepted());
    EXPECT_EQ(lines.back(),
              "[tovren] blocker: the page ended the focus session restored from the last run "
              "while it was loading")
        << ::testing::PrintToString(lines);
}

// Told at the moment it happens, not when the page speaks at last.
TEST_F(RecoveryTest, APageThatNeverLoadsDropsTheSessionAfterAMinute) {
    // A tenth of a second before the minute is up the session is still waiting. It does not block,
    // and nothing is logged yet.
    clock->advance(59.9);
    EXPECT_FALSE(core->evaluate(false).sessionBlocking);
    EXPECT_FALSE(logged("no longer blocks"));
    clock->advance(0.1);
    // The time left has reached 0, but it is the next evaluation that makes the decision and logs
    // it. After that the answer is nullopt, so a caller using it as a timer has to evaluate when
    // it runs out.
    EXPECT_EQ(core->recoveryDecisionIn(), 0);
    EXPECT_FALSE(core->evaluate(false).sessionBlocking);
    EXPECT_TRUE(logged("the page did not load within a minute of start-up"));
    EXPECT_EQ(core->recoveryDecisionIn(), std::nullopt);
    // A load and a confirmation after the decision do not bring the blocking back.
    core->pageLoaded();
    EXPECT_EQ(core->sync(stored), SyncResult::accepted());
    EXPECT_FALSE(core->evaluate(false).sessionBlocking);
}

// The deadline and the rest are tied to the boot they were made in. After another boot nobody can
// tell how much time they have left, so the rest is dropped and the session switched off.
TEST_F(EngineTest, RebootSwitchesTheSessionOffUntilItWorksAgain) {
    startArmedSession();
    core->grantRepeatedActivationRest(app.id);
    ASSERT_EQ(written().passes.size(), 1u);

    // The restart has to follow the reboot, so that the new engine reads a document written under
    // the old boot id.
    clock->reboot(120);
    restart();
    EXPECT_TRUE(core->passedItemIDs().empty());
    // The session still counts as armed, which is why it can block again later without a new
    // token.
    EXPECT_TRUE(core->sessionArmed());

    auto work = snapshot(Phase::work, 2);
    EXPECT_EQ(core->sync(work), SyncResult::accepted());
    EXPECT_FALSE(core->evaluate(false).sessionBlocking);  // still off: it was in work before
    EXPECT_TRUE(written().session->permanentlyOff);
    EXPECT_TRUE(written().passes.empty());

    // Leaving work for a break and coming back starts a new stretch of work, with a deadline
    // measured on the new boot.
    EXPECT_EQ(core->sync(snapshot(Phase::breakPhase, 3)), SyncResult::accepted());
    EXPECT_EQ(core->sync(snapshot(Phase::work, 4)), SyncResult::accepted());
    auto evaluation = core->evaluate(false);
    EXPECT_TRUE(evaluation.sessionBlocking);
    EXPECT_EQ(written().session->deadline->bootId, "boot-b");
}

// A solo session that runs out is the normal end, so stoppedBy stays empty, unlike after a release
// or a pause that lasted too long.
TEST_F(EngineTest, DeadlineExpiryStopsWithoutAReason) {
    startArmedSession();
    // The session was armed with 1500 s left: at 1499 it blocks, at 1500 it has stopped.
    clock->advance(1499);
    EXPECT_TRUE(core->evaluate(false).sessionBlocking);
    clock->advance(1);
    const int saves = store->saves;
    EXPECT_FALSE(core->evaluate(false).sessionBlocking);
    EXPECT_EQ(core->stoppedBy(), std::nullopt);
    // An evaluation can write. The one that notices the expiry saves it once, so that a restart
    // does not take the session up again.
    EXPECT_EQ(store->saves, saves + 1);
    EXPECT_TRUE(written().session->permanentlyOff);
}

TEST_F(EngineTest, PassesAreDroppedOnceWhenNothingBlocks) {
    clock->now.wall = dateOf("2024-01-01T10:13:00Z");
    // The window runs from 10:00 to 10:15 and the clock reads 10:13, so the five-minute rest would
    // last until 10:18.
    setList(true, {site, app}, std::vector<BlockWindow>{daily(600, 615)});
    core->grantRepeatedActivationRest(app.id);
    EXPECT_EQ(core->evaluate(false).blockedItems, Ids{site.id});

    clock->advance(120);  // the window ends, the rest still runs
    const int saves = store->saves;
    auto evaluation = core->evaluate(false);
    EXPECT_FALSE(evaluation.scheduleBlocking);
    // When nothing blocks any more the rest is removed and saved at once, not at its own end. The
    // second evaluation finds nothing to remove and does not save.
    EXPECT_EQ(store->saves, saves + 1);
    EXPECT_TRUE(written().passes.empty());
    core->evaluate(false);
    EXPECT_EQ(store->saves, saves + 1);
}

TEST_F(EngineTest, PassesShowInTheBlockedSetsAndTheNextLook) {
    setList(true, {site, app}, std::vector<BlockWindow>{daily(540, 720)});
    // Tracking with both items blocked gives the reference against which the rest shows up as
    // newly unblocked.
    core->evaluate(true);
    core->grantRepeatedActivationRest(site.id);
    auto evaluation = core->evaluate(false);
    EXPECT_EQ(evaluation.blockedItems, Ids{app.id});
    EXPECT_EQ(evaluation.newlyUnblocked, Ids{site.id});
    // The rest ends in 300 s, but the engine looks again after 60 s at the latest.
    EXPECT_EQ(evaluation.nextLookIn, 60);

    // 300 less 295.5 leaves 4.5 s, which is now sooner than the usual minute.
    clock->advance(295.5);
    EXPECT_EQ(core->evaluate(false).nextLookIn, 4.5);
}

TEST_F(EngineTest, PauseBlocksUntilItsGuardRunsOut) {
    startArmedSession();
    EXPECT_EQ(core->sync(snapshot(Phase::paused, 2)), SyncResult::accepted());
    EXPECT_TRUE(core->evaluate(false).sessionBlocking);
    // One second short of the 1800 s a pause may last. The session still blocks, and the next look
    // falls on the moment the guard runs out.
    clock->advance(1799);
    auto late = core->evaluate(false);
    EXPECT_TRUE(late.sessionBlocking);
    EXPECT_EQ(late.nextLookIn, 1);
    clock->advance(1);
    EXPECT_FALSE(core->evaluate(false).sessionBlocking);
    EXPECT_EQ(core->stoppedBy(), "pause-cap");
    // Reaching the cap stops the blocking, but the session stays stored and can still be updated,
    // as the next step does.
    EXPECT_TRUE(core->session());

    // Settle and break never block.
    EXPECT_EQ(core->sync(snapshot(Phase::breakPhase, 3)), SyncResult::accepted());
    EXPECT_FALSE(core->evaluate(false).sessionBlocking);
}

// A paired session has a plan of work intervals in server time. Between two of them it does not
// block, even though its phase is still work.
TEST_F(EngineTest, PairedSessionBlocksInsideWorkIntervalsOfServerTime) {
    setList(true, {site, app});
    auto work = snapshot(Phase::work, 1, Mode::paired);
    work.serverOffsetMs = 30000;  // the server runs 30 s ahead
    // With a start at 09:59 the intervals are 09:59-10:09 and 10:14-10:29, leaving a gap of five
    // minutes.
    work.workIntervals = std::vector<WorkInterval>{{sessionStart, sessionStart + 600},
                                                   {sessionStart + 900, sessionStart + 1800}};
    armSession(work);
    // Server time now: 10:00:30, inside the first interval (09:59-10:09).
    EXPECT_TRUE(core->evaluate(false).sessionBlocking);

    // 780 s are 13 minutes, added to the server's 10:00:30.
    clock->advance(780);  // server 10:13:30, between the intervals
    auto between = core->evaluate(false);
    EXPECT_FALSE(between.sessionBlocking);
    EXPECT_EQ(between.nextLookIn, 30);  // the second interval starts at 10:14:00
    // The start of an interval is inclusive: the session blocks at 10:14:00 exactly, with no new
    // report from the page.
    clock->advance(30);
    EXPECT_TRUE(core->evaluate(false).sessionBlocking);

    // After a restart on another boot the anchor no longer counts.
    const auto stored = *core->session();
    // The anchor ties server time to the monotonic clock of one boot. On another boot the server's
    // time cannot be worked out from it, and an identical resend, though accepted, does not make
    // the session block again.
    clock->reboot(60);
    restart();
    EXPECT_EQ(core->sync(stored), SyncResult::accepted());
    EXPECT_FALSE(core->evaluate(false).sessionBlocking);
}

TEST_F(EngineTest, WindowStopStaysADayAfterItsEnd) {
    setList(true, {site}, std::vector<BlockWindow>{daily(540, 720)});
    // The stop is recorded as the whole window, from 09:00 to 12:00, not from the moment it was
    // made.
    core->stopActiveTriggers();
    ASSERT_EQ(core->windowStop(),
              (WindowStop{dateOf("2024-01-01T09:00:00Z"), dateOf("2024-01-01T12:00:00Z")}));
    auto stopped = core->evaluate(false);
    EXPECT_FALSE(stopped.scheduleBlocking);
    // The stretch is still reported while it is stopped, so a caller can tell a stopped window
    // from having none.
    EXPECT_TRUE(stopped.scheduleStretch);
    EXPECT_EQ(stopped.stoppedUntil, dateOf("2024-01-01T12:00:00Z"));

    clock->now.wall = dateOf("2024-01-01T14:00:00Z");
    // Two hours after its end the stop no longer matters for blocking but is still stored.
    core->evaluate(false);
    EXPECT_TRUE(core->windowStop());
    // A day after the end of the stop is 12:00:00 on the second. One second later the evaluation
    // drops it.
    clock->now.wall = dateOf("2024-01-02T12:00:01Z");
    core->evaluate(false);
    EXPECT_FALSE(core->windowStop());
}

TEST_F(EngineTest, LookupsPreferTheListWhileTheScheduleBlocks) {
    startArmedSession();
    const BlockItem renamed{site.id, "Renamed"};
    // The list now has a new name for the site and no longer holds the app. Without windows the
    // schedule does not block, so lookups use the items copied when the session was armed.
    setList(true, {renamed});
    EXPECT_EQ(core->item(site.id)->name, "Example");  // the session's copy
    EXPECT_TRUE(core->sessionBlocksItem(app.id));     // armed before the edit

    // With a window in progress both sources have the site, and the name in the list wins.
    setList(true, {renamed}, std::vector<BlockWindow>{daily(540, 720)});
    EXPECT_EQ(core->item(site.id)->name, "Renamed");
    // An id that is in neither source gives no item.
    EXPECT_FALSE(core->item("site:other.org"));
    EXPECT_FALSE(core->sessionBlocksItem("site:other.org"));
}

TEST_F(EngineTest, BlockedSites) {
    setList(true, {site}, std::vector<BlockWindow>{daily(540, 720)});
    struct Case {
        const char* host;
        bool blocked;
    };
    // The argument may be a bare host or a whole address, and subdomains belong to the site. The
    // match has to begin at a dot, so "badexample.org" is another site, and an empty host matches
    // nothing.
    for (const Case& c :
         {Case{"example.org", true}, Case{"https://a.example.org/x", true},
          Case{"www.example.org", true}, Case{"badexample.org", false}, Case{"", false}}) {
        EXPECT_EQ(core->blockedSiteItem(c.host).has_value(), c.blocked) << c.host;
        EXPECT_EQ(core->isSiteBlocked(c.host), c.blocked) << c.host;
    }
    // A subdomain leads to the listed item itself, so a pass granted for that id frees the whole
    // site.
    EXPECT_EQ(core->blockedSiteItem("a.example.org")->id, site.id);
    // A rest on the item lifts the block for its hosts too, although the item stays on the list.
    core->grantRepeatedActivationRest(site.id);
    EXPECT_FALSE(core->isSiteBlocked("example.org"));
}

// ---- persistence ----

TEST_F(EngineTest, FailedSaveIsRetriedWithTheNextChange) {
    // A failed save does not undo the change: it is kept in memory and the problem can be read
    // from saveProblem.
    store->failSave = true;
    setList(true, {site});
    EXPECT_FALSE(store->document);
    EXPECT_TRUE(core->saveProblem().has_value());
    store->failSave = false;
    setList(true, {site, app});
    // Revision 2 shows that the first change counted although its save failed. The second save
    // writes the whole state, so nothing is lost.
    EXPECT_EQ(written().list.rev, 2);
    EXPECT_FALSE(core->saveProblem().has_value());
}

TEST_F(EngineTest, UnreadableDocumentIsNeverReplacedUnseen) {
    std::vector<std::string> lines;
    setLogSink([&](std::string_view line) { lines.emplace_back(line); });
    // The text itself is valid. It is the reading that fails, so the engine knows that a document
    // exists but not what is in it.
    const std::string precious =
        R"({"schema":2,"list":{"items":[],"on":true,"rev":9,"windows":[]}})";
    store->document = precious;
    store->failLoad = true;
    restart();
    // It starts from an empty list instead of stopping, and reports no problem until there is
    // something to save.
    EXPECT_EQ(core->list(), BlockList{});
    EXPECT_FALSE(core->saveProblem().has_value());  // nothing to save yet
    setList(true, {site});
    setList(true, {app});
    EXPECT_EQ(store->document, precious);  // still unreadable: nothing written
    // Said once, and the state tells that changes are not being saved.
    ASSERT_TRUE(core->saveProblem().has_value());
    EXPECT_NE(core->saveProblem()->find("cannot be read"), std::string::npos);
    // Two changes were made and neither was saved, but the log mentions it once, so that a lasting
    // fault does not fill it.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) {
                                return line.find("not being saved") != std::string::npos;
                            }),
              1);

    // Once the read works again the change made meanwhile is saved.
    store->failLoad = false;
    // The state in memory, built without the old document, is about to replace it, so the old text
    // is first kept as a backup.
    setList(true, {site, app});
    // The sink refers to the local vector of lines, so it is removed before the test returns.
    setLogSink({});
    // The backup's name is derived from the text, which is why the test asks the codec for it.
    EXPECT_EQ(store->backups.at(BlockerCodec::damagedBackupName(precious)), precious);
    EXPECT_EQ(written().list.items.size(), 2u);
    EXPECT_FALSE(core->saveProblem().has_value());
}

TEST_F(EngineTest, DamagedDocumentIsCopiedAsideBeforeTheFirstWrite) {
    // The JSON breaks off in the middle, so it can be read from the store but not understood.
    store->document = "{\"schema\":2,\"list\":";
    store->failBackup = true;
    restart();
    // The copy has to succeed before the document may be replaced. As the backup fails here, the
    // damaged text stays where it is and the change is held in memory.
    setList(true, {site});
    EXPECT_EQ(store->document, "{\"schema\":2,\"list\":");

    store->failBackup = false;
    // The same list again is enough to retry: the next change first makes the copy and then
    // writes.
    setList(true, {site});
    EXPECT_EQ(store->backups.at(BlockerCodec::damagedBackupName("{\"schema\":2,\"list\":")),
              "{\"schema\":2,\"list\":");
    EXPECT_EQ(written().list.items.size(), 1u);
}

TEST_F(EngineTest, PendingMigrationIsBackedUpBeforeTheFirstWrite) {
    // This document uses the older schema, without windows, but has what is needed to convert it.
    const std::string schemaOne = R"({"schema":1,"list":{"items":[],"on":true,"rev":3}})";
    store->document = schemaOne;
    store->failBackup = true;
    restart();
    // The conversion happens in memory on loading, so the list can be used at once while the
    // stored text is still the old one.
    EXPECT_EQ(core->list().rev, 3);
    // This change makes revision 4 in memory. Without a backup of the old text it is not written.
    setList(true, {site});
    EXPECT_EQ(store->document, schemaOne);

    store->failBackup = false;
    setList(true, {site, app});
    // The backup of a conversion has a fixed name, unlike that of a damaged document, and holds
    // the old text unchanged.
    EXPECT_EQ(store->backups.at("blocker.schema1.json"), schemaOne);
    // 3 from the old document plus two changes makes 5, so the one that could not be saved is
    // included.
    EXPECT_EQ(written().list.rev, 5);
}

TEST_F(EngineTest, UnconvertibleSchemaOneIsNeverOverwritten) {
    // This list has no "on" and no "rev", so it cannot be converted. Unlike a damaged document it
    // is not copied aside and replaced but left in place.
    const std::string schemaOne = R"({"schema":1,"list":{"items":[]}})";
    store->document = schemaOne;
    restart();
    setList(true, {site});
    // A release would normally be saved as well, so neither kind of change gets past the block on
    // writing.
    core->release("s1");
    EXPECT_EQ(store->document, schemaOne);
    EXPECT_EQ(store->saves, 0);
}

}  // namespace
}  // namespace tovren
