// Reading requests off real loopback sockets: pieces, limits, early closes,
// bad input and idle peers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <vector>
#include <thread>

#include "server/tests/ServerTestSupport.h"

namespace tovren::servertest {
namespace {

class ServerReading : public ServerFixture {
protected:
    // Sends `bytes` on a new connection and reads the answer to its end.
    Reply exchange(const std::string& bytes) {
        RawClient client(port);
        EXPECT_TRUE(client.send(bytes));
        return parseReply(client.readAll());
    }
};

TEST_F(ServerReading, RequestSplitIntoManyPiecesIsAnsweredOnceWhole) {
    startServer();
    RawClient client(port);
    const std::string text = requestText("GET", "/api/health", port);
    for (char c : text) ASSERT_TRUE(client.send(std::string_view(&c, 1)));
    const Reply reply = parseReply(client.readAll());
    EXPECT_EQ(reply.status, 200);
    EXPECT_NE(reply.body.find("tovren-local"), std::string::npos);
}

TEST_F(ServerReading, BodyArrivingLaterIsWaitedFor) {
    startServer();
    RawClient client(port);
    ASSERT_TRUE(client.send("POST /api/nothing HTTP/1.1\r\nHost: 127.0.0.1:" +
                            std::to_string(port) + "\r\nContent-Length: 10\r\n\r\n"));
    ASSERT_TRUE(client.send("01234"));
    ASSERT_TRUE(client.send("56789-and-more-ignored"));
    const Reply reply = parseReply(client.readAll());
    EXPECT_EQ(reply.status, 404);
    EXPECT_EQ(reply.body, R"({"error":"not found"})");
}

TEST_F(ServerReading, PeerThatStopsSendingEarlyGets400) {
    startServer();
    const std::vector<std::string> partials = {
        "",
        "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1",
        "POST /api/x HTTP/1.1\r\nHost: 127.0.0.1:1\r\nContent-Length: 5\r\n\r\nab",
    };
    for (const auto& partial : partials) {
        SCOPED_TRACE(partial);
        RawClient client(port);
        ASSERT_TRUE(client.send(partial));
        client.shutdownWrite();
        const Reply reply = parseReply(client.readAll());
        EXPECT_EQ(reply.status, 400);
        EXPECT_EQ(reply.body, R"({"error":"invalid request"})");
        EXPECT_EQ(reply.header("Cache-Control"), "no-cache");
    }
}

TEST_F(ServerReading, UnusableHeadsAreRefusedAtOnce) {
    startServer();
    // The client keeps its side open: the answer must not wait for a close.
    struct Case {
        const char* name;
        std::string head;
        int status;
        std::string body;
    };
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    const std::vector<Case> cases = {
        {"binary request line", std::string("\x01\xff\xfe\x00\x80\r\n\r\n", 9), 400,
         R"({"error":"invalid request"})"},
        {"single token", "GET\r\n" + host + "\r\n", 400, R"({"error":"invalid request"})"},
        {"negative length", "POST /api/x HTTP/1.1\r\n" + host + "Content-Length: -5\r\n\r\n", 400,
         R"({"error":"invalid request"})"},
        {"length just above 4 MiB",
         "POST /api/x HTTP/1.1\r\n" + host + "Content-Length: 4194305\r\n\r\n", 413,
         R"({"error":"request too large"})"},
        {"absurd length",
         "POST /api/x HTTP/1.1\r\n" + host + "Content-Length: 184467440737095516160000\r\n\r\n",
         413, R"({"error":"request too large"})"},
        // Only the announced length makes a request too large; a method of
        // that name is one no route serves.
        {"a method named TOO_LARGE", "TOO_LARGE /api/health HTTP/1.1\r\n" + host + "\r\n", 404,
         R"({"error":"not found"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Reply reply = exchange(c.head);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, c.body);
    }
}

TEST_F(ServerReading, AnswerSurvivesInputLeftUnread) {
    // Closing a socket with unread input resets the connection, which can
    // destroy the answer before the client reads it; the server drains first.
    startServer();
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    struct Case {
        const char* name;
        std::string bytes;
        int status;
    };
    const std::vector<Case> cases = {
        {"refused body sent anyway",
         "POST /api/x HTTP/1.1\r\n" + host + "Content-Length: 5000000\r\n\r\n" +
             std::string(5000000, 'b'),
         413},
        {"second request behind the first",
         "GET /api/health HTTP/1.1\r\n" + host + "\r\n" + std::string(300000, 'p'), 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Reply reply = exchange(c.bytes);
        EXPECT_EQ(reply.status, c.status);
    }
}

TEST_F(ServerReading, HeaderLinesWithoutColonAreSkipped) {
    startServer();
    const Reply reply =
        roundTrip(port, "GET /api/health HTTP/1.1\r\nno colon here\r\nHost: 127.0.0.1:" +
                            std::to_string(port) + "\r\n\r\n");
    EXPECT_EQ(reply.status, 200);
}

TEST_F(ServerReading, LargestBodyIsAcceptedAndRouted) {
    startServer();
    const std::string body(4194304, 'x');
    const Reply reply = request("POST", "/api/nothing", "", body);
    EXPECT_EQ(reply.status, 404);
    EXPECT_EQ(reply.body, R"({"error":"not found"})");
}

TEST_F(ServerReading, EndlessHeadIsRefusedAbovetheBufferCap) {
    startServer();
    RawClient client(port);
    // More than 4 MiB + 64 KiB without a blank line. The server drains what
    // follows its answer, so the whole stream can be sent.
    const std::string stream(4259840 + 70000, 'a');
    client.send(stream);
    client.shutdownWrite();
    const Reply reply = parseReply(client.readAll());
    EXPECT_EQ(reply.status, 413);
    EXPECT_EQ(reply.body, R"({"error":"request too large"})");
}

TEST_F(ServerReading, SilentConnectionIsClosedAfterTheIdleTime) {
    ServerSettings settings = shortSettings();
    settings.idleTimeout = std::chrono::milliseconds(150);
    startServer(settings);
    RawClient silent(port);
    EXPECT_TRUE(silent.closedWithoutAnswer());

    RawClient stalled(port);
    ASSERT_TRUE(stalled.send("GET /api/health HTTP/1.1\r\n"));
    EXPECT_TRUE(stalled.closedWithoutAnswer());

    // The server still answers afterwards.
    EXPECT_EQ(get("/api/health").status, 200);
}

TEST_F(ServerReading, WholeRequestHasADeadlineEvenWhileBytesTrickleIn) {
    ServerSettings settings = shortSettings();
    settings.idleTimeout = std::chrono::milliseconds(60000);
    settings.requestTimeout = std::chrono::milliseconds(200);
    startServer(settings);
    RawClient client(port);
    ASSERT_TRUE(client.send("GET /api/health HTTP/1.1\r\nX-Slow: "));
    EXPECT_TRUE(client.closedWithoutAnswer());
}

TEST_F(ServerReading, ADrippingConnectionDoesNotHoldUpOthers) {
    ServerSettings settings = shortSettings();
    settings.idleTimeout = std::chrono::milliseconds(60000);
    settings.requestTimeout = std::chrono::milliseconds(60000);
    startServer(settings);
    // A head of carriage returns that never ends: almost the whole buffer at
    // once, then one byte at a time for as long as the check runs.
    constexpr auto dripFor = std::chrono::seconds(20);
    std::atomic<bool> dripping{true};
    std::thread dripper([&] {
        RawClient slow(port);
        slow.send("GET /api/health HTTP/1.1\r\nX-Slow: " + std::string(4 * 1024 * 1024, '\r'));
        const auto until = std::chrono::steady_clock::now() + dripFor;
        while (std::chrono::steady_clock::now() < until) {
            if (!slow.send("\r")) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(8));
        }
        dripping = false;
    });
    int answered = 0;
    while (dripping) {
        const auto asked = std::chrono::steady_clock::now();
        EXPECT_EQ(get("/api/health").status, 200);
        EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(1));
        ++answered;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    dripper.join();
    EXPECT_GT(answered, 20);
}

TEST_F(ServerReading, BeyondTheConnectionCapTheOldestIdleOnesAreClosed) {
    ServerSettings settings = shortSettings();
    settings.idleTimeout = std::chrono::milliseconds(60000);
    settings.requestTimeout = std::chrono::milliseconds(60000);
    settings.connectionLimits.connections = 8;
    startServer(settings);
    std::vector<std::unique_ptr<RawClient>> idle;
    for (int i = 0; i < 40; ++i) {
        idle.push_back(std::make_unique<RawClient>(port));
        ASSERT_TRUE(idle.back()->send("GET /api/health HTTP/1.1\r\n"));
    }
    // Every new request still gets in, at the cost of the oldest idle peers.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(get("/api/health").status, 200);
    for (int i = 0; i < 30; ++i) EXPECT_TRUE(idle[i]->closedWithoutAnswer()) << i;
    // The newest idle one is still open and still answered once it is done.
    ASSERT_TRUE(idle.back()->send("Host: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n"));
    EXPECT_EQ(parseReply(idle.back()->readAll()).status, 200);
}

TEST_F(ServerReading, BytesBufferedAcrossConnectionsAreCapped) {
    ServerSettings settings = shortSettings();
    settings.idleTimeout = std::chrono::milliseconds(60000);
    settings.requestTimeout = std::chrono::milliseconds(60000);
    settings.connectionLimits.bufferedBytes = 3 * 1024 * 1024 + 512 * 1024;
    startServer(settings);
    // Heads that never end, each under the one-request cap, together above
    // the shared one.
    std::vector<std::unique_ptr<RawClient>> heavy;
    for (int i = 0; i < 4; ++i) {
        heavy.push_back(std::make_unique<RawClient>(port));
        heavy.back()->send("GET /api/health HTTP/1.1\r\nX: " + std::string(1024 * 1024, 'a'));
        // Each one has been read before the next one starts.
        EXPECT_EQ(get("/api/health").status, 200);
    }
    EXPECT_TRUE(heavy[3]->closedWithoutAnswer());
    // What the first ones hold stays theirs: they are still answered.
    ASSERT_TRUE(heavy[0]->send("\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n"));
    EXPECT_EQ(parseReply(heavy[0]->readAll()).status, 200);
}

TEST_F(ServerReading, StoppingTheServerClosesOpenConnections) {
    startServer();
    RawClient waiting(port);
    ASSERT_TRUE(waiting.send("GET /api/health HTTP/1.1\r\n"));
    // Make sure the connection has been accepted and is being read.
    EXPECT_EQ(get("/api/health").status, 200);
    server.reset();
    EXPECT_TRUE(waiting.closedWithoutAnswer());
    EXPECT_FALSE(RawClient(port).connected());
}

}  // namespace
}  // namespace tovren::servertest
