// The waits and timers on a real GLib main loop.
#include <gtest/gtest.h>

#include "testkit/desktop/PrivateDesktop.h"
#include "blocker/host/GLibBlockerWaits.h"

namespace tovren {
namespace {

using testkit::runUntil;

// The cancelled and dropped waits are due after 1 ms and the kept one after 20 ms, so once fired
// is 1 the other two have had their turn.
TEST(GLibBlockerWaitsTest, WaitFiresOnceAndNeverAfterACancel) {
    ContinuousBlockerWait waiter;
    int fired = 0, cancelledFired = 0;
    auto token = waiter.wait(0.02, [&] { ++fired; });
    auto cancelled = waiter.wait(0.001, [&] { ++cancelledFired; });
    cancelled->cancel();
    auto dropped = waiter.wait(0.001, [&] { ++cancelledFired; });
    // Destroying the token must cancel the wait just as cancel() does, which is why the waits
    // meant to fire keep theirs in a local.
    dropped.reset();
    ASSERT_TRUE(runUntil([&] { return fired == 1; }, std::chrono::seconds(2)));
    runUntil([] { return false; }, std::chrono::milliseconds(50));
    EXPECT_EQ(fired, 1);
    EXPECT_EQ(cancelledFired, 0);
    // A zero wait still fires.
    auto now = waiter.wait(0, [&] { ++fired; });
    EXPECT_TRUE(runUntil([&] { return fired == 2; }, std::chrono::seconds(2)));
}

TEST(GLibBlockerWaitsTest, TimerRepeatsAndMayStopItselfFromItsTick) {
    GLibBlockerTimers timers;
    int ticks = 0;
    std::unique_ptr<BlockerWaitToken> timer;
    timer = timers.every(0.01, [&] {
        // The third tick destroys the token whose callback is still running; no fourth tick may
        // follow in the 60 ms after.
        if (++ticks == 3) timer.reset();
    });
    ASSERT_TRUE(runUntil([&] { return ticks == 3; }, std::chrono::seconds(2)));
    runUntil([] { return false; }, std::chrono::milliseconds(60));
    EXPECT_EQ(ticks, 3);
}

}  // namespace
}  // namespace tovren
