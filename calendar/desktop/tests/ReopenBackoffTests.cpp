/*
 * Replays scripted opens and losses of a calendar through ReopenBackoff and compares the wait that
 * each loss returns. The times are passed in, so nothing sleeps or reads a real clock. The steps
 * of a case build on each other, so their order matters.
 */
#include "calendar/desktop/ReopenBackoff.h"

#include <gtest/gtest.h>

#include <vector>

namespace tovren {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A calendar's history: opens and losses at given times since the start,
// and the wait each loss is given.
TEST(ReopenBackoffTest, WaitsGrowWhileTheCalendarKeepsBeingLost) {
    struct Step {
        bool opened;  // else lost
        seconds at;
        // Left empty for an open, where it is not compared.
        milliseconds wait;  // expected after a loss
    };
    // Waits double from 500 ms and stop at 60 s: the eighth failure in a row would give 64 s.
    // Being open from 4 s to 64 s, exactly a minute, is enough to reset them. In the last case the
    // loss at 100 s uses up the open at 0 s, so the one at 200 s still doubles to 2 s.
    struct Case {
        const char* name;
        std::vector<Step> steps;
    } cases[] = {
        {"a factory that cannot start: every open fails, up to a minute apart",
         {{false, seconds(0), milliseconds(500)},
          {false, seconds(1), milliseconds(1'000)},
          {false, seconds(2), milliseconds(2'000)},
          {false, seconds(4), milliseconds(4'000)},
          {false, seconds(8), milliseconds(8'000)},
          {false, seconds(16), milliseconds(16'000)},
          {false, seconds(32), milliseconds(32'000)},
          {false, seconds(64), milliseconds(60'000)},
          {false, seconds(124), milliseconds(60'000)}}},
        {"a factory that ends soon after each open",
         {{true, seconds(0), {}},
          {false, seconds(5), milliseconds(500)},
          {true, seconds(6), {}},
          {false, seconds(10), milliseconds(1'000)},
          {true, seconds(11), {}},
          {false, seconds(20), milliseconds(2'000)}}},
        {"a calendar open for a minute starts again from the shortest wait",
         {{false, seconds(0), milliseconds(500)},
          {false, seconds(1), milliseconds(1'000)},
          {false, seconds(2), milliseconds(2'000)},
          {true, seconds(4), {}},
          {false, seconds(64), milliseconds(500)},
          {false, seconds(65), milliseconds(1'000)}}},
        {"an old open does not reset the waits of failed opens after it",
         {{true, seconds(0), {}},
          {false, seconds(100), milliseconds(500)},
          {false, seconds(101), milliseconds(1'000)},
          {false, seconds(200), milliseconds(2'000)}}},
    };
    // An hour past the clock's epoch, so a step at 0 s differs from a default time point.
    const auto start = ReopenBackoff::Clock::time_point() + std::chrono::hours(1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // New for each case, so no wait carries over.
        ReopenBackoff backoff;
        for (const Step& step : c.steps) {
            if (step.opened) {
                backoff.opened(start + step.at);
            } else {
                EXPECT_EQ(backoff.lost(start + step.at), step.wait) << "at " << step.at.count();
            }
        }
    }
}

}  // namespace
}  // namespace tovren
