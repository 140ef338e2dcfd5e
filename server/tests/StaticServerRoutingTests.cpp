// The routing frame and the route table over real sockets.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "server/GoogleCalendarGateway.h"
#include "server/http/LocalRequest.h"
#include "server/http/LocalResponse.h"
#include "server/tests/QuietPackEngine.h"
#include "server/tests/ServerTestSupport.h"
#include "settings/AppSettings.h"
#include "support/Json.h"

namespace tovren::servertest {
namespace {

// Sends requests over loopback sockets and checks the route each one takes through the server:
// host guard, origin guard, run credentials, launch flags, then the pack engine, the Google
// gateway or the files. A test starts the server first, because the port it listens on goes into
// the Host line, then compares the parsed reply. The table test writes its own request text so
// that it can leave out or distort that line. The last two tests plug in a ThreadedGoogle that
// keeps the connection beyond the routing call, to check that a request gets one answer and that
// an answer after the server's end goes nowhere.
class ServerRouting : public ServerFixture {};

TEST_F(ServerRouting, HealthProbeAnswer) {
    startServer();
    const Reply reply = get("/api/health");
    // The body is compared as text, so the time and the instance id have to be the same on each
    // run. The keys stand in alphabetical order; another order would fail here although the JSON
    // would mean the same.
    const std::string body = R"({"at":1700000000123,"instanceId":"instance-1","ok":true,)"
                             R"("service":"tovren-local"})";
    // Comparing the raw reply also pins the order and spelling of the headers, which the parsed
    // checks elsewhere would let change.
    EXPECT_EQ(reply.raw,
              "HTTP/1.1 200 OK\r\n"
              "Content-Type: application/json; charset=utf-8\r\n"
              "Content-Length: " +
                  std::to_string(body.size()) +
                  "\r\n"
                  "Cache-Control: no-cache\r\n"
                  "Connection: close\r\n"
                  "\r\n" +
                  body);
}

TEST_F(ServerRouting, FrameGuardsAndDispatch) {
    startServer();
    // Read after startServer, since the rows below need the port of the running server.
    const std::string p = std::to_string(port);
    struct Case {
        const char* name;
        std::string method;
        std::string target;
        std::optional<std::string> host;  // none: no Host line
        std::string extra;
        int status;
        // Searched for as a substring, so a row may give the whole body or just the words that
        // tell one refusal from another.
        std::string bodyHas;
        // Sensitivity follows the path even when the request is refused: a wrong host gets
        // no-store on /api/mail/inbox but no-cache on /api/health.
        std::string cache;
    };
    const std::string local = "127.0.0.1:" + p;
    const std::vector<Case> cases = {
        {"no host", "GET", "/api/health", std::nullopt, "", 403, R"({"error":"host not allowed"})",
         "no-cache"},
        {"another machine", "GET", "/api/health", "example.com:" + p, "", 403, "host not allowed",
         "no-cache"},
        {"host without port", "GET", "/api/health", "127.0.0.1", "", 403, "host not allowed",
         "no-cache"},
        {"another port", "GET", "/api/health", "127.0.0.1:1", "", 403, "host not allowed",
         "no-cache"},
        {"ipv6 loopback", "GET", "/api/health", "[::1]:" + p, "", 403, "host not allowed",
         "no-cache"},
        {"wrong host, sensitive path", "GET", "/api/mail/inbox", "evil:" + p, "", 403,
         "host not allowed", "no-store"},
        {"wrong host, sensitive raw prefix", "GET", "/api/health-data/x", "evil", "", 403,
         "host not allowed", "no-store"},
        {"wrong host, static", "GET", "/", "evil:" + p, "", 403, "host not allowed", "no-cache"},
        {"localhost in capitals", "GET", "/api/health", "LOCALHOST:" + p, "", 200, "tovren-local",
         "no-cache"},
        {"localhost origin", "GET", "/api/health", local, "Origin: http://localhost:" + p + "\r\n",
         200, "tovren-local", "no-cache"},
        {"blank origin", "GET", "/api/health", local, "Origin:  \r\n", 200, "tovren-local",
         "no-cache"},
        {"foreign origin", "GET", "/api/health", local, "Origin: http://evil.example\r\n", 403,
         R"({"error":"origin not allowed"})", "no-cache"},
        {"null origin", "GET", "/api/health", local, "Origin: null\r\n", 403, "origin not allowed",
         "no-cache"},
        {"upper-case scheme", "GET", "/api/health", local, "Origin: HTTP://127.0.0.1:" + p + "\r\n",
         403, "origin not allowed", "no-cache"},
        {"foreign origin, sensitive", "POST", "/api/ray/x", local,
         "Origin: https://127.0.0.1:" + p + "\r\n", 403, "origin not allowed", "no-store"},
        {"origin not examined for static files", "GET", "/", local,
         "Origin: http://evil.example\r\n", 200, "<!doctype html>", "no-store"},
        // The sidecar's fetch answers with its own refusal, not the host guard's.
        {"health fetch before the host guard", "GET", "/native/health/fetch", "evil", "", 403,
         R"({"error":"forbidden"})", "no-store"},
        {"health-data routes need the page", "GET", "/api/health-data/oura", local, "", 403,
         R"({"error":"forbidden"})", "no-store"},
        {"no pack engine", "GET", "/api/packs", local, "", 200, R"({"checking":false,"packs":[]})",
         "no-store"},
        {"percent-encoded api path", "GET", "/api/%68ealth", local, "", 200, "tovren-local",
         "no-cache"},
        {"query never reaches the table", "GET", "/api/health?x=1&y=/", local, "", 200,
         "tovren-local", "no-cache"},
        {"post of the probe", "POST", "/api/health", local, "", 404, R"({"error":"not found"})",
         "no-cache"},
        {"unknown api path", "DELETE", "/api/nothing", local, "", 404, R"({"error":"not found"})",
         "no-cache"},
        {"google sign-in root", "GET", "/auth/google", local, "", 404, R"({"error":"not found"})",
         "no-cache"},
        {"google sign-in beneath", "POST", "/auth/google/start", local, "", 404,
         R"({"error":"not found"})", "no-cache"},
        {"calendar routes", "GET", "/api/calendar/events", local, "", 404,
         R"({"error":"not found"})", "no-cache"},
        {"auth/google plus letters is a page route", "GET", "/auth/googlex", local,
         "Origin: http://evil\r\n", 200, "<!doctype html>", "no-store"},
        {"run credential without run", "GET", "/api/workspace/w/tasks/t", local,
         "x-tovren-run-token: tok\r\n", 403, R"({"error":"run credential required"})", "no-cache"},
        {"blank run id", "GET", "/api/workspace/w/tasks/t", local,
         "x-tovren-run-token: tok\r\nx-tovren-run:  \r\n", 403, "run credential required",
         "no-cache"},
        {"run credential is not yet honoured", "GET", "/api/workspace/w/tasks/t", local,
         "x-tovren-run-token: tok\r\nx-tovren-run: run-123\r\n", 403,
         R"({"error":"run access denied"})", "no-cache"},
        {"blank run token counts as none", "GET", "/api/health", local,
         "x-tovren-run-token: \t\r\n", 200, "tovren-local", "no-cache"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Put together by hand because a row may need a request without a Host line. The "no host"
        // row becomes the request line followed directly by the blank line.
        std::string text = c.method + " " + c.target + " HTTP/1.1\r\n";
        if (c.host) text += "Host: " + *c.host + "\r\n";
        // A non-empty extra ends its own line, so the CRLF added here is the blank line that
        // closes the head. Without it the server would go on waiting for more headers.
        text += c.extra + "\r\n";
        const Reply reply = roundTrip(port, text);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_NE(reply.body.find(c.bodyHas), std::string::npos) << reply.body;
        EXPECT_EQ(reply.header("Cache-Control"), c.cache);
        // Refusals close the connection just as successes do, which is also what lets the client
        // read to the end.
        EXPECT_EQ(reply.header("Connection"), "close");
    }
}

// The rows show how the flags combine. --qa-isolated closes the daemon's routes, --qa-agentd opens
// /api/runs again but not /api/ray or the agent hosts, and adding --qa-mcp opens the agent hosts
// too. --qa-mcp without isolation closes nothing.
TEST_F(ServerRouting, TestIsolationClosesDaemonRoutes) {
    struct Case {
        std::vector<std::string> flags;
        std::string target;
        // False says only that the isolation refusal is absent; the route may still fail for
        // another reason.
        bool closed;
    };
    const std::vector<Case> cases = {
        {{"--qa-isolated"}, "/api/mail/x", true},
        {{"--qa-isolated"}, "/api/runs", true},
        {{"--qa-isolated"}, "/api/runs/abc/report", true},
        {{"--qa-isolated"}, "/api/workspace/w/agent-hosts/h", true},
        {{"--qa-isolated"}, "/api/health", false},
        {{"--qa-isolated", "--qa-agentd"}, "/api/runs", false},
        {{"--qa-isolated", "--qa-agentd"}, "/api/ray", true},
        {{"--qa-isolated", "--qa-agentd"}, "/api/workspace/w/agent-hosts/h", true},
        {{"--qa-isolated", "--qa-agentd", "--qa-mcp"}, "/api/workspace/w/agent-hosts/h", false},
        {{"--qa-mcp"}, "/api/mail/x", false},
    };
    for (const auto& c : cases) {
        // The first element takes the place of the program name, as in argv, and the flags follow
        // it.
        std::vector<std::string> arguments = {"tovren"};
        arguments.insert(arguments.end(), c.flags.begin(), c.flags.end());
        // Fresh settings for each row keep the flags of one row out of the next.
        ServerSettings settings = shortSettings();
        editApp(settings).flags = LaunchFlags::from(arguments);
        // The previous row's server is destroyed before the next one starts, so the two never run
        // side by side.
        server.reset();
        startServer(settings);
        SCOPED_TRACE(c.target + " with " + std::to_string(c.flags.size()) + " flags");
        // The page secret goes with each request, so that a 403 for a missing page cannot take the
        // place of the 503 looked for here.
        const Reply reply = get(c.target, "x-tovren-page: " + std::string(pageSecret) + "\r\n");
        if (c.closed) {
            EXPECT_EQ(reply.status, 503);
            EXPECT_EQ(reply.body, R"({"error":"qa-isolated"})");
            EXPECT_EQ(reply.header("Cache-Control"), "no-store");
        } else {
            // The status is left out because it differs by route once isolation lets the request
            // through.
            EXPECT_NE(reply.body, R"({"error":"qa-isolated"})");
        }
    }
}

TEST_F(ServerRouting, PackEngineGetsItsRoutesFirst) {
    auto root = folder.base() / "packs";
    // The test keeps its own reference to the engine, so it can still stop it at the end.
    auto packs = quietPackEngine(root);
    startServer(shortSettings(), packs);
    // Started by the copy that owns the port: its store is in place.
    EXPECT_TRUE(std::filesystem::exists(root / "pieces"));

    auto listing = get("/audio/produced/rain/packs.json");
    EXPECT_EQ(listing.status, 200);
    EXPECT_EQ(listing.body, R"({"packs":[]})");
    EXPECT_EQ(listing.header("Content-Type"), "application/json");
    EXPECT_EQ(listing.header("Cache-Control"), "no-store");
    // HEAD must announce the length GET would send, 12 bytes for {"packs":[]}, and send none of
    // them.
    auto head = request("HEAD", "/audio/produced/rain/packs.json");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("Content-Length"), "12");
    EXPECT_EQ(head.body, "");
    // Paths the engine does not know fall to the files.
    EXPECT_EQ(get("/audio/produced/other").status, 404);
    EXPECT_EQ(get("/audio/produced/rain/rain-one/pad-0.opus").status, 404);
    // The engine knows this path but not for GET, hence 405 where an unknown path gives 404.
    EXPECT_EQ(get("/api/packs/rain/ensure").status, 405);
    // With an engine the listing has a cache member; the "no pack engine" row of the table test
    // shows the answer without it.
    EXPECT_EQ(get("/api/packs").body,
              R"({"cache":{"bytes":0,"cap":400000000},"checking":false,"packs":[]})");
    // The prefix has to end at a path boundary, so extra letters do not reach the pack listing.
    EXPECT_EQ(get("/api/packsx").status, 404);
    packs->stop();
}

// A Google service that answers from another thread, as the real one does
// when its HTTP calls come back.
class ThreadedGoogle final : public GoogleCalendarGateway {
public:
    ~ThreadedGoogle() override {
        // Destroying a std::thread that is still joinable ends the program, so each worker is
        // joined first.
        for (auto& t : threads) t.join();
    }
    // Either parks the connection for the test or answers from a new thread. Both outlast this
    // call, which is why the connection is held by shared_ptr.
    void route(std::shared_ptr<LocalConnection> connection, const LocalRequest& request,
               const std::string& path) override {
        if (path == "/api/calendar/hold") {
            std::lock_guard lock(mutex);
            held = connection;
            changed.notify_all();
            // Returning without an answer leaves the client waiting, the state the late-answer
            // test needs.
            return;
        }
        // Path and method are copied into the worker, because it may run after route has returned
        // and the request reference has ended.
        threads.emplace_back([connection, path, method = request.method] {
            LocalResponse::sendJSON(*connection, 200, Json{{"path", path}, {"method", method}});
            LocalResponse::sendJSON(*connection, 500, Json{{"second", true}});  // ignored
        });
    }
    void disconnect(std::function<void(bool)> completion) override { completion(true); }

    std::shared_ptr<LocalConnection> waitForHeld() {
        std::unique_lock lock(mutex);
        // The predicate is tested before the first sleep, so a connection parked before this call
        // is returned at once.
        changed.wait(lock, [&] { return held != nullptr; });
        return held;
    }

    // Filled by route without taking the mutex, so route must not run on two threads at once.
    std::vector<std::thread> threads;
    std::mutex mutex;
    std::condition_variable changed;
    std::shared_ptr<LocalConnection> held;
};

TEST_F(ServerRouting, AnswersFromOtherThreadsArriveOnceWhole) {
    auto google = std::make_shared<ThreadedGoogle>();
    startServer(shortSettings(), nullptr, google);
    const Reply reply = request("PATCH", "/api/calendar/events/e1");
    EXPECT_EQ(reply.status, 200);
    // The gateway's second answer, the 500, comes from the same thread right after this one, so
    // the first to be sent is the one that counts. Slashes are expected in escaped form.
    EXPECT_EQ(reply.body, R"({"method":"PATCH","path":"\/api\/calendar\/events\/e1"})");
}

TEST_F(ServerRouting, LateAnswerAfterTheServerStoppedIsDropped) {
    auto google = std::make_shared<ThreadedGoogle>();
    startServer(shortSettings(), nullptr, google);
    RawClient client(port);
    ASSERT_TRUE(client.send(requestText("GET", "/api/calendar/hold", port)));
    // Stopping before the request has reached the gateway would leave no connection to answer
    // late.
    auto held = google->waitForHeld();
    server.reset();
    EXPECT_TRUE(client.closedWithoutAnswer());
    // Neither an answer nor a cancel may touch the stopped server's queue.
    LocalResponse::sendJSON(*held, 200, Json{{"late", true}});
    held->cancel();
    // Both references are dropped, the local one and the gateway's, so the connection itself is
    // also destroyed after its server.
    held.reset();
    google->held.reset();
}

}  // namespace
}  // namespace tovren::servertest
