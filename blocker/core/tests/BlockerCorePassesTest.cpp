// Passes, rests, app activations and "Stop blocking".
#include <gtest/gtest.h>

#include "blocker/core/BlockerError.h"
#include "EngineTest.h"

namespace tovren {
namespace {

using blockertest::dateOf;
using blockertest::EngineTest;
using Ids = std::set<std::string>;

TEST_F(EngineTest, PassWaitCountsDownTenSeconds) {
    // Without a wait the full ten seconds are reported, and the pass is not ready.
    EXPECT_EQ(core->passWaitRemaining(site.id), 10);
    EXPECT_FALSE(core->passReady(site.id));
    const double start = clock->now.monotonic;
    core->beginPassWait(site.id);
    struct Step {
        double at;
        std::int64_t remaining;
        bool ready;
    };
    for (const Step& step : {Step{0.2, 10, false}, Step{9.5, 1, false}, Step{9.9, 1, false},
                             Step{10, 0, true}, Step{12, 0, true}}) {
        // The times are set from the start rather than added up, so each step stands alone and
        // rounding errors do not pile up.
        clock->now.monotonic = start + step.at;
        EXPECT_EQ(core->passWaitRemaining(site.id), step.remaining) << step.at;
        EXPECT_EQ(core->passReady(site.id), step.ready) << step.at;
    }
    // Asking again restarts the wait.
    core->beginPassWait(site.id);
    EXPECT_EQ(core->passWaitRemaining(site.id), 10);
}

// A grant has two conditions, a finished wait and an item that is blocked at that moment. Each is
// broken in turn here while the rest of the set-up would allow the pass.
TEST_F(EngineTest, PassNeedsTheWaitAndABlockedItem) {
    setList(true, {site, app}, std::vector<BlockWindow>{daily(540, 720)});
    EXPECT_THROW(core->grantPass(site.id), BlockerError);

    // This id has waited its ten seconds but is not on the list, so nothing blocks it and there is
    // nothing to lift.
    core->beginPassWait("site:unlisted.org");
    clock->advance(10);
    EXPECT_THROW(core->grantPass("site:unlisted.org"), BlockerError);
    EXPECT_TRUE(core->passReady("site:unlisted.org"));  // a failed grant keeps the wait

    core->beginPassWait(site.id);
    // Half a second short of the wait, the grant is refused and no pass reaches the stored
    // document.
    clock->advance(9.5);
    EXPECT_THROW(core->grantPass(site.id), BlockerError);
    EXPECT_TRUE(written().passes.empty());
    clock->advance(0.5);
    core->grantPass(site.id);
    EXPECT_EQ(core->evaluate(false).blockedItems, Ids{app.id});
    // Using up the wait means a second pass for the same item has to wait ten seconds again.
    EXPECT_FALSE(core->passReady(site.id));  // the wait is used up

    auto passes = written().passes;
    ASSERT_EQ(passes.size(), 1u);
    // A pass lasts 300000 ms, five minutes, and is dated by the monotonic clock in milliseconds
    // together with the boot id, because monotonic readings of different boots cannot be compared.
    EXPECT_EQ(passes[0],
              (StoredPass{site.id, "pass", 300000, "boot-a", clock->now.monotonic * 1000}));
}

TEST_F(EngineTest, NewerPassReplacesTheOlderOne) {
    setList(true, {site}, std::vector<BlockWindow>{daily(540, 720)});
    // A rest needs no wait, unlike a pass the user asks for. Both are stored in the same list and
    // told apart by their kind.
    core->grantRepeatedActivationRest(site.id);
    clock->advance(100);
    core->grantRepeatedActivationRest(site.id);
    auto passes = written().passes;
    // There is one entry per item: the second rest takes the place of the first and its time
    // counts from the later grant.
    ASSERT_EQ(passes.size(), 1u);
    EXPECT_EQ(passes[0].writtenAtMs, clock->now.monotonic * 1000);
    EXPECT_EQ(passes[0].kind, "rest");
}

TEST_F(EngineTest, ItemIsBlockedAgainWhenItsPassEnds) {
    setList(true, {site, app}, std::vector<BlockWindow>{daily(540, 720)});
    // Tracking here makes "both blocked" the reference, so the next evaluation can report the app
    // as newly unblocked.
    core->evaluate(true);
    core->beginPassWait(app.id);
    clock->advance(10);
    core->grantPass(app.id);
    auto during = core->evaluate(true);
    EXPECT_EQ(during.newlyUnblocked, Ids{app.id});
    // The pass runs 300 s: at 299.5 s the app is still free, and at exactly 300 s it is blocked
    // again.
    clock->advance(299.5);
    EXPECT_TRUE(core->evaluate(true).newlyBlocked.empty());
    clock->advance(0.5);
    auto after = core->evaluate(true);
    EXPECT_EQ(after.newlyBlocked, Ids{app.id});
    // A newly blocked app may already be in front, with no activation to come, so the result asks
    // for a check of the frontmost app.
    EXPECT_TRUE(after.shouldCheckFrontmost());
}

TEST_F(EngineTest, ActivationDecisions) {
    setList(true, {site, app}, std::vector<BlockWindow>{daily(540, 720)});
    ActivationTracker tracker;
    const std::string firefox = "org.mozilla.firefox";
    using D = AppActivationDecision;

    // An activation counts when the second argument names the same app as the first; nothing or
    // another app there means ignore. The third case agrees on the app, but that app is not
    // listed.
    EXPECT_EQ(core->appActivation(firefox, std::nullopt, tracker), D::ignore());
    EXPECT_EQ(core->appActivation(firefox, std::string("org.gnome.Calculator"), tracker),
              D::ignore());
    EXPECT_EQ(
        core->appActivation("org.gnome.Calculator", std::string("org.gnome.Calculator"), tracker),
        D::ignore());

    // Hidden and back three times within ten seconds: a rest, not a hide.
    EXPECT_EQ(core->appActivation(firefox, firefox, tracker), D::hideAndReturn(app.id));
    // The hide has to be reported to the tracker by the caller. Without it the next activation
    // would not count as a return.
    tracker.didHide(firefox);
    clock->advance(2);
    EXPECT_EQ(core->appActivation(firefox, firefox, tracker), D::hideAndReturn(app.id));
    tracker.didHide(firefox);
    clock->advance(2);
    EXPECT_EQ(core->appActivation(firefox, firefox, tracker), D::hideAndReturn(app.id));
    tracker.didHide(firefox);
    clock->advance(2);
    // The returns come 2, 4 and 6 s after the first activation, and the third one turns the
    // decision into a rest.
    EXPECT_EQ(core->appActivation(firefox, firefox, tracker), D::rest(app.id));
    EXPECT_EQ(written().passes.at(0).kind, "rest");
    // The rest has just been granted as a pass, so the app is not blocked now and the same
    // activation is ignored.
    EXPECT_EQ(core->appActivation(firefox, firefox, tracker), D::ignore());
}

TEST(ActivationTrackerTest, CountsReturnsAfterHidesWithinTenSeconds) {
    ActivationTracker tracker;
    // A return with no hide before it is not recorded at all, so the map stays empty.
    EXPECT_FALSE(tracker.didReactivateAfterHide("app", 0));
    EXPECT_TRUE(tracker.hiddenAt().empty());

    struct Step {
        double at;
        bool repeated;
    };
    // Three returns within ten seconds make a repeat. At 12 the return at 0 is too old and two are
    // left; at 14 there are 6, 12 and 14.
    for (const Step& step :
         {Step{0, false}, Step{6, false}, Step{12, false}, Step{14, true}, Step{15, true}}) {
        tracker.didHide("app");
        EXPECT_EQ(tracker.didReactivateAfterHide("app", step.at), step.repeated) << step.at;
    }
    // The stored times are those of the returns, not of the hides, and the one at 0 has been
    // dropped.
    EXPECT_EQ(tracker.hiddenAt().at("app"), (std::vector<double>{6, 12, 14, 15}));
    // A return without a hide before it does not count.
    EXPECT_FALSE(tracker.didReactivateAfterHide("app", 16));
    tracker.reset("app");
    EXPECT_TRUE(tracker.hiddenAt().empty());
}

TEST_F(EngineTest, StopBlockingAContinuousSchedule) {
    clock->now.wall = dateOf("2024-01-03T15:20:00Z");
    // The two windows meet at noon and at midnight, where an end of 0 means the end of the day, so
    // the schedule has no gap and its stretch no natural end.
    setList(true, {site}, std::vector<BlockWindow>{daily(0, 720, "am"), daily(720, 0, "pm")});
    ASSERT_TRUE(core->evaluate(false).scheduleStretch->continuous);
    core->stopActiveTriggers();
    // With no end to wait for, the stop covers the calendar day around 15:20, from midnight to
    // midnight.
    EXPECT_EQ(core->windowStop(),
              (WindowStop{dateOf("2024-01-03T00:00:00Z"), dateOf("2024-01-04T00:00:00Z")}));
    auto stopped = core->evaluate(false);
    EXPECT_FALSE(stopped.scheduleBlocking);
    EXPECT_TRUE(stopped.blockedItems.empty());
    EXPECT_EQ(stopped.stoppedUntil, dateOf("2024-01-04T00:00:00Z"));

    // The end of the stop is exclusive: at midnight exactly the schedule blocks again.
    clock->now.wall = dateOf("2024-01-04T00:00:00Z");
    EXPECT_TRUE(core->evaluate(false).scheduleBlocking);
}

TEST_F(EngineTest, StopBlockingOnlyTheSession) {
    // No schedule is set here, so the session is the single trigger, and no window stop is
    // recorded.
    startArmedSession();
    core->grantRepeatedActivationRest(app.id);
    core->stopActiveTriggers();
    EXPECT_EQ(core->stoppedBy(), "menu");
    EXPECT_FALSE(core->windowStop());
    EXPECT_FALSE(core->evaluate(false).sessionBlocking);
    // Stopping also drops the running rest, but the session itself stays stored, marked with its
    // reason.
    EXPECT_TRUE(written().passes.empty());
    EXPECT_TRUE(core->session());
}

TEST_F(EngineTest, StopBlockingBothSessionAndSchedule) {
    startArmedSession();
    // The windows are added after arming, so both triggers block the same items and one stop has
    // to end both.
    setList(true, {site, app}, std::vector<BlockWindow>{daily(540, 720)});
    core->stopActiveTriggers();
    EXPECT_EQ(core->stoppedBy(), "menu");
    // The stop covers the window in progress, 540 to 720 minutes after midnight, including the
    // hour before the stop was made.
    EXPECT_EQ(core->windowStop(),
              (WindowStop{dateOf("2024-01-01T09:00:00Z"), dateOf("2024-01-01T12:00:00Z")}));
    EXPECT_TRUE(core->evaluate(false).blockedItems.empty());
}

}  // namespace
}  // namespace tovren
