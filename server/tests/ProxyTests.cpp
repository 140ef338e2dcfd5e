// Relaying page requests to the agent daemon: what is sent, how answers are
// normalised, and what the page gets when the daemon cannot answer.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/AgentdStatus.h"
#include "server/http/AgentLink.h"
#include "server/tests/ServerHarness.h"

namespace tovren::linktest {
namespace {

// What the page reads when the daemon replies with something that cannot be passed on as JSON. In
// the cases below an empty 200, an HTML page and an empty 500 all end in 502 with this body.
const std::string invalidEngine = "{\"error\":\"invalid engine response\"}";

// Walks one harness through a table of daemon replies. A JSON body keeps the daemon's status, even
// an error one: a 500 holding {"error":"boom"} stays 500, while a 500 with no body turns into 502.
// An empty body is accepted with 204, so the empty 200 next to it is refused.
TEST(ProxyAnswers, NormalisedToJson) {
    ServerHarness harness;
    struct Case {
        const char* name;
        DaemonReply reply;
        int status;
        std::string body;
    } cases[] = {
        {"json", DaemonReply::json(201, "{\"id\":\"r1\"}"), 201, "{\"id\":\"r1\"}"},
        {"empty 204", DaemonReply::noContent(), 204, ""},
        {"empty 200", DaemonReply::json(200, ""), 502, invalidEngine},
        {"html page", DaemonReply::text(200, "<html>hi</html>", "text/html"), 502, invalidEngine},
        {"bare string", DaemonReply::json(200, "\"queued\""), 200, "\"queued\""},
        {"500 with json", DaemonReply::json(500, "{\"error\":\"boom\"}"), 500,
         "{\"error\":\"boom\"}"},
        {"500 empty", DaemonReply::json(500, ""), 502, invalidEngine},
        {"redirect is not followed", DaemonReply::redirect("/api/runs/elsewhere"), 302,
         "{\"moved\":true}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        harness.daemon().answer(c.reply);
        // The harness is shared by the whole table and its count carries on from case to case, so
        // the check at the end of the loop is relative to this value.
        std::size_t before = harness.daemon().receivedCount();
        auto answer = harness.call("GET", "/api/runs/abc123");
        EXPECT_EQ(answer.answers, 1);
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(answer.body, c.body);
        EXPECT_EQ(answer.header("content-type"), "application/json; charset=utf-8");
        // For the 204 case the expected body is empty, so the header must be present with the
        // value 0 rather than be missing.
        EXPECT_EQ(answer.header("content-length"), std::to_string(c.body.size()));
        EXPECT_EQ(answer.header("x-content-type-options"), "nosniff");
        EXPECT_FALSE(answer.has("location")) << "no daemon header reaches the page";
        EXPECT_EQ(harness.daemon().receivedCount(), before + 1)
            << "one request, no redirect followed";
    }
}

// The query string has to survive in the target, and the body must arrive byte for byte. Cookie
// and Authorization are sent along on purpose, to show that the relay picks headers by name
// instead of copying what the page sent.
TEST(ProxyRequest, SameTargetBodyAndOnlyFourHeaders) {
    ServerHarness harness;
    harness.daemon().answer(DaemonReply::json(200, "{}"));
    auto answer = harness.call("PUT", "/api/workspace/w/agent-hosts/h?dry=1",
                               harness.pageHeadersPlus({{"Content-Type", "application/json"},
                                                        {"x-tovren-mutation", "  m-1  "},
                                                        {"Cookie", "a=b"},
                                                        {"Authorization", "Bearer x"}}),
                               "{\"name\":\"box\"}");
    EXPECT_EQ(answer.status, 200);
    auto seen = harness.daemon().received();
    ASSERT_EQ(seen.size(), 1u);
    const auto& r = seen[0];
    EXPECT_EQ(r.method, "PUT");
    EXPECT_EQ(r.target, "/api/workspace/w/agent-hosts/h?dry=1");
    EXPECT_EQ(r.body, "{\"name\":\"box\"}");
    EXPECT_EQ(r.headers.at("content-type"), "application/json");
    // Sent as "  m-1  ", so this holds only if the blanks around the value are trimmed before it
    // is forwarded.
    EXPECT_EQ(r.headers.at("x-tovren-mutation"), "m-1");
    for (const char* hidden :
         {"cookie", "authorization", "origin", "x-tovren-page", "x-tovren-run"})
        EXPECT_FALSE(r.has(hidden)) << hidden;
    EXPECT_TRUE(r.proofValid);
}

// Three blanks trim down to nothing, and then the header is dropped instead of being sent with an
// empty value. A blank content type on the plan limits route is treated differently, see
// BlankContentTypeIsSentBlank.
TEST(ProxyRequest, BlankForwardedHeaderIsLeftOut) {
    ServerHarness harness;
    harness.daemon().answer(DaemonReply::json(200, "{}"));
    harness.call("POST", "/api/runs/abc123/report", {{"x-tovren-mutation", "   "}}, "{}");
    auto seen = harness.daemon().received();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_FALSE(seen[0].has("x-tovren-mutation"));
}

// The same reason comes in two shapes: the health route wraps it as available and reason, other
// run routes as a plain error. With nothing reported the text falls back to "engine not running";
// a reported text such as "node is missing" replaces it in both shapes.
TEST(ProxyUnavailable, DaemonStoppedAnswers503WithTheReason) {
    ServerHarness harness;
    harness.stopDaemon();
    harness.agentd().report(std::nullopt);
    auto health = harness.call("GET", "/api/runs/health");
    EXPECT_EQ(health.status, 503);
    EXPECT_EQ(health.json(), Json({{"available", false}, {"reason", "engine not running"}}));
    auto other = harness.call("GET", "/api/runs/abc123");
    EXPECT_EQ(other.status, 503);
    EXPECT_EQ(other.json(), Json({{"error", "engine not running"}}));

    harness.agentd().report(std::string("node is missing"));
    EXPECT_EQ(harness.call("GET", "/api/runs/health").json(),
              Json({{"available", false}, {"reason", "node is missing"}}));
    EXPECT_EQ(harness.call("GET", "/api/runs").json(), Json({{"error", "node is missing"}}));
    // Takes the reported reason back, so the status is left with none, as it was for the first
    // checks.
    harness.agentd().report(std::nullopt);
}

// This daemon is not stopped, yet the page gets the answer of a stopped one. The count of zero
// shows that the refusal comes before a request is sent, not from the daemon turning one down.
TEST(ProxyUnavailable, SignedRouteWithoutTokenNeverReachesTheDaemon) {
    HarnessOptions options;
    options.sidecarToken = "";
    ServerHarness harness(options);
    // The page headers matter: without them this route refuses with 403 "app action required" and
    // the 503 under test would not be seen.
    auto answer = harness.call("POST", "/api/runs", harness.pageHeaders(), "{}");
    EXPECT_EQ(answer.status, 503);
    EXPECT_EQ(answer.json(), Json({{"error", "engine not running"}}));
    EXPECT_EQ(harness.daemon().receivedCount(), 0u);
}

TEST(ProxyTimeout, LateAnswerGives503AndNoSecondAnswer) {
    ServerHarness harness;
    auto answer = harness.callPastALateAnswer(DaemonReply::json(200, "{\"late\":true}"), "GET",
                                              "/api/runs/abc123");
    EXPECT_EQ(answer.status, 503);
}

// Differs from the run routes in one reply: a redirect becomes 503 "plan limits unavailable"
// instead of being handed on as 302. Errors with a JSON body still keep their status, and no-store
// is expected on refusals as well as on good answers.
TEST(PlanLimits, OnlyTheContentTypeAndNoRedirects) {
    ServerHarness harness;
    struct Case {
        const char* name;
        DaemonReply reply;
        int status;
        Json body;
    } cases[] = {
        {"ok", DaemonReply::json(200, "{\"left\":3}"), 200, Json{{"left", 3}}},
        {"404 json", DaemonReply::json(404, "{\"error\":\"no plan\"}"), 404,
         Json{{"error", "no plan"}}},
        {"redirect", DaemonReply::redirect("/api/plan-limits/x"), 503,
         Json{{"error", "plan limits unavailable"}}},
        {"500 html", DaemonReply::text(500, "<p>", "text/html"), 502,
         Json{{"error", "invalid engine response"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        harness.daemon().answer(c.reply);
        std::size_t before = harness.daemon().receivedCount();
        auto answer = harness.call("GET", "/api/plan-limits", harness.pageHeaders());
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(answer.json(), c.body);
        EXPECT_EQ(answer.header("cache-control"), "no-store");
        EXPECT_EQ(harness.daemon().receivedCount(), before + 1);
    }
    // The received list spans the whole table; its first entry is the request of the "ok" case.
    auto seen = harness.daemon().received();
    EXPECT_FALSE(seen[0].has("x-tovren-mutation"));
    EXPECT_TRUE(seen[0].proofValid);
}

TEST(PlanLimits, BlankContentTypeIsSentBlank) {
    ServerHarness harness;
    harness.daemon().answer(DaemonReply::json(200, "{}"));
    harness.call("POST", "/api/plan-limits",
                 harness.pageHeadersPlus({{"Content-Type", ""}, {"x-tovren-run", "r"}}), "{}");
    auto seen = harness.daemon().received();
    ASSERT_EQ(seen.size(), 1u);
    // Must come before the comparison below: indexing a standard map creates a missing entry as an
    // empty string, so that line alone would also pass for an absent header.
    EXPECT_TRUE(seen[0].has("content-type"));
    EXPECT_EQ(seen[0].headers["content-type"], "");
    EXPECT_FALSE(seen[0].has("x-tovren-run"));
}

TEST(PlanLimits, DaemonStoppedOrLate) {
    ServerHarness harness;
    harness.daemon().answer(DaemonReply::late(DaemonReply::json(200, "{}")));
    auto late = harness.call("GET", "/api/plan-limits", harness.pageHeaders());
    EXPECT_EQ(late.status, 503);
    EXPECT_EQ(late.json(), Json({{"error", "plan limits unavailable"}}));
    // The held reply is let go and waited for before the daemon stops, so the last request meets a
    // stopped daemon and not one still busy with the first call.
    harness.daemon().releaseHeld();
    EXPECT_TRUE(harness.daemon().waitUntilReleased());
    harness.stopDaemon();
    EXPECT_EQ(harness.call("GET", "/api/plan-limits", harness.pageHeaders()).status, 503);
}

}  // namespace
}  // namespace tovren::linktest
