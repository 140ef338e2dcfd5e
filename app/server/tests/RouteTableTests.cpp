/*
 * Checks through the server harness that a GET of the health path is answered exactly once with
 * the expected fields.
 */
#include <gtest/gtest.h>

#include "app/server/tests/ServerHarness.h"

namespace tovren::linktest {
namespace {

TEST(RouteTableProbe, HealthAnswersTheSingleInstanceProbe) {
    ServerHarness harness;
    auto answer = harness.call("GET", "/api/health");
    ASSERT_TRUE(answer.answered);
    EXPECT_EQ(answer.answers, 1);
    EXPECT_EQ(answer.status, 200);
    auto body = answer.json();
    EXPECT_EQ(body["service"], "tovren-local");
    EXPECT_EQ(body["ok"], true);
    EXPECT_EQ(body["instanceId"], "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    EXPECT_TRUE(body["at"].is_number_integer());
    // The route depends on the method: the same path with POST is not found.
    EXPECT_EQ(harness.call("POST", "/api/health").status, 404);
}

}  // namespace
}  // namespace tovren::linktest
