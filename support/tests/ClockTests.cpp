/*
 * Checks that the fake clock moves its wall and monotonic readings together on advance but only
 * the wall one on set, and that the shared system clock agrees with systemNow().
 */
#include "support/Clock.h"

#include <gtest/gtest.h>

namespace tovren {
namespace {

using namespace std::chrono_literals;

TEST(FakeClock, MovesOnlyWhenTold) {
    const SystemTime start = fromUnixMillis(1735787045678);
    FakeClock clock(start);
    const auto mono = clock.monotonicNow();
    EXPECT_EQ(clock.now(), start);
    EXPECT_EQ(clock.now(), start);

    clock.advance(1500ms);
    EXPECT_EQ(clock.now(), start + 1500ms);
    EXPECT_EQ(clock.monotonicNow() - mono, 1500ms);

    // Setting the wall clock (a user changing the time) leaves the monotonic
    // reading alone.
    clock.set(start - 24h);
    EXPECT_EQ(clock.now(), start - 24h);
    EXPECT_EQ(clock.monotonicNow() - mono, 1500ms);

    clock.advance(1us);
    EXPECT_EQ(clock.now(), start - 24h + 1us);
    EXPECT_EQ(clock.monotonicNow() - mono, 1500ms + 1us);
}

TEST(SystemClock, SharedInstanceReadsTheSystem) {
    EXPECT_EQ(&SystemClock::shared(), &SystemClock::shared());
    const Clock& clock = SystemClock::shared();
    // Two direct readings bracket the one under test, so the check needs no tolerance: before <=
    // reading <= the second systemNow().
    const SystemTime before = systemNow();
    const auto reading = clock.now();
    EXPECT_GE(reading, before);
    EXPECT_LE(reading, systemNow());
}

}  // namespace
}  // namespace tovren
