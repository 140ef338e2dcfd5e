// What reaches the agent daemon in a relayed request: the headers the relay
// names and the ones HTTP itself needs, nothing the HTTP library adds.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "server/tests/ServerHarness.h"

namespace tovren::linktest {
namespace {

// Headers every relayed request carries: HTTP's own and the app's signature.
const std::set<std::string> always = {"host", "content-length", "x-tovren-nonce",
                                      "x-tovren-timestamp", "x-tovren-proof"};
// A run's own report goes on unsigned.
const std::set<std::string> unsignedOnly = {"host", "content-length"};

// Keeps the names and drops the values, so a whole request can be compared with one of the sets
// above. Equality fails on an extra header just as on a missing one.
std::set<std::string> names(const DaemonRequest& request) {
    std::set<std::string> out;
    for (const auto& [name, value] : request.headers) out.insert(name);
    return out;
}

// Each request has a body but names no content type, which is where an HTTP library might fill in
// a default. The exact comparison of names would show such an addition.
TEST(RelayedHeaders, BodiesWithoutAContentTypeGainNone) {
    ServerHarness harness;
    harness.daemon().answer(DaemonReply::json(200, "{}"));
    HeaderList trelmar = {{"x-tovren-page-secret", harness.pageSecret()}};
    struct Case {
        const char* name;
        const char* method;
        const char* target;
        HeaderList headers;
        // Defaults to true because the run report is the one case here that goes on without the
        // app's signature.
        bool signedByApp = true;
    } cases[] = {
        {"run cancel", "POST", "/api/runs/abc123/cancel", harness.pageHeaders()},
        {"run report", "POST", "/api/runs/abc123/report", {}, false},
        {"plan limits", "POST", "/api/plan-limits", harness.pageHeaders()},
        {"plan limits put", "PUT", "/api/plan-limits/x", harness.pageHeaders()},
        {"meeting links", "POST", "/api/trelmar/links", trelmar},
        {"meeting links patch", "PATCH", "/api/trelmar/links/1", trelmar},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = harness.daemon().receivedCount();
        harness.call(c.method, c.target, c.headers, "{\"a\":1}");
        // Asserted, not just expected, because the next line reads the entry at this index.
        // Indexes start at zero, so with two requests already recorded the new one is at 2, which
        // is the value of before.
        ASSERT_TRUE(harness.daemon().waitForRequests(before + 1));
        const DaemonRequest seen = harness.daemon().received().at(before);
        EXPECT_EQ(seen.method, c.method);
        EXPECT_EQ(seen.body, "{\"a\":1}");
        EXPECT_EQ(names(seen), c.signedByApp ? always : unsignedOnly);
        EXPECT_EQ(seen.proofValid, c.signedByApp);
    }
}

TEST(RelayedHeaders, ANamedContentTypeIsSentAsTheRelayNamedIt) {
    ServerHarness harness;
    harness.daemon().answer(DaemonReply::json(200, "{}"));
    harness.call("POST", "/api/runs/abc123/cancel",
                 harness.pageHeadersPlus({{"Content-Type", "application/json"}}), "{}");
    const auto seen = harness.daemon().received();
    ASSERT_EQ(seen.size(), 1u);
    // The five names of a signed request plus the one the page gave, so naming a content type must
    // bring no other header with it.
    std::set<std::string> expected = always;
    expected.insert("content-type");
    EXPECT_EQ(names(seen[0]), expected);
    EXPECT_EQ(seen[0].headers.at("content-type"), "application/json");
}

// Here the server itself starts the request to the daemon. A task is created, given a launch plan,
// tied to run-abc123 and session s1, and marked as started; when the page then takes the thread
// over, the run's limits are released. The order counts, as each step builds on the task state
// left by the one before.
TEST(RelayedHeaders, TheBodylessReleaseOfARunsLimitsCarriesNoContentType) {
    ServerHarness harness;
    auto page = [&](const std::string& method, const std::string& target, const std::string& body) {
        return harness.call(method, target, harness.pageHeaders(), body);
    };
    ASSERT_EQ(page("POST", "/api/workspace/w/tasks", "{\"id\":\"t1\",\"title\":\"T\"}").status,
              201);
    ASSERT_EQ(harness
                  .daemonCall("PUT", "/api/workspace/w/tasks/t1/launch",
                              "{\"plan\":{\"runId\":\"run-abc123\",\"engine\":\"claude\",\"cwd\":"
                              "\"/src\"},\"expectRunId\":null,\"answeredAskedAt\":null}")
                  .status,
              200);
    ASSERT_EQ(
        page("PATCH", "/api/workspace/w/tasks/t1",
             "{\"agent\":{\"pendingLaunch\":{\"runId\":\"run-abc123\"},\"sessionId\":\"s1\"}}")
            .status,
        200);
    ASSERT_EQ(harness
                  .daemonCall("PUT", "/api/workspace/w/tasks/t1/pending-launch",
                              "{\"runId\":\"run-abc123\",\"status\":\"started\"}")
                  .status,
              200);
    // A reply is needed from here on. The earlier steps send the daemon nothing, which the single
    // recorded request below confirms.
    harness.daemon().answer(DaemonReply::json(200, "{}"));
    ASSERT_EQ(
        page("PUT", "/api/workspace/w/tasks/t1/thread/owner", "{\"sessionId\":\"s1\"}").status,
        200);
    const auto seen = harness.daemon().received();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, "/api/runs/run-abc123/release-limits");
    // The body is empty, yet content-length is still among the expected names; content-type is
    // not.
    EXPECT_EQ(seen[0].body, "");
    EXPECT_EQ(names(seen[0]), always);
}

}  // namespace
}  // namespace tovren::linktest
