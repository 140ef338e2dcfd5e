// Requests of agent runs: the daemon decides whether a run credential may act
// on the one task the request touches.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "server/tests/ServerHarness.h"

namespace tovren::linktest {
namespace {

const std::string run = "run-abc123";
const std::string credential = "credential-of-the-run";

// The two headers that make a request count as one from a run. The run id can be replaced to test
// malformed ids, while the credential stays the same.
HeaderList runHeaders(const std::string& runId = run) {
    return {{"x-tovren-run", runId}, {"x-tovren-run-token", credential}};
}

// GoogleTest builds a new fixture for each test, so each starts with its own server, daemon and
// data folder, and with task t1 as the only one created here.
struct RunAuthorizationTest : ::testing::Test {
    ServerHarness harness;
    void SetUp() override {
        // A task the run may read.
        auto created = harness.call("POST", "/api/workspace/local/tasks", harness.pageHeaders(),
                                    "{\"id\":\"t1\",\"title\":\"Write the report\"}");
        // A fatal failure in SetUp keeps the test body from running, so no test goes on to ask
        // about a task that was not created.
        ASSERT_EQ(created.status, 201);
    }
};

// The read succeeds only after one signed request to the daemon. The question names the run in its
// path and carries the credential, the user and the task id in its body, where "local" and "t1"
// come from the path of the page's request.
TEST_F(RunAuthorizationTest, DaemonSeesTheSignedQuestionAnd204LetsTheReadThrough) {
    harness.daemon().answer(DaemonReply::noContent());
    auto answer = harness.call("GET", "/api/workspace/local/tasks/t1", runHeaders());
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.json()["id"], "t1");
    auto seen = harness.daemon().received();
    // Has to be an assertion that stops the test, because the lines below read seen[0].
    ASSERT_TRUE(oneSignedRequest(seen, "POST", "/api/runs/run-abc123/authorize"));
    EXPECT_EQ(seen[0].headers["content-type"], "application/json");
    EXPECT_EQ(json::parse(seen[0].body),
              Json({{"token", credential}, {"user", "local"}, {"taskId", "t1"}}));
}

// Permission is the 204 alone. A 200 with a friendly body, an error, a redirect back to the same
// question and a broken exchange all end in the same 403 with the same text, so the caller can't
// tell them apart.
TEST_F(RunAuthorizationTest, AnyOtherAnswerRefuses) {
    struct Case {
        const char* name;
        DaemonReply reply;
    } cases[] = {
        {"200", DaemonReply::json(200, "{\"ok\":true}")},
        {"403", DaemonReply::json(403, "{}")},
        {"500", DaemonReply::json(500, "")},
        {"redirect", DaemonReply::redirect("/api/runs/run-abc123/authorize")},
        {"dropped", DaemonReply{204, "", {}, false, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        harness.daemon().answer(c.reply);
        auto answer = harness.call("GET", "/api/workspace/local/tasks/t1", runHeaders());
        EXPECT_EQ(answer.status, 403);
        EXPECT_EQ(answer.json(), Json({{"error", "run access denied"}}));
    }
}

// With the daemon's port refusing connections there is nobody to ask, and the request is refused
// as a denial, not reported as a server error.
TEST_F(RunAuthorizationTest, DaemonNotListeningRefuses) {
    harness.stopDaemon();
    auto answer = harness.call("GET", "/api/workspace/local/tasks/t1", runHeaders());
    EXPECT_EQ(answer.status, 403);
}

// The harness holds the 204 back until the server has answered by itself, then lets it go and
// checks that the caller got one answer and that the server still serves.
TEST_F(RunAuthorizationTest, LateAnswerIsARefusalAndNeverASecondAnswer) {
    // The late 204 lets nothing through.
    auto answer = harness.callPastALateAnswer(DaemonReply::noContent(), "GET",
                                              "/api/workspace/local/tasks/t1", runHeaders());
    EXPECT_EQ(answer.status, 403);
}

// Each case states the expected status and whether the daemon was asked to authorize. Requests
// outside the scope of a run, or with a malformed or missing run id, must be refused without that
// question. The daemon would say 204 to it, so a 403 here can only come from the server's own
// checks.
TEST_F(RunAuthorizationTest, ScopeDecidesBeforeTheDaemonIsAsked) {
    harness.daemon().answer(DaemonReply::noContent());
    struct Case {
        const char* name;
        const char* method;
        const char* target;
        std::string body;
        HeaderList headers;
        int status;
        bool asked;
    } cases[] = {
        {"comment without runId", "POST", "/api/workspace/local/tasks/t1/comments",
         "{\"text\":\"done\"}", runHeaders(), 201, true},
        {"comment with null runId", "POST", "/api/workspace/local/tasks/t1/comments",
         "{\"text\":\"a\",\"runId\":null,\"kind\":\"question\"}", runHeaders(), 201, true},
        {"comment with own runId", "POST", "/api/workspace/local/tasks/t1/comments",
         "{\"text\":\"b\",\"runId\":\"run-abc123\",\"kind\":\"report\"}", runHeaders(), 201, true},
        {"comment naming another run", "POST", "/api/workspace/local/tasks/t1/comments",
         "{\"text\":\"c\",\"runId\":\"run-other1\"}", runHeaders(), 403, false},
        {"comment with numeric runId", "POST", "/api/workspace/local/tasks/t1/comments",
         "{\"text\":\"c\",\"runId\":5}", runHeaders(), 403, false},
        {"task update", "PATCH", "/api/workspace/local/tasks/t1", "{\"title\":\"x\"}", runHeaders(),
         403, false},
        {"workspace read", "GET", "/api/workspace/local", "", runHeaders(), 403, false},
        {"own report", "POST", "/api/runs/run-abc123/report", "{}", runHeaders(), 204, false},
        {"another run's report", "POST", "/api/runs/run-other1/report", "{}", runHeaders(), 403,
         false},
        {"run id of 5", "GET", "/api/workspace/local/tasks/t1", "", runHeaders("abcde"), 403,
         false},
        {"run id of 65", "GET", "/api/workspace/local/tasks/t1", "",
         runHeaders(std::string(65, 'a')), 403, false},
        {"run id with a dot", "GET", "/api/workspace/local/tasks/t1", "", runHeaders("run.abc123"),
         403, false},
        {"credential without run",
         "GET",
         "/api/workspace/local/tasks/t1",
         "",
         {{"x-tovren-run-token", credential}},
         403,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The daemon's list of requests grows over the whole loop, so only the entries from this
        // index on belong to the current case.
        std::size_t before = harness.daemon().receivedCount();
        auto answer = harness.call(c.method, c.target, c.headers, c.body);
        EXPECT_EQ(answer.status, c.status);
        auto seen = harness.daemon().received();
        bool askedAuthorization = false;
        // Looks for the authorize question alone, not for any traffic: the run's own report does
        // reach the daemon, but its target ends in "/report", so that case expects asked to be
        // false.
        for (std::size_t i = before; i < seen.size(); ++i)
            askedAuthorization = askedAuthorization || seen[i].target.ends_with("/authorize");
        EXPECT_EQ(askedAuthorization, c.asked);
    }
}

// A report takes another path than a task request: it is passed on as it is, and the daemon's 204
// becomes the answer to the caller.
TEST_F(RunAuthorizationTest, ReportIsRelayedWithTheCredentialHeaders) {
    harness.daemon().answer(DaemonReply::noContent());
    auto answer =
        harness.call("POST", "/api/runs/run-abc123/report", runHeaders(), "{\"summary\":1}");
    EXPECT_EQ(answer.status, 204);
    auto seen = harness.daemon().received();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, "/api/runs/run-abc123/report");
    EXPECT_EQ(seen[0].headers["x-tovren-run"], run);
    EXPECT_EQ(seen[0].headers["x-tovren-run-token"], credential);
    // The relayed report is vouched for by the run's own two headers, unlike the authorize
    // question, which the server signs with its proof.
    EXPECT_FALSE(seen[0].carriesProof);
}

// The body names no run, so the runId in the stored comment must come from the request's headers.
TEST_F(RunAuthorizationTest, AuthorizedCommentIsAttributedToTheRun) {
    harness.daemon().answer(DaemonReply::noContent());
    auto answer = harness.call("POST", "/api/workspace/local/tasks/t1/comments", runHeaders(),
                               "{\"text\":\"finished\",\"kind\":\"report\"}");
    ASSERT_EQ(answer.status, 201);
    EXPECT_EQ(answer.json()["runId"], run);
}

}  // namespace
}  // namespace tovren::linktest
