#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/RefusalLogLimit.h"

namespace tovren {
namespace {

using std::chrono::seconds;

// Two lines a minute: what each refusal, at its time from the first, puts in
// the log.
TEST(RefusalLogLimit, SaysAFewLinesAWindowAndCountsTheRest) {
    struct Step {
        int at;  // seconds after the first refusal
        std::optional<std::string> said;
    };
    const Step steps[] = {
        {0, "refused 0"},
        {1, "refused 1"},
        {2, std::nullopt},   // the window's lines are used up
        {59, std::nullopt},  // still the same window
        {60, "refused 60 (2 more refused without a line)"},  // a new window says the count
        {61, "refused 61"},
        {62, std::nullopt},
        {200, "refused 200 (1 more refused without a line)"},
    };
    RefusalLogLimit limit(2, std::chrono::minutes(1));
    const RefusalLogLimit::Clock::time_point start{seconds(1000)};
    for (const Step& step : steps) {
        EXPECT_EQ(limit.pass("refused " + std::to_string(step.at), start + seconds(step.at)),
                  step.said)
            << "at " << step.at << " s";
    }
}

}  // namespace
}  // namespace tovren
