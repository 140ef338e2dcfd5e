// The meeting-link proxy: always signed, only the content type sent, the
// daemon's two version headers passed back, every answer no-store.
#include <gtest/gtest.h>

#include "agent/AgentdStatus.h"
#include "server/tests/ServerHarness.h"

namespace tovren::linktest {
namespace {

// Sends page requests for /api/trelmar through the server to a scripted daemon and checks what
// crosses in each direction. A test sets the daemon's reply first, then calls with the page secret
// that door adds in front of any further headers. The answer shows what the page gets to see, and
// the daemon's record of received requests shows what was forwarded.
HeaderList door(ServerHarness& harness, HeaderList more = {}) {
    HeaderList headers = {{"x-tovren-page-secret", harness.pageSecret()}};
    headers.insert(headers.end(), more.begin(), more.end());
    return headers;
}

TEST(TrelmarProxy, VersionHeadersAndNoStore) {
    ServerHarness harness;
    DaemonReply reply = DaemonReply::json(200, "{\"links\":[]}");
    reply.headers.emplace_back("X-Tovren-Trelmar-Gen", "7");
    reply.headers.emplace_back("X-Tovren-Trelmar-Rev", "-2");
    harness.daemon().answer(reply);
    auto answer = harness.call("GET", "/api/trelmar/links?x=1", door(harness));
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, "{\"links\":[]}");
    EXPECT_EQ(answer.header("x-tovren-trelmar-gen"), "7");
    EXPECT_EQ(answer.header("x-tovren-trelmar-rev"), "-2");
    EXPECT_EQ(answer.header("cache-control"), "no-store");
    EXPECT_EQ(answer.header("x-content-type-options"), "nosniff");
    EXPECT_EQ(answer.header("content-type"), "application/json; charset=utf-8");
}

// A value is copied when it is a whole number that fits a signed 64-bit integer.
// -9223372036854775808 is the smallest such number and passes, while 99999999999999999999 exceeds
// the largest, 9223372036854775807, and is dropped.
TEST(TrelmarProxy, OnlyIntegerVersionsAreCopied) {
    ServerHarness harness;
    struct Case {
        const char* value;
        bool copied;
    } cases[] = {{"+7", true},
                 {"1.5", false},
                 {"abc", false},
                 {"", false},
                 {"99999999999999999999", false},
                 {"-9223372036854775808", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        DaemonReply reply = DaemonReply::json(200, "{}");
        reply.headers.emplace_back("X-Tovren-Trelmar-Gen", c.value);
        harness.daemon().answer(reply);
        auto answer = harness.call("GET", "/api/trelmar", door(harness));
        EXPECT_EQ(answer.has("x-tovren-trelmar-gen"), c.copied);
        if (c.copied) {
            // The text is passed on as it came, so "+7" keeps its plus sign and is not rewritten
            // as 7.
            EXPECT_EQ(answer.header("x-tovren-trelmar-gen"), c.value);
        }
    }
}

TEST(TrelmarProxy, NoContentHasNoTypeAndNoBody) {
    // The type is absent because there is no content to describe, yet the length is still stated
    // as 0.
    ServerHarness harness;
    harness.daemon().answer(DaemonReply::noContent());
    auto answer = harness.call("DELETE", "/api/trelmar/links/1", door(harness));
    EXPECT_EQ(answer.status, 204);
    EXPECT_FALSE(answer.has("content-type"));
    EXPECT_EQ(answer.header("content-length"), "0");
    EXPECT_EQ(answer.header("cache-control"), "no-store");
}

TEST(TrelmarProxy, PageHeadersStayBehind) {
    ServerHarness harness;
    harness.daemon().answer(DaemonReply::json(200, "{}"));
    // Four headers that must not be forwarded go in beside the content type, which must, so one
    // request shows both sides of the rule.
    harness.call("POST", "/api/trelmar/book",
                 door(harness, {{"Origin", "http://127.0.0.1:" + std::to_string(harness.port())},
                                {"Content-Type", "application/json"},
                                {"x-tovren-sidecar", "x"},
                                {"x-tovren-run", "run-abc123"}}),
                 "{\"slot\":1}");
    auto seen = harness.daemon().received();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].body, "{\"slot\":1}");
    EXPECT_EQ(seen[0].headers["content-type"], "application/json");
    for (const char* hidden :
         {"origin", "x-tovren-page-secret", "x-tovren-sidecar", "x-tovren-run"})
        EXPECT_FALSE(seen[0].has(hidden)) << hidden;
    // The daemon can verify the signature although the page's own credentials were removed on the
    // way.
    EXPECT_TRUE(seen[0].proofValid);
}

TEST(TrelmarProxy, UnavailableNeverCarriesTheReason) {
    ServerHarness harness;
    harness.stopDaemon();
    // The reason is set before the call and cleared only once the answer is in, so it is available
    // while the 503 is being built.
    harness.agentd().report(std::string("node is missing"));
    auto answer = harness.call("GET", "/api/trelmar", door(harness));
    harness.agentd().report(std::nullopt);
    EXPECT_EQ(answer.status, 503);
    EXPECT_EQ(answer.body, "{\"error\":\"engine not running\"}");
    EXPECT_EQ(answer.header("cache-control"), "no-store");
}

TEST(TrelmarProxy, InvalidDaemonAnswer) {
    ServerHarness harness;
    // A 200 status alone is not enough: an HTML body becomes a 502 with the server's own error
    // text, and nothing of the page is passed on.
    harness.daemon().answer(DaemonReply::text(200, "<html>", "text/html"));
    auto answer = harness.call("GET", "/api/trelmar", door(harness));
    EXPECT_EQ(answer.status, 502);
    EXPECT_EQ(answer.body, "{\"error\":\"invalid engine response\"}");
    EXPECT_EQ(answer.header("cache-control"), "no-store");
}

}  // namespace
}  // namespace tovren::linktest
