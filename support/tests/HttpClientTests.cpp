/*
 * Runs HttpClient mainly against a scripted loopback server in the same process. The server parses
 * each request on its own thread, records it, then lets the script choose the raw answer or
 * withhold one. As recording comes before answering, a test that holds a response can look up what
 * went over the wire. Tests either block in sendAndWait or hand send a queue and inspect what
 * arrives there. Destroying a client settles its outstanding requests as cancelled, so where the
 * client's scope ends matters in the later tests.
 */
#include "support/HttpClient.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio.hpp>

#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/SerialQueue.h"
#include "testkit/Descriptors.h"

namespace tovren {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;

// One request as the fake server read it off the wire.
struct Received {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
    std::string body;

    // Expects a lower-case name, as the stored ones are, and returns the first match. A header
    // sent with no value gives "", an absent one nullopt; the checks for X-Empty and Expect depend
    // on that difference.
    std::optional<std::string> header(const std::string& name) const {
        for (const auto& [n, v] : headers) {
            if (n == name) return v;
        }
        return std::nullopt;
    }
};

// With withLength false, only the end of the connection tells the client where the body stops.
std::string reply(int status, const std::string& body = "",
                  const std::vector<std::string>& extraHeaders = {}, bool withLength = true) {
    // The server handles one request per connection, so it announces the close and the client does
    // not try to reuse the socket.
    std::string out = "HTTP/1.1 " + std::to_string(status) + " Status\r\nConnection: close\r\n";
    if (withLength) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    for (const auto& h : extraHeaders) out += h + "\r\n";
    return out + "\r\n" + body;
}

// A scripted HTTP/1.1 server on an ephemeral loopback port. The script turns
// each request into the raw bytes of the answer, or nullopt to never answer
// (the connection is then held open until the server goes away).
class FakeHttpServer {
public:
    using Script = std::function<std::optional<std::string>(const Received&)>;

    // Port 0 lets the system pick a free port. The acceptor listens before the constructor
    // returns, so a request sent at once waits in the backlog. The thread starts in the body, not
    // in the initializer list, because mutex_ and received_ are declared after thread_ and must
    // exist before a session uses them.
    explicit FakeHttpServer(Script script)
        : script_(std::move(script)),
          acceptor_(context_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
        // Written before the thread starts and not changed later, so url() needs no lock.
        port_ = acceptor_.local_endpoint().port();
        asio::co_spawn(context_, acceptLoop(), asio::detached);
        thread_ = std::thread([this] { context_.run(); });
    }

    ~FakeHttpServer() {
        // Stopping the context makes run() return even while sessions are waiting. The join must
        // come before the members are destroyed, as the thread uses them.
        context_.stop();
        thread_.join();
    }

    std::string url(const std::string& target) const {
        return "http://127.0.0.1:" + std::to_string(port_) + target;
    }

    // Returns a copy, so a test can go through it while the server thread keeps adding requests.
    std::vector<Received> received() const {
        std::lock_guard lock(mutex_);
        return received_;
    }

private:
    asio::awaitable<void> acceptLoop() {
        for (;;) {
            tcp::socket socket = co_await acceptor_.async_accept(asio::use_awaitable);
            // Each connection gets its own coroutine, so one that waits for its client does not
            // keep others from being accepted.
            asio::co_spawn(context_, session(std::move(socket)), asio::detached);
        }
    }

    // Serves a single request: reads the head, then what is missing of the body, records the
    // request, asks the script and writes the answer.
    asio::awaitable<void> session(tcp::socket socket) {
        std::string buffer;
        // The read may go past the blank line. headEnd counts only up to and including it, so what
        // stays in the buffer after the erase is the start of the body.
        std::size_t headEnd = co_await asio::async_read_until(socket, asio::dynamic_buffer(buffer),
                                                              "\r\n\r\n", asio::use_awaitable);
        Received request;
        std::string head = buffer.substr(0, headEnd);
        buffer.erase(0, headEnd);

        std::size_t lineEnd = head.find("\r\n");
        std::string requestLine = head.substr(0, lineEnd);
        auto firstSpace = requestLine.find(' ');
        auto lastSpace = requestLine.rfind(' ');
        request.method = requestLine.substr(0, firstSpace);
        // For "GET /ok HTTP/1.1" the spaces are at 3 and 7, which gives substr(4, 3), "/ok". The
        // target is kept undecoded so that tests can compare it byte for byte.
        request.target = requestLine.substr(firstSpace + 1, lastSpace - firstSpace - 1);
        std::size_t contentLength = 0;
        // The head ends with an empty line. It has no colon and is skipped, and at then equals
        // head.size(), which ends the loop.
        for (std::size_t at = lineEnd + 2; at < head.size();) {
            std::size_t end = head.find("\r\n", at);
            std::string line = head.substr(at, end - at);
            at = end + 2;
            auto colon = line.find(':');
            if (colon == std::string::npos) continue;
            std::string name = line.substr(0, colon);
            // The cast matters: tolower is undefined for negative values, which a plain char may
            // hold.
            for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            std::string value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.erase(0, 1);
            if (name == "content-length") contentLength = std::stoul(value);
            request.headers.emplace_back(name, value);
        }
        // Asks only for the missing bytes. With a length of 5 and two bytes already in the buffer
        // it waits for 3; asking for all 5 would hang.
        if (buffer.size() < contentLength) {
            co_await asio::async_read(socket, asio::dynamic_buffer(buffer),
                                      asio::transfer_exactly(contentLength - buffer.size()),
                                      asio::use_awaitable);
        }
        request.body = buffer.substr(0, contentLength);
        {
            // Recorded before the script runs, so the request is visible to the test even if no
            // answer is ever sent.
            std::lock_guard lock(mutex_);
            received_.push_back(request);
        }

        auto answer = script_(request);
        if (!answer) {
            // Letting the socket go out of scope would close it, and the client would see a lost
            // connection instead of silence.
            held_.push_back(std::move(socket));
            co_return;
        }
        co_await asio::async_write(socket, asio::buffer(*answer), asio::use_awaitable);
        std::error_code ignored;
        // Ends only the sending direction, which is how the client learns that a body without a
        // length, or one cut short, is over.
        socket.shutdown(tcp::socket::shutdown_send, ignored);
        // Let the client read everything before the socket is closed.
        char sink[256];
        // Closing a socket with unread input can reset the connection and discard data still on
        // its way. The loop reads until the client closes or an error occurs; it is skipped if the
        // shutdown already failed.
        while (!ignored)
            co_await socket.async_read_some(asio::buffer(sink),
                                            asio::redirect_error(asio::use_awaitable, ignored));
    }

    Script script_;
    // Declared before the acceptor and the held sockets, so that it is destroyed after them; they
    // need their context while closing.
    asio::io_context context_;
    tcp::acceptor acceptor_;
    unsigned short port_ = 0;
    std::vector<tcp::socket> held_;  // server thread only
    std::thread thread_;
    // Guards received_, which the server thread writes and the test thread reads.
    mutable std::mutex mutex_;
    std::vector<Received> received_;
};

// A plain request with a limit of 5 s, ample for loopback. Tests change the fields they are about.
HttpRequest get(std::string url) {
    HttpRequest request;
    request.url = std::move(url);
    request.timeout = 5s;
    return request;
}

TEST(HttpClient, ReportsStatusHeadersAndBody) {
    FakeHttpServer server([](const Received& r) -> std::optional<std::string> {
        if (r.target == "/ok")
            return reply(200, "hello",
                         {"Content-Type: text/plain", "X-Dup: first", "x-dup: second"});
        // A 204 has no body and here no length either; the client must finish without waiting for
        // one.
        if (r.target == "/empty") return reply(204, "", {}, false);
        return reply(404, "missing");
    });
    HttpClient client;

    struct Case {
        const char* target;
        int status;
        const char* body;
    };
    const Case cases[] = {{"/ok", 200, "hello"}, {"/empty", 204, ""}, {"/other", 404, "missing"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        auto result = client.sendAndWait(get(server.url(c.target)));
        // The streamed message is evaluated only when the assertion fails, so error is not
        // dereferenced on success.
        ASSERT_TRUE(result.ok()) << result.error->message;
        EXPECT_FALSE(result.error.has_value());
        EXPECT_EQ(result.response->status, c.status);
        EXPECT_EQ(result.response->body, c.body);
    }

    auto result = client.sendAndWait(get(server.url("/ok")));
    ASSERT_TRUE(result.ok());
    const auto& headers = result.response->headers;
    EXPECT_EQ(headers.at("content-type"), "text/plain");
    EXPECT_EQ(headers.at("content-length"), "5");
    EXPECT_EQ(headers.at("x-dup"), "second");  // names lower-cased, the later one wins
    // Lookups are case-sensitive, so callers have to ask for the lower-case name.
    EXPECT_EQ(headers.count("Content-Type"), 0u);
}

TEST(HttpClient, FollowsRedirectsOnlyWhenAsked) {
    FakeHttpServer server([](const Received& r) -> std::optional<std::string> {
        if (r.target == "/start") return reply(302, "moved", {"Location: /final", "X-Hop: 1"});
        if (r.target == "/loop") return reply(302, "", {"Location: /loop"});
        return reply(200, "final", {"X-End: 1"});
    });
    HttpClient client;

    auto notFollowed = client.sendAndWait(get(server.url("/start")));
    ASSERT_TRUE(notFollowed.ok());
    EXPECT_EQ(notFollowed.response->status, 302);
    EXPECT_EQ(notFollowed.response->headers.at("location"), "/final");
    EXPECT_EQ(notFollowed.response->body, "moved");
    // One request in total shows that the redirect target was not fetched behind the caller's
    // back.
    EXPECT_EQ(server.received().size(), 1u);

    auto request = get(server.url("/start"));
    request.followRedirects = true;
    auto followed = client.sendAndWait(request);
    ASSERT_TRUE(followed.ok());
    EXPECT_EQ(followed.response->status, 200);
    EXPECT_EQ(followed.response->body, "final");
    // Only the final answer's headers are reported.
    EXPECT_EQ(followed.response->headers.count("x-end"), 1u);
    EXPECT_EQ(followed.response->headers.count("x-hop"), 0u);
    EXPECT_EQ(followed.response->headers.count("location"), 0u);

    auto loop = get(server.url("/loop"));
    loop.followRedirects = true;
    loop.maxRedirects = 2;
    // The server already holds three requests from the steps above, so the loop is counted as a
    // difference.
    std::size_t before = server.received().size();
    auto tooMany = client.sendAndWait(loop);
    ASSERT_FALSE(tooMany.ok());
    EXPECT_FALSE(tooMany.response.has_value());
    EXPECT_EQ(tooMany.error->kind, HttpError::Kind::other);
    EXPECT_EQ(server.received().size() - before, 3u);  // the first request and two redirects
}

TEST(HttpClient, TimesOutWhenTheServerNeverAnswers) {
    // An empty optional tells the server to keep the connection open in silence, so only the
    // client's own limit can end the request.
    FakeHttpServer server([](const Received&) { return std::optional<std::string>{}; });
    HttpClient client;
    auto request = get(server.url("/silent"));
    request.timeout = 200ms;
    auto result = client.sendAndWait(request);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error->kind, HttpError::Kind::timedOut);
}

TEST(HttpClient, ReportsAnAnswerCutShortAsConnectionLost) {
    FakeHttpServer server([](const Received& r) -> std::optional<std::string> {
        // An empty string is still an answer: the server writes nothing and ends its side, unlike
        // nullopt, which would run into the timeout.
        if (r.target == "/nothing") return std::string();
        return std::string("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort");
    });
    HttpClient client;
    for (const char* path : {"/nothing", "/partial"}) {
        auto result = client.sendAndWait(get(server.url(path)));
        ASSERT_FALSE(result.ok()) << path;
        EXPECT_EQ(result.error->kind, HttpError::Kind::connectionLost) << path;
    }
}

TEST(HttpClient, FailsAsTooLargeWhenTheBodyPassesTheCap) {
    FakeHttpServer server([](const Received& r) -> std::optional<std::string> {
        // The target carries the size: "/length/1001" asks for 1001 bytes with a Content-Length,
        // "/close/1001" for the same bytes without one.
        std::size_t size = std::stoul(r.target.substr(r.target.rfind('/') + 1));
        bool withLength = r.target.starts_with("/length/");
        return reply(200, std::string(size, 'x'), {}, withLength);
    });
    HttpClient client;

    struct Case {
        const char* target;
        bool ok;
    };
    // The cap of 1000 is inclusive, so 1000 passes and 1001 fails. Without a length the client can
    // notice the excess only while the body arrives, hence both forms.
    const Case cases[] = {
        {"/length/999", true},      {"/length/1000", true}, {"/length/1001", false},
        {"/length/2000000", false}, {"/close/1000", true},  {"/close/1001", false},
        {"/close/2000000", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        auto request = get(server.url(c.target));
        request.maxBodyBytes = 1000;
        auto result = client.sendAndWait(request);
        ASSERT_EQ(result.ok(), c.ok);
        if (c.ok) {
            EXPECT_EQ(
                result.response->body.size(),
                std::stoul(std::string(c.target).substr(std::string(c.target).rfind('/') + 1)));
        } else {
            EXPECT_EQ(result.error->kind, HttpError::Kind::tooLarge);
        }
    }
}

TEST(HttpClient, SendsTheTargetExactlyAsWritten) {
    FakeHttpServer server([](const Received&) { return reply(200); });
    HttpClient client;
    // By default curl resolves dot segments, turning "/a/../b" into "/b". Such paths and the
    // percent escapes must reach the server untouched.
    const char* targets[] = {"/a/../b%2F", "/./x/%2e%2E/y?q=%20&r=a/../b", "/%7e/~/"};
    for (const char* target : targets) {
        auto result = client.sendAndWait(get(server.url(target)));
        ASSERT_TRUE(result.ok()) << result.error->message;
        EXPECT_EQ(server.received().back().target, target);
    }
}

TEST(HttpClient, SendsMethodHeadersAndBody) {
    FakeHttpServer server([](const Received&) { return reply(200, "0123456789"); });
    HttpClient client;

    struct Case {
        const char* method;
        std::string body;
        std::optional<std::string> contentLength;
    };
    // An empty POST, PUT or PATCH still announces a length of 0, while DELETE, GET and OPTIONS
    // without a body send no Content-Length at all.
    const Case cases[] = {
        {"POST", "hello", "5"},
        {"PUT", std::string(1100000, 'b'), "1100000"},  // large enough for curl to want "Expect"
        {"POST", "", "0"},
        {"PUT", "", "0"},
        {"PATCH", "", "0"},
        {"DELETE", "", std::nullopt},
        {"GET", "", std::nullopt},
        {"OPTIONS", "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        HttpRequest request = get(server.url("/submit"));
        request.method = c.method;
        request.body = c.body;
        // X-Empty needs care because curl takes "Name:" with nothing after it as an order to drop
        // the header.
        request.headers = {{"X-Token", "abc"}, {"Content-Type", "text/plain"}, {"X-Empty", ""}};
        auto result = client.sendAndWait(request);
        ASSERT_TRUE(result.ok()) << result.error->message;
        EXPECT_EQ(result.response->body, "0123456789");
        Received got = server.received().back();
        EXPECT_EQ(got.method, c.method);
        EXPECT_EQ(got.body, c.body);
        EXPECT_EQ(got.header("x-token"), "abc");
        EXPECT_EQ(got.header("content-type"), "text/plain");
        EXPECT_EQ(got.header("x-empty"), "");
        EXPECT_EQ(got.header("content-length"), c.contentLength);
        // This server does not send an interim 100 answer, so a client that announced "Expect"
        // would hold back the large body for nothing.
        EXPECT_EQ(got.header("expect"), std::nullopt);
    }
}

// Relayed requests carry only the headers their caller names: curl's own
// defaults (a form content type on bodies, "Accept: */*") never go out.
TEST(HttpClient, SendsOnlyTheHeadersItIsGiven) {
    FakeHttpServer server([](const Received&) { return reply(204); });
    HttpClient client;
    for (const char* method : {"POST", "PUT", "PATCH", "DELETE", "GET"}) {
        for (const std::string body : {"", "{}"}) {
            // The remaining combinations include DELETE with a body and without one.
            if (std::string_view(method) == "GET" && !body.empty()) continue;
            SCOPED_TRACE(std::string(method) + " with body [" + body + "]");
            HttpRequest request = get(server.url("/relay"));
            request.method = method;
            request.body = body;
            request.headers = {{"X-Token", "abc"}};
            auto result = client.sendAndWait(request);
            ASSERT_TRUE(result.ok()) << result.error->message;
            const Received got = server.received().back();
            std::set<std::string> names;
            for (const auto& [name, value] : got.headers) names.insert(name);
            // Host and Content-Length come from the request itself rather than from the caller's
            // list, so they are set aside before the comparison.
            names.erase("host");
            names.erase("content-length");
            EXPECT_EQ(names, std::set<std::string>{"x-token"});
        }
    }
}

TEST(HttpClient, HeadReportsHeadersWithoutABody) {
    // The client must not wait for the ten announced bytes. Any method other than HEAD gets a 500,
    // which would fail the status check.
    FakeHttpServer server([](const Received& r) {
        // The length of the body a GET would get, and no body.
        return r.method == "HEAD"
                   ? std::optional<std::string>(
                         "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nConnection: close\r\n\r\n")
                   : std::optional<std::string>(reply(500));
    });
    HttpClient client;
    auto request = get(server.url("/file"));
    request.method = "HEAD";
    auto result = client.sendAndWait(request);
    ASSERT_TRUE(result.ok()) << result.error->message;
    EXPECT_EQ(result.response->status, 200);
    EXPECT_EQ(result.response->headers.at("content-length"), "10");
    EXPECT_EQ(result.response->body, "");
    EXPECT_EQ(server.received().back().method, "HEAD");
}

TEST(HttpClient, RejectsRequestsThatCannotBeSentSafely) {
    FakeHttpServer server([](const Received&) { return reply(200); });
    HttpClient client;
    struct Case {
        const char* label;
        HttpRequest request;
        HttpError::Kind kind;
    };
    // Starts from a valid request and changes one thing, so a refusal can be put down to that
    // change.
    auto with = [&](auto change) {
        HttpRequest request = get(server.url("/x"));
        change(request);
        return request;
    };
    // Unusable URLs are reported as badUrl, while a bad method or header gives other.
    const Case cases[] = {
        {"ftp", with([](HttpRequest& r) { r.url = "ftp://127.0.0.1/x"; }), HttpError::Kind::badUrl},
        {"file", with([](HttpRequest& r) { r.url = "file:///etc/passwd"; }),
         HttpError::Kind::badUrl},
        {"no url", with([](HttpRequest& r) { r.url = "not a url"; }), HttpError::Kind::badUrl},
        {"no authority", with([](HttpRequest& r) { r.url = "http:/x"; }), HttpError::Kind::badUrl},
        {"method with spaces", with([](HttpRequest& r) { r.method = "GET /other HTTP/1.1\r\nX:"; }),
         HttpError::Kind::other},
        {"empty method", with([](HttpRequest& r) { r.method = ""; }), HttpError::Kind::other},
        {"value with CRLF", with([](HttpRequest& r) {
             // Written out as it stands, this value would end its line and become two headers, X-A
             // and X-Injected.
             r.headers = {{"X-A", "1\r\nX-Injected: 1"}};
         }),
         HttpError::Kind::other},
        {"value with LF", with([](HttpRequest& r) {
             // Many servers take a bare line feed as the end of a line, so it has to be refused as
             // well.
             r.headers = {{"X-A", "1\nX-Injected: 1"}};
         }),
         HttpError::Kind::other},
        {"name with colon", with([](HttpRequest& r) {
             // Here the name carries the line break, so checking values alone is not enough.
             r.headers = {{"X-A: 1\r\nX-B", "2"}};
         }),
         HttpError::Kind::other},
        {"empty name", with([](HttpRequest& r) {
             r.headers = {{"", "2"}};
         }),
         HttpError::Kind::other},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto result = client.sendAndWait(c.request);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error->kind, c.kind);
    }
    // The refusal has to come before anything is sent; an error after the request went out would
    // leave a record here.
    EXPECT_TRUE(server.received().empty());
}

TEST(HttpClient, ReportsAClosedPortAsCannotConnect) {
    unsigned short port = 0;
    {
        // The acceptor closes at the end of this block, leaving a port number on which nothing
        // listens any more.
        asio::io_context context;
        tcp::acceptor acceptor(context, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        port = acceptor.local_endpoint().port();
    }
    HttpClient client;
    auto result = client.sendAndWait(get("http://127.0.0.1:" + std::to_string(port) + "/"));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error->kind, HttpError::Kind::cannotConnect);
}

TEST(HttpClient, ReportsAConnectionClosedMidExchangeAsLost) {
    struct Case {
        const char* what;
        std::string answer;
    };
    const Case cases[] = {
        {"nothing at all", ""},
        {"half the body", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort"},
    };
    for (const Case& c : cases) {
        // Capturing c by reference is fine because the server is destroyed, and its thread joined,
        // within the same round of the loop.
        FakeHttpServer server([&c](const Received&) { return c.answer; });
        HttpClient client;
        auto result = client.sendAndWait(get(server.url("/")));
        ASSERT_FALSE(result.ok()) << c.what;
        EXPECT_EQ(result.error->kind, HttpError::Kind::connectionLost) << c.what;
    }
}

TEST(HttpClient, PostsTheCompletionOnceToTheNamedQueue) {
    FakeHttpServer server([](const Received&) { return reply(200, "q"); });
    HttpClient client;
    ManualQueue queue;
    int calls = 0;
    bool onQueue = false;
    std::string body;
    // The callback changes locals without a lock. That works because it runs on this thread, when
    // the queue is drained below.
    client.send(get(server.url("/q")), queue, [&](HttpResult result) {
        ++calls;
        onQueue = queue.isCurrent();
        if (result.ok()) body = result.response->body;
    });
    std::size_t ran = 0;
    // Stops at the first round that ran something, so a lost completion fails the test after 100
    // rounds instead of hanging it.
    for (int i = 0; i < 100 && ran == 0; ++i) ran = queue.runUntilIdleOrWait(100ms);
    EXPECT_EQ(ran, 1u);
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(onQueue);
    EXPECT_EQ(body, "q");
}

TEST(HttpClient, HeldRequestsDoNotBlockOthers) {
    FakeHttpServer server([](const Received& r) -> std::optional<std::string> {
        if (r.target == "/hold") return std::nullopt;
        return reply(200, r.target);
    });
    // Declared outside the client's block, like the queue, because the cancelled completions
    // arrive while the client is being destroyed. It is touched only on the queue, so it needs no
    // lock.
    std::vector<HttpError::Kind> held;
    SerialQueue queue("http-results");
    {
        HttpClient client;
        for (int i = 0; i < 3; ++i) {
            client.send(get(server.url("/hold")), queue, [&](HttpResult result) {
                // A success is recorded as other, which cannot be mistaken for the expected
                // cancelled.
                held.push_back(result.ok() ? HttpError::Kind::other : result.error->kind);
            });
        }
        // With three requests pending, twenty more run one after another; a client that waited for
        // the held ones would fail here with a timeout.
        for (int i = 0; i < 20; ++i) {
            auto result = client.sendAndWait(get(server.url("/n" + std::to_string(i))));
            ASSERT_TRUE(result.ok());
            EXPECT_EQ(result.response->body, "/n" + std::to_string(i));
        }
        // The check runs on the queue itself, behind completions posted earlier, so it sees what
        // they wrote.
        queue.sync([&] { EXPECT_TRUE(held.empty()); });
    }
    // The client's shutdown settles the held ones.
    queue.sync(
        [&] { EXPECT_EQ(held, std::vector<HttpError::Kind>(3, HttpError::Kind::cancelled)); });
}

TEST(HttpClient, DestroyingTheClientCancelsWhatIsStillRunning) {
    std::promise<void> arrived;
    // Both requests can reach the script, and setting the promise a second time would throw.
    std::once_flag once;
    FakeHttpServer server([&](const Received&) {
        std::call_once(once, [&] { arrived.set_value(); });
        return std::optional<std::string>{};
    });
    ManualQueue queue;
    std::vector<HttpError::Kind> kinds;
    {
        HttpClient client;
        for (int i = 0; i < 2; ++i) {
            client.send(get(server.url("/hold")), queue, [&](HttpResult result) {
                kinds.push_back(result.ok() ? HttpError::Kind::other : result.error->kind);
                EXPECT_FALSE(result.response.has_value());
            });
        }
        // Makes sure that at least one request is at the server when the client goes away. The
        // other may not have got that far, and must be cancelled all the same.
        arrived.get_future().wait();
    }
    // No waiting here: both completions must be on the queue by the time the client's destructor
    // returns.
    EXPECT_EQ(queue.runUntilIdle(), 2u);
    EXPECT_EQ(kinds, (std::vector<HttpError::Kind>{HttpError::Kind::cancelled,
                                                   HttpError::Kind::cancelled}));
    // A second drain finds nothing, so no request was completed twice.
    EXPECT_EQ(queue.runUntilIdle(), 0u);
}

}  // namespace
}  // namespace tovren

namespace tovren {
namespace {

// Programs this process starts must not inherit curl's sockets: neither the
// connection of a transfer in flight nor the pair the client wakes itself
// with.
TEST(HttpClient, ItsDescriptorsAreCloseOnExec) {
    // A bare listener takes the place of the scripted server, so that the test itself sets the
    // close-on-exec flag on each socket it opens.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    // The address was bound with port 0; this reads back the port the system chose.
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);

    // Taken before the client exists, so descriptors that other code in the process left
    // inheritable are not held against it.
    const auto before = testkit::inheritableDescriptors(::getpid());
    {
        HttpClient client;
        std::promise<void> done;
        client.send({.method = "GET",
                     .url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/",
                     .timeout = 30000ms},
                    [&](HttpResult) { done.set_value(); });
        // The transfer's connection is open once this accepts it.
        const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        // The accepted socket stays open and silent during the listing below, so the transfer is
        // still in flight when its descriptors are examined.
        ASSERT_GE(accepted, 0);
        auto after = testkit::inheritableDescriptors(::getpid());
        // What is left after removing the earlier numbers was opened since; each such descriptor
        // is reported on its own with its description.
        for (const auto& [fd, what] : before) after.erase(fd);
        for (const auto& [fd, what] : after) ADD_FAILURE() << "inheritable: " << fd << " " << what;
        ::close(accepted);
        // Closing the accepted socket ends the transfer. The wait is needed because done is
        // destroyed before the client, and the callback still refers to it.
        done.get_future().wait();
    }
    ::close(listener);
}

}  // namespace
}  // namespace tovren
