/*
 * Feeds the limit a series of moments at which the page's process ended and compares each answer:
 * empty means load again now, a duration means wait that long first.
 */
#include "shell/PageReloadLimit.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace tovren {
namespace {

using namespace std::chrono_literals;
using Answer = std::optional<std::chrono::milliseconds>;

struct Case {
    const char* name;
    // When the page's process ended, from a start; and what each end gets.
    std::vector<std::pair<std::chrono::microseconds, Answer>> ends;
};

TEST(PageReloadLimit, LoadsAgainAFewTimesAMinuteThenWaitsForTheOldestToLeave) {
    // With loads at 0, 10 and 20 s, an end at 30 s waits 60 - 30 = 30 s for the first to leave. At
    // 59.9995 s half a millisecond is left, which becomes 1 ms.
    const Case cases[] = {
        {"three ends in a minute load again at once", {{0s, {}}, {1s, {}}, {2s, {}}}},
        {"the fourth waits until the first load is a minute old",
         {{0s, {}}, {10s, {}}, {20s, {}}, {30s, 30s}}},
        {"a wait is rounded up to the millisecond",
         {{0s, {}}, {1s, {}}, {2s, {}}, {59999500us, 1ms}}},
        {"ends a minute apart never wait",
         {{0s, {}}, {60s, {}}, {120s, {}}, {180s, {}}, {240s, {}}}},
        {"a load a minute old no longer counts",
         {{0s, {}}, {1s, {}}, {2s, {}}, {59999ms, 1ms}, {60s, {}}, {61s, {}}, {61500ms, 500ms}}},
        {"a wait is no load: the next end still waits for the same one",
         {{0s, {}}, {1s, {}}, {2s, {}}, {3s, 57s}, {30s, 30s}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Earlier loads count against later ones, so each case needs a fresh limit.
        PageReloadLimit limit;
        const auto start = PageReloadLimit::Clock::time_point{} + 1h;
        for (const auto& [at, answer] : c.ends) {
            SCOPED_TRACE(at.count());
            EXPECT_EQ(limit.ended(start + at), answer);
        }
    }
}

}  // namespace
}  // namespace tovren
