// A server that goes away while the daemon has not answered yet closes the
// page's connection: never left open, never answered twice.
#include <gtest/gtest.h>

#include <future>

#include "server/tests/ServerHarness.h"

namespace tovren::linktest {
namespace {

// Stops the server while the daemon is still holding back its reply, once for each kind of
// exchange the server has with it. The page's request runs on a second thread, and the main thread
// stops the server only after the daemon has received the forwarded request. The connection must
// then end with no answer at all.
TEST(Teardown, OutstandingDaemonExchangesCloseTheirConnections) {
    struct Case {
        const char* name;
        const char* method;
        const char* target;
        bool page;
        HeaderList extra;
        std::string body;
    } cases[] = {
        {"ordinary proxy", "GET", "/api/runs/abc123", false, {}, ""},
        {"signed proxy", "POST", "/api/runs", true, {}, "{}"},
        {"plan limits", "GET", "/api/plan-limits", true, {}, ""},
        {"meeting links",
         "GET",
         "/api/trelmar",
         false,
         {{"x-tovren-page-secret", std::string(64, 'c')}},
         ""},
        {"run authorization",
         "GET",
         "/api/workspace/w/tasks/t1",
         false,
         {{"x-tovren-run", "run-abc123"}, {"x-tovren-run-token", "c"}},
         ""},
        {"wipe", "POST", "/api/wipe", true, {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServerHarness harness;
        harness.daemon().answer(DaemonReply::late(DaemonReply::json(200, "{}")));
        HeaderList headers = c.page ? harness.pageHeadersPlus(c.extra) : c.extra;
        // Copied before the second thread starts, so that thread does not ask the harness while it
        // is being stopped.
        const unsigned short port = harness.port();
        auto pending = std::async(std::launch::async, [&] {
            return roundTrip(port, requestText(c.method, c.target, port, headers, c.body));
        });
        ASSERT_TRUE(harness.daemon().waitForRequests(1));
        harness.stopServer();
        RawAnswer answer = pending.get();
        EXPECT_FALSE(answer.timedOut) << "the connection must not be left open";
        EXPECT_EQ(answer.answers, 0);
        // Released only after the checks, so the daemon's reply cannot be what ended the
        // connection.
        harness.daemon().releaseHeld();
        EXPECT_TRUE(harness.daemon().waitUntilReleased());
    }
}

}  // namespace
}  // namespace tovren::linktest
