#include "shell/LoadLimit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/SerialQueue.h"

namespace tovren {
namespace {

using namespace std::chrono_literals;

TEST(LoadLimit, ALoadThatNothingAnswersExpiresOnceAtItsLimit) {
    ManualQueue queue;
    LoadLimit limit(queue);
    int expired = 0;
    limit.start(4s, [&] { ++expired; });
    queue.advance(3999ms);
    EXPECT_EQ(expired, 0);
    EXPECT_TRUE(limit.counting());
    queue.advance(1ms);
    EXPECT_EQ(expired, 1);
    EXPECT_FALSE(limit.counting());
    queue.advance(10s);
    EXPECT_EQ(expired, 1);
}

// The load is past waiting (answered, committed or failed) before the limit;
// the time after it stands for a main loop that reaches the next event (the
// commit of a page that already shows) only once the limit has passed.
TEST(LoadLimit, ALoadEndedBeforeTheLimitKeepsTheWaitingPageAway) {
    ManualQueue queue;
    LoadLimit limit(queue);
    int expired = 0;
    limit.start(4s, [&] { ++expired; });
    queue.advance(3s);
    limit.end();
    EXPECT_FALSE(limit.counting());
    queue.advance(10s);
    EXPECT_EQ(expired, 0);
}

TEST(LoadLimit, ANewLoadCountsFromItsOwnStart) {
    ManualQueue queue;
    LoadLimit limit(queue);
    std::vector<std::string> expired;
    limit.start(4s, [&] { expired.push_back("first"); });
    queue.advance(3s);
    limit.start(4s, [&] { expired.push_back("second"); });
    queue.advance(3s);
    EXPECT_TRUE(expired.empty());
    queue.advance(1s);
    EXPECT_EQ(expired, std::vector<std::string>{"second"});
}

TEST(LoadLimit, ALimitLetGoOfNeverExpires) {
    ManualQueue queue;
    int expired = 0;
    {
        LoadLimit limit(queue);
        limit.start(4s, [&] { ++expired; });
    }
    queue.advance(10s);
    EXPECT_EQ(expired, 0);
}

}  // namespace
}  // namespace tovren
