// Evaluation keeps what it worked out between looks (the schedule's stretch
// and next edge, the blocked set): every look still answers what the list,
// the clock, the zone, the stop and the passes say at that moment.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "EngineTest.h"

namespace tovren {
namespace {

using blockertest::dateOf;
using blockertest::EngineTest;
using Ids = std::set<std::string>;

TEST_F(EngineTest, EveryLookFollowsTheClockTheZoneTheListTheStopAndThePasses) {
    setList(true, {site, app}, std::vector<BlockWindow>{daily(600, 615)});
    struct Step {
        const char* what;
        std::function<void()> change;
        bool blocking;
        Ids blocked;
        double nextLookIn;
    };
    const std::vector<Step> steps = {
        {"before the window", [&] { clock->now.wall = dateOf("2024-01-01T09:59:30Z"); }, false,
         {}, 30},
        {"at its start", [&] { clock->now.wall = dateOf("2024-01-01T10:00:00Z"); }, true,
         {site.id, app.id}, 60},
        {"near its end", [&] { clock->now.wall = dateOf("2024-01-01T10:14:50Z"); }, true,
         {site.id, app.id}, 10},
        {"at its end", [&] { clock->now.wall = dateOf("2024-01-01T10:15:00Z"); }, false, {}, 60},
        {"the clock set back into it",
         [&] { clock->now.wall = dateOf("2024-01-01T10:05:00Z"); }, true, {site.id, app.id}, 60},
        {"another zone", [&] { clock->now.timeZone = "America/New_York"; }, false, {}, 60},
        {"windows of that zone's morning",
         [&] { setList(true, {site, app}, std::vector<BlockWindow>{daily(300, 315)}); }, true,
         {site.id, app.id}, 60},
        {"a rest for the app",
         [&] { core->grantRepeatedActivationRest(app.id); }, true, {site.id}, 60},
        {"the rest over",
         [&] {
             clock->now.wall += 541;  // 05:14:01 local, still inside the window
             clock->now.monotonic += 301;
         },
         true, {site.id, app.id}, 59},
        {"fewer items", [&] { setList(true, {site}); }, true, {site.id}, 59},
        {"stopped", [&] { core->stopActiveTriggers(); }, false, {}, 59},
    };
    for (const auto& step : steps) {
        step.change();
        const BlockerEvaluation seen = core->evaluate(true);
        EXPECT_EQ(seen.scheduleBlocking, step.blocking) << step.what;
        EXPECT_EQ(seen.blockedItems, step.blocked) << step.what;
        EXPECT_DOUBLE_EQ(seen.nextLookIn, step.nextLookIn) << step.what;
    }
}

}  // namespace
}  // namespace tovren
