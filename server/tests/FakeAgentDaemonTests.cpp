// The fake daemon is a test tool; these checks make sure it reports what it
// receives faithfully before other tests rely on it.
#include "server/tests/FakeAgentDaemon.h"

#include <gtest/gtest.h>

#include "server/http/SidecarChallenges.h"
#include "support/Clock.h"

namespace tovren::linktest {
namespace {

const std::string token(64, 'a');

HttpRequest call(const FakeAgentDaemon& daemon, std::string method, std::string target,
                 std::string body = {}) {
    HttpRequest request;
    request.method = std::move(method);
    request.url = daemon.baseUrl() + target;
    request.body = std::move(body);
    request.timeout = std::chrono::seconds(10);
    return request;
}

TEST(FakeAgentDaemonTest, VerifiesSignedCallsAndKeepsTheRawTarget) {
    FakeAgentDaemon daemon(token);
    daemon.answer(DaemonReply::json(200, "{\"ok\":true}"));
    HttpClient client;

    auto request = call(daemon, "POST", "/api/runs/../x%2Fy?limit=5", "{\"a\":1}");
    ASSERT_TRUE(SidecarChallenges::sign(request, token, toUnixMillis(SystemClock::shared().now())));
    auto result = client.sendAndWait(request);
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result.response->status, 200);
    EXPECT_EQ(result.response->body, "{\"ok\":true}");

    auto unsigned_ = call(daemon, "GET", "/api/runs/health");
    ASSERT_TRUE(client.sendAndWait(unsigned_).ok());

    auto forged = call(daemon, "GET", "/api/runs/health");
    ASSERT_TRUE(SidecarChallenges::sign(forged, std::string(64, 'b'),
                                        toUnixMillis(SystemClock::shared().now())));
    ASSERT_TRUE(client.sendAndWait(forged).ok());

    auto seen = daemon.received();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].target, "/api/runs/../x%2Fy?limit=5");
    EXPECT_EQ(seen[0].body, "{\"a\":1}");
    EXPECT_TRUE(seen[0].carriesProof);
    EXPECT_TRUE(seen[0].proofValid);
    EXPECT_FALSE(seen[1].carriesProof);
    EXPECT_FALSE(seen[1].proofValid);
    EXPECT_TRUE(seen[2].carriesProof);
    EXPECT_FALSE(seen[2].proofValid);
}

TEST(FakeAgentDaemonTest, HeldAnswerArrivesAfterTheCallersTimeout) {
    FakeAgentDaemon daemon(token);
    daemon.answer(DaemonReply::late(DaemonReply::json(200, "{}")));
    HttpClient client;
    auto request = call(daemon, "GET", "/slow");
    request.timeout = std::chrono::milliseconds(100);
    auto result = client.sendAndWait(request);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error->kind, HttpError::Kind::timedOut);
    daemon.releaseHeld();
    EXPECT_TRUE(daemon.waitUntilReleased());
}

TEST(FakeAgentDaemonTest, RedirectIsNotFollowedByDefault) {
    FakeAgentDaemon daemon(token);
    daemon.answer(DaemonReply::redirect(daemon.baseUrl() + "/elsewhere"));
    HttpClient client;
    auto result = client.sendAndWait(call(daemon, "GET", "/api/plan-limits"));
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result.response->status, 302);
    EXPECT_EQ(daemon.receivedCount(), 1u);
}

TEST(FakeAgentDaemonTest, SignsItsOwnCallsLikeTheServerExpects) {
    FakeAgentDaemon daemon(token);
    auto request = daemon.signedCall("PUT", 55180, "/api/workspace/w/tasks/t/launch", "{}");
    std::map<std::string, std::string> headers;
    for (auto& [name, value] : request.headers) {
        std::string lower = name;
        for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
        headers[lower] = value;
    }
    SidecarChallenges server;
    EXPECT_TRUE(server.verify(headers, token, "PUT", "/api/workspace/w/tasks/t/launch", "{}"));
}

}  // namespace
}  // namespace tovren::linktest
