#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "blocker/core/BlockerClock.h"
#include "support/SystemTimeZone.h"
#include "testkit/ScopedVariable.h"

namespace tovren {
namespace {

TEST(SystemBlockerClockTest, ReadingsShareTheBootAndMoveForward) {
    SystemBlockerClock clock;
    const ClockReading first = clock.read();
    const ClockReading second = clock.read();
    EXPECT_FALSE(first.bootId.empty());
    EXPECT_EQ(first.bootId, second.bootId);
    EXPECT_EQ(first.bootId, BootSession::id());
    EXPECT_LE(first.monotonic, second.monotonic);
    EXPECT_GT(first.monotonic, 0);
    EXPECT_FALSE(first.timeZone.empty());
    // 2020-01-01 as seconds since 2001: the wall clock is in the right epoch.
    EXPECT_GT(first.wall, 599616000.0);
}

TEST(SystemBlockerClockTest, BootIdIsTheKernels) {
    std::ifstream file("/proc/sys/kernel/random/boot_id");
    std::string kernelId;
    if (!std::getline(file, kernelId)) GTEST_SKIP() << "no kernel boot id here";
    EXPECT_EQ(BootSession::id(), kernelId);
}

TEST(SystemBlockerClockTest, ZoneFromTheEnvironment) {
    // Restored to what it was when the test ends.
    testkit::ScopedVariable zone("TZ", ":Europe/Berlin");
    EXPECT_EQ(SystemBlockerClock().read().timeZone, "Europe/Berlin");
    setenv("TZ", "/usr/share/zoneinfo/Asia/Tokyo", 1);
    EXPECT_EQ(systemTimeZoneName(), "Asia/Tokyo");
    // The zoneinfo trees of leap-second-free and right-hand zones, and a
    // POSIX rule, resolve as the C library reads them instead of as UTC.
    setenv("TZ", "/usr/share/zoneinfo/posix/Asia/Tokyo", 1);
    EXPECT_EQ(SystemBlockerClock().read().timeZone, "Asia/Tokyo");
    setenv("TZ", "right/Europe/Berlin", 1);
    EXPECT_EQ(SystemBlockerClock().read().timeZone, "Europe/Berlin");
    setenv("TZ", "JST-9", 1);
    EXPECT_EQ(SystemBlockerClock().read().timeZone, "GMT+09:00");
}

}  // namespace
}  // namespace tovren
