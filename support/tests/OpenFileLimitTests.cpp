#include "support/OpenFileLimit.h"

#include <gtest/gtest.h>

namespace tovren {
namespace {

TEST(OpenFileLimit, SoftLimitRisesToTheHardOne) {
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    // Start from a low soft limit, as a desktop session does.
    rlimit low = before;
    low.rlim_cur = before.rlim_max < 256 ? before.rlim_max : 256;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);

    EXPECT_EQ(raiseOpenFileLimit(), before.rlim_max);
    rlimit after{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
    EXPECT_EQ(after.rlim_cur, before.rlim_max);
    EXPECT_EQ(after.rlim_max, before.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &before);
}

}  // namespace
}  // namespace tovren
