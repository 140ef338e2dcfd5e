// The runtime's watching, the look scheduler and the pass countdown, on fake
// waits and a fake desktop over a real engine.
#include <gtest/gtest.h>

#include "EngineTest.h"
#include "BlockerHostFakes.h"
#include "blocker/host/BlockerRuntime.h"

namespace tovren {
namespace {

using blockertest::EngineTest;
using hosttest::FakeDesktop;
using hosttest::FakeWaits;

class RuntimeTest : public EngineTest {
protected:
    FakeDesktop desktop;
    FakeWaits waits;
    int mainWindowShown = 0;
    // The card's closes when the main window was last asked forward.
    int closesBeforeMainWindow = -1;
    int changes = 0;
    int activity = 0;
    std::unique_ptr<BlockerRuntime> runtime = std::make_unique<BlockerRuntime>(
        *core, desktop, BlockerRuntimeServices{waits, waits, waits},
        BlockerFirstBlockNote::inMemory(), [this] {
            ++mainWindowShown;
            closesBeforeMainWindow = desktop.closes;
        });

    const BlockerFrontmost firefox{"org.mozilla.firefox", 400};
    const BlockerFrontmost editor{"org.gnome.TextEditor", 600};

    void SetUp() override {
        runtime->onChange = [this] { ++changes; };
        runtime->onActivityChange = [this] { ++activity; };
    }
    void blockUntilNoon(std::vector<BlockItem> items) {
        setList(true, std::move(items), std::vector<BlockWindow>{daily(540, 720)});
    }
    std::shared_ptr<hosttest::Pending> browserTimer() {
        return FakeWaits::liveWith(waits.timers, 1.0);
    }
    std::shared_ptr<hosttest::Pending> passTimer() {
        return FakeWaits::liveWith(waits.timers, 0.1);
    }
    std::shared_ptr<hosttest::Pending> cardTimer() {
        return FakeWaits::liveWith(waits.timers, 0.5);
    }
};

TEST(LookSchedulerTest, DelayIsClampedToOneMillisecondAndOneMinute) {
    struct Case {
        double next;
        double wait;
    };
    for (const Case& c : {Case{0, 0.001}, Case{-5, 0.001}, Case{0.0005, 0.001}, Case{0.5, 0.5},
                          Case{60, 60}, Case{120, 60}}) {
        EXPECT_DOUBLE_EQ(BlockerLookScheduler::clampedDelay(c.next), c.wait) << c.next;
    }
}

TEST(LookSchedulerTest, KeepsOnePendingWaitAndNeverFiresAfterACancel) {
    FakeWaits waits;
    int looks = 0;
    double next = 120;
    BlockerLookScheduler scheduler(waits, [&] {
        ++looks;
        BlockerEvaluation e;
        e.nextLookIn = next;
        return e;
    });
    scheduler.trigger();
    EXPECT_EQ(looks, 0) << "not running: no look, no wait";
    EXPECT_TRUE(waits.waits.empty());

    scheduler.running = true;
    scheduler.trigger();
    ASSERT_EQ(waits.waits.size(), 1u);
    EXPECT_DOUBLE_EQ(waits.waits[0]->seconds, 60);
    next = 0;
    scheduler.trigger();
    EXPECT_EQ(FakeWaits::live(waits.waits), 1u) << "a trigger replaces the pending wait";
    EXPECT_DOUBLE_EQ(waits.waits.back()->seconds, 0.001);

    // The wait's own firing looks again and arms the next wait.
    FakeWaits::fire(waits.waits.back(), true);
    EXPECT_EQ(looks, 3);
    EXPECT_EQ(FakeWaits::live(waits.waits), 1u);

    auto pending = waits.waits.back();
    scheduler.stop();
    EXPECT_TRUE(pending->cancelled);
    // A cancelled wait whose deadline passed while the loop was busy never runs.
    FakeWaits::fire(pending, true);
    EXPECT_EQ(looks, 3);
}

TEST_F(RuntimeTest, StartWatchesOnceAndStopUndoesEverything) {
    blockUntilNoon({site, app});
    runtime->start();
    runtime->start();
    EXPECT_EQ(runtime->clockObservers(), 1u);
    EXPECT_EQ(FakeWaits::live(waits.watchers), 1u);
    EXPECT_EQ(FakeWaits::live(waits.waits), 1u);
    EXPECT_TRUE(desktop.watchingActivation());
    EXPECT_TRUE(desktop.watchingWindows());
    EXPECT_TRUE(browserTimer());

    runtime->stop();
    EXPECT_EQ(FakeWaits::live(waits.watchers), 0u);
    EXPECT_EQ(FakeWaits::live(waits.waits), 0u);
    EXPECT_EQ(FakeWaits::live(waits.timers), 0u);
    EXPECT_FALSE(desktop.watchingActivation());
    EXPECT_FALSE(desktop.watchingWindows());
    const int closes = desktop.closes;
    runtime->stop();
    EXPECT_EQ(desktop.closes, closes);
}

TEST_F(RuntimeTest, ClockChangeLooksAgainAtOnce) {
    blockUntilNoon({app});
    runtime->start();
    auto first = waits.waits.back();
    FakeWaits::fire(waits.watchers.back(), false);
    EXPECT_TRUE(first->cancelled);
    EXPECT_EQ(FakeWaits::live(waits.waits), 1u);
    EXPECT_NE(waits.waits.back(), first);
}

TEST_F(RuntimeTest, ActivationOfABlockedAppHidesIt) {
    blockUntilNoon({app});
    runtime->start();
    desktop.bringToFront(editor);
    EXPECT_TRUE(desktop.hidden.empty());
    desktop.bringToFront(firefox);
    EXPECT_EQ(desktop.hidden, std::vector<std::string>{firefox.bundleID});
    EXPECT_EQ(runtime->enforcer().shownItemID(), app.id);
    // An activation without an app id changes nothing.
    desktop.bringToFront(BlockerFrontmost{"", 1});
    EXPECT_EQ(desktop.hidden.size(), 1u);
}

TEST_F(RuntimeTest, WatchingFollowsWhatIsBlocked) {
    blockUntilNoon({site, app});
    runtime->start();
    ASSERT_TRUE(browserTimer());
    // Only apps remain: the browser timer stops, the activation watch stays.
    blockUntilNoon({app});
    runtime->refreshWatching();
    EXPECT_FALSE(browserTimer());
    EXPECT_TRUE(desktop.watchingActivation());
    // Nothing remains: the watch goes and the card closes.
    desktop.front = firefox;
    runtime->enforcer().appActivated(firefox);
    setList(false, {site, app});
    const int closes = desktop.closes;
    runtime->refreshWatching();
    EXPECT_FALSE(desktop.watchingActivation());
    EXPECT_FALSE(desktop.watchingWindows());
    EXPECT_GT(desktop.closes, closes);
    EXPECT_FALSE(browserTimer());
}

// A blocked app's window shown beside the one in front, at the start and
// when the desktop tells of its windows, is hidden.
TEST_F(RuntimeTest, WindowsShownAreJudgedAtTheStartAndWhenTheDesktopTells) {
    blockUntilNoon({app});
    desktop.front = editor;
    desktop.windows = std::vector<BlockerWindow>{{1, editor.pid, editor.bundleID, "notes", 0},
                                                 {2, firefox.pid, firefox.bundleID, "web", 0}};
    runtime->start();
    // Judged once (and asked again while its hiding is under way).
    EXPECT_EQ(desktop.captured, std::vector<std::string>{firefox.bundleID});
    EXPECT_FALSE(desktop.hidden.empty());

    desktop.windows = std::vector<BlockerWindow>{{1, editor.pid, editor.bundleID, "notes", 0}};
    FakeWaits::fire(desktop.windowsWatch, false);
    desktop.windows->push_back({3, firefox.pid, firefox.bundleID, "web", 0});
    FakeWaits::fire(desktop.windowsWatch, false);
    EXPECT_EQ(desktop.captured.size(), 2u) << "a window shown later was not hidden";
}

// The third quick return of the only blocked app gets a rest, which leaves
// nothing blocked: the watch goes, but the rest card stays to say so until
// the next look.
TEST_F(RuntimeTest, RestForTheLastBlockedAppKeepsItsCardUntilTheNextLook) {
    blockUntilNoon({app});
    runtime->start();
    for (int hidden = 0; hidden < 3; ++hidden) {
        desktop.bringToFront(firefox);
        desktop.bringToFront(editor);
    }
    const int closes = desktop.closes;
    desktop.bringToFront(firefox);
    ASSERT_TRUE(desktop.shows.back().content.restUntil);
    EXPECT_EQ(desktop.hidden.size(), 3u) << "a rest does not hide";
    EXPECT_FALSE(desktop.watchingActivation());
    EXPECT_EQ(desktop.closes, closes) << "the rest card was closed at once";
    EXPECT_EQ(runtime->enforcer().shownItemID(), app.id);
    EXPECT_TRUE(runtime->enforcer().showsRest());

    FakeWaits::fire(waits.waits.back(), true);
    EXPECT_GT(desktop.closes, closes);
    EXPECT_FALSE(runtime->enforcer().shownItemID());
}

// With a site blocked, the desktop is asked what is in front only while a
// browser is there or the card shows: otherwise the watch rests until the
// desktop tells of another app in front.
TEST_F(RuntimeTest, BrowserWatchRestsUntilTheDesktopTellsOfAnotherApp) {
    blockUntilNoon({site});
    desktop.returnVisible = false;
    desktop.front = editor;
    runtime->start();
    FakeWaits::fire(browserTimer(), false);
    EXPECT_FALSE(browserTimer()) << "nothing to follow: the watch rests";

    // A browser coming to the front is read at once, then at each tick.
    desktop.bringToFront(firefox);
    ASSERT_TRUE(browserTimer());
    EXPECT_EQ(desktop.reads.size(), 1u);
    FakeWaits::fire(browserTimer(), false);
    EXPECT_TRUE(browserTimer()) << "a watched browser in front is followed";
    EXPECT_EQ(desktop.reads.size(), 2u);

    // Another app in front lets the watch rest at once, unless the card
    // shows: it is kept in place until it goes.
    desktop.bringToFront(editor);
    EXPECT_FALSE(browserTimer());
    desktop.returnVisible = true;
    desktop.bringToFront(editor);
    FakeWaits::fire(browserTimer(), false);
    EXPECT_TRUE(browserTimer());
    desktop.returnVisible = false;
    FakeWaits::fire(browserTimer(), false);
    EXPECT_FALSE(browserTimer());

    // Nothing known in front (a window between two of one browser, which
    // the desktop need not tell again): the watch goes on.
    desktop.bringToFront(firefox);
    desktop.front.reset();
    FakeWaits::fire(browserTimer(), false);
    EXPECT_TRUE(browserTimer());
    desktop.front = firefox;
    FakeWaits::fire(browserTimer(), false);
    EXPECT_TRUE(browserTimer());
}

// A browser's window beside the app in front whose read found no page wakes
// the resting watch, whose next tick reads it again.
TEST_F(RuntimeTest, AWindowThatCouldNotBeReadWakesTheWatchToReadItAgain) {
    blockUntilNoon({site});
    desktop.returnVisible = false;
    desktop.front = editor;
    desktop.frontID = 1;
    desktop.windows = std::vector<BlockerWindow>{{1, editor.pid, editor.bundleID, "notes", 0},
                                                 {2, firefox.pid, firefox.bundleID, "web", 0}};
    runtime->start();
    FakeWaits::fire(browserTimer(), false);
    ASSERT_FALSE(browserTimer());
    ASSERT_EQ(desktop.reads.size(), 1u);
    desktop.answer(std::nullopt);
    ASSERT_TRUE(browserTimer()) << "the watch rests with the window unread";
    FakeWaits::fire(browserTimer(), false);
    for (int reading = 0; reading < 2; ++reading) {
        ASSERT_EQ(desktop.reads.size(), 1u);
        EXPECT_EQ(desktop.reads.front().window, std::optional<std::uint32_t>(2));
        BrowserTab blocked;
        blocked.pid = firefox.pid;
        blocked.url = "https://example.org/";
        desktop.answer(blocked);
    }
    EXPECT_EQ(desktop.minimized, std::vector<std::uint32_t>{2});
}

// A shown card is held in place twice a second, whatever shows it; an app's
// card goes once the app has no window left, and the hold with it.
TEST_F(RuntimeTest, AShownCardIsHeldUntilItsAppHasGone) {
    blockUntilNoon({app});
    runtime->start();
    EXPECT_FALSE(cardTimer());
    desktop.bringToFront(firefox);
    ASSERT_EQ(runtime->enforcer().shownItemID(), app.id);
    ASSERT_TRUE(cardTimer());
    const int holds = desktop.holds;
    FakeWaits::fire(cardTimer(), false);
    EXPECT_EQ(desktop.holds, holds + 1);
    EXPECT_EQ(runtime->enforcer().shownItemID(), app.id);

    // A desktop that does not tell of windows keeps the card.
    desktop.windowsKnown = false;
    desktop.gone = {firefox.bundleID};
    FakeWaits::fire(cardTimer(), false);
    EXPECT_EQ(runtime->enforcer().shownItemID(), app.id);

    desktop.windowsKnown = true;
    const int closes = desktop.closes;
    FakeWaits::fire(cardTimer(), false);
    EXPECT_FALSE(runtime->enforcer().shownItemID());
    EXPECT_EQ(desktop.closes, closes + 1);
    EXPECT_FALSE(cardTimer()) << "no card, no hold";

    // Back again: shown and held again; the look withdraws it as well.
    desktop.gone.clear();
    desktop.bringToFront(editor);
    desktop.bringToFront(firefox);
    ASSERT_TRUE(cardTimer());
    desktop.gone = {firefox.bundleID};
    runtime->enforcer().look(false);
    EXPECT_FALSE(runtime->enforcer().shownItemID());
    EXPECT_FALSE(cardTimer());
}

TEST_F(RuntimeTest, EnforcerStateChangeTellsTheShell) {
    blockUntilNoon({app});
    runtime->start();
    const int before = activity;
    runtime->enforcer().look(false);
    EXPECT_EQ(activity, before + 1);
}

TEST_F(RuntimeTest, PassCountdownTicksUntilTheCardDisappears) {
    blockUntilNoon({app});
    runtime->start();
    desktop.bringToFront(firefox);
    runtime->beginPassWait();
    ASSERT_TRUE(passTimer());
    EXPECT_EQ(desktop.updates.back().second, BlockerReturnStage::waiting(10));
    clock->advance(3.2);
    FakeWaits::fire(passTimer(), false);
    EXPECT_EQ(desktop.updates.back().second, BlockerReturnStage::waiting(7));
    // Covered or hidden: the next tick stops the countdown, back to blocked.
    desktop.returnVisible = false;
    FakeWaits::fire(passTimer(), false);
    EXPECT_FALSE(passTimer());
    EXPECT_EQ(desktop.updates.back().second, BlockerReturnStage::blocked());
    EXPECT_FALSE(runtime->enforcer().waitItemID());
}

TEST_F(RuntimeTest, RefusedGrantKeepsTheCountdownAndAGrantEndsIt) {
    blockUntilNoon({app});
    runtime->start();
    desktop.bringToFront(firefox);
    runtime->beginPassWait();
    clock->advance(4);
    EXPECT_FALSE(runtime->grantPass());
    EXPECT_TRUE(passTimer());
    clock->advance(6);
    auto wait = waits.waits.back();
    EXPECT_TRUE(runtime->grantPass());
    EXPECT_FALSE(passTimer());
    EXPECT_TRUE(wait->cancelled) << "the grant looks again";
    EXPECT_EQ(desktop.activated, std::vector<std::string>{firefox.bundleID});
}

TEST_F(RuntimeTest, CancelAndBackStopTheCountdown) {
    blockUntilNoon({app});
    runtime->start();
    desktop.bringToFront(firefox);
    runtime->beginPassWait();
    runtime->cancelPass();
    EXPECT_FALSE(passTimer());
    EXPECT_EQ(desktop.updates.back().second, BlockerReturnStage::blocked());

    runtime->beginPassWait();
    const int closes = desktop.closes;
    runtime->backToTovren();
    EXPECT_FALSE(passTimer());
    EXPECT_FALSE(runtime->enforcer().shownItemID());
    EXPECT_EQ(mainWindowShown, 1);
    // Asked forward while the card still has the focus (on Wayland only the
    // focused window may hand it on), then the card closes.
    EXPECT_EQ(closesBeforeMainWindow, closes);
    EXPECT_GT(desktop.closes, closes);
}

TEST_F(RuntimeTest, RefreshAndLookAfterStopActOnlyWhileRunning) {
    blockUntilNoon({app});
    runtime->refresh();
    runtime->lookAfterStop();
    EXPECT_EQ(changes, 0);
    EXPECT_TRUE(waits.waits.empty());

    runtime->start();
    desktop.front = firefox;
    runtime->refresh();
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(desktop.redraws, 1);
    EXPECT_EQ(desktop.hidden, std::vector<std::string>{firefox.bundleID});

    core->stopActiveTriggers();
    runtime->lookAfterStop();
    EXPECT_EQ(changes, 2);
    EXPECT_FALSE(runtime->enforcer().shownItemID()) << "the item is no longer blocked";
}

TEST_F(RuntimeTest, DroppedRuntimeLeavesItsCallbacksHarmless) {
    blockUntilNoon({site, app});
    runtime->start();
    auto tick = browserTimer();
    auto clockWatch = waits.watchers.back();
    auto activation = desktop.activationWatch;
    runtime->stop();
    runtime.reset();
    // Work queued before the drop runs as if cancelled.
    tick->cancelled = false;
    clockWatch->cancelled = false;
    FakeWaits::fire(tick, false);
    FakeWaits::fire(clockWatch, false);
    desktop.front = firefox;
    activation->work();
    EXPECT_TRUE(desktop.reads.empty());
    EXPECT_TRUE(desktop.hidden.empty());
}

}  // namespace
}  // namespace tovren
