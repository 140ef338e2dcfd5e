/*
 * Talks to HealthOAuthListener over real loopback sockets and compares the raw bytes it answers.
 * The listener waits for one redirect with the expected state, hands its parameters to the
 * callback, sends the page the callback chooses through reply, and then closes. A refused request
 * gets the same "Invalid request." page whatever the reason and leaves the listener waiting, so
 * tests also count callback calls. ListenerFixture supplies a started listener and that count;
 * tests that need another address, clock or page build their own.
 */
#include "health/HealthOAuthListener.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "health/HealthNativeError.h"
#include "health/tests/FakeHealthPeer.h"
#include "support/SerialQueue.h"
#include "testkit/RequestAsUser.h"

namespace tovren {
namespace {

using healthtest::freeLoopbackPort;
using healthtest::listenerAnswer;
using healthtest::rawExchange;
using namespace std::chrono_literals;

const std::string kState = "expected-state-value";
// The reason for a refusal is not visible in the answer, so one constant serves for all refusals.
const std::string kInvalid = listenerAnswer(false, "Invalid request.");

// The target and host go in unescaped, which lets tests send malformed ones. The closing blank
// line ends the request head; without it the listener keeps reading.
std::string get(const std::string& target, const std::string& host) {
    return "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
}

// A listener on "http://localhost:<port>/callback" whose callback records the
// parameters and answers at once (unless told to hold the reply).
struct ListenerFixture : ::testing::Test {
    // Members are initialised in this order, and the order matters: the listener takes timers, and
    // host is built from port.
    SerialQueue timers{"test.timers"};
    unsigned short port = freeLoopbackPort();
    std::string host = "localhost:" + std::to_string(port);
    // The second argument is the read time-out for a request, kept short so that the slow-client
    // test ends quickly.
    HealthOAuthListener listener{timers, 300ms};
    std::mutex mutex;
    std::vector<HealthOAuthListener::Parameters> calls;
    std::atomic<int> timeouts{0};
    // Set before start(): the callback reads it from another thread.
    bool holdReply = false;
    HealthOAuthListener::ReplyFunction held;

    void start(std::chrono::milliseconds timeout = 60s) {
        listener.start(
            "http://localhost:" + std::to_string(port) + "/callback", kState, timeout,
            [this] { ++timeouts; },
            [this](const HealthOAuthListener::Parameters& query,
                   HealthOAuthListener::ReplyFunction reply) {
                // The call is recorded and the reply kept under one lock, so once callCount()
                // returns 1, held is already set.
                std::lock_guard guard(mutex);
                calls.push_back(query);
                if (holdReply)
                    held = reply;
                else
                    reply(true, "Done.");
            });
    }
    std::size_t callCount() {
        std::lock_guard guard(mutex);
        return calls.size();
    }
};

TEST(HealthOAuthListenerStart, RefusesRedirectAddressesItCannotServe) {
    SerialQueue timers("test.timers");
    unsigned short port = freeLoopbackPort();
    std::string p = std::to_string(port);
    // Accepted addresses are plain http on a loopback name or IPv4 address with an explicit,
    // nonzero port and nothing but a path after it. A bare "?" with no query behind it is refused
    // too.
    for (const std::string& redirect : std::vector<std::string>{
             "https://localhost:" + p + "/cb", "http://example.com:" + p + "/cb",
             "http://[::1]:" + p + "/cb", "http://localhost:0/cb", "http://localhost/cb",
             "http://localhost:" + p + "/cb?x=1", "http://localhost:" + p + "/cb?",
             "http://localhost:" + p + "/cb#top", "http://user@localhost:" + p + "/cb",
             std::string("not a url")}) {
        HealthOAuthListener listener(timers);
        try {
            // The callbacks can be null because start() must throw before either is needed.
            listener.start(redirect, kState, 60s, nullptr, nullptr);
            ADD_FAILURE() << redirect << " was accepted";
        } catch (const HealthNativeError& e) {
            EXPECT_EQ(e.code(), HealthNativeError::Code::badAnswer) << redirect;
        }
        // Nothing listens on the port.
        EXPECT_EQ(rawExchange(AF_INET, port, get("/cb", "localhost:" + p)), "<refused>")
            << redirect;
    }
}

TEST(HealthOAuthListenerStart, SecondListenerOnAHeldPortIsBusy) {
    SerialQueue timers("test.timers");
    unsigned short port = freeLoopbackPort();
    std::string redirect = "http://127.0.0.1:" + std::to_string(port) + "/cb";
    HealthOAuthListener first(timers);
    first.start(redirect, kState, 60s, nullptr, [](auto&&, auto reply) { reply(true, "ok"); });
    HealthOAuthListener second(timers);
    try {
        second.start(redirect, kState, 60s, nullptr, nullptr);
        ADD_FAILURE() << "the second listener started";
    } catch (const HealthNativeError& e) {
        // A port in use is reported as busy, unlike the badAnswer for an address that could never
        // be served.
        EXPECT_EQ(e.code(), HealthNativeError::Code::busy);
    }
    // The first one still serves.
    std::string host = "127.0.0.1:" + std::to_string(port);
    EXPECT_EQ(rawExchange(AF_INET, port, get("/cb?code=c&state=" + kState, host)),
              listenerAnswer(true, "ok"));
}

// The sign-in port is open to every account of the machine: a redirect from
// another account is closed unread and reaches nothing.
TEST_F(ListenerFixture, AnotherAccountIsClosedWithoutAnAnswer) {
    // The request has to come from a process with a different uid, and only root can switch to
    // one.
    if (!testkit::runAsAnotherUserPossible()) GTEST_SKIP() << "needs root to switch a child's uid";
    start();
    const std::string redirect = get("/callback?code=c&state=" + kState, host);
    const auto foreign = testkit::requestAsUser(testkit::otherUid, port, redirect);
    ASSERT_TRUE(foreign.has_value());
    // An empty answer differs from kInvalid: the connection was accepted and closed without a byte
    // being written.
    EXPECT_EQ(*foreign, "");
    EXPECT_EQ(callCount(), 0u);

    // The same bytes from the test's own account succeed, so the account alone made the
    // difference, and the foreign attempt did not use up the single redirect.
    const auto own = testkit::requestAsUser(::geteuid(), port, redirect);
    ASSERT_TRUE(own.has_value());
    EXPECT_EQ(*own, listenerAnswer(true, "Done."));
    EXPECT_EQ(callCount(), 1u);
}

TEST_F(ListenerFixture, ValidRedirectReachesTheCallbackOnceOverEitherAddress) {
    // A listener serves one valid redirect and then closes, so each address family needs its own
    // listener and port.
    for (int family : {AF_INET, AF_INET6}) {
        SerialQueue queue("test.timers.each");
        HealthOAuthListener each(queue, 300ms);
        unsigned short p = freeLoopbackPort();
        std::string h = "localhost:" + std::to_string(p);
        std::atomic<int> called{0};
        HealthOAuthListener::Parameters seen;
        each.start("http://" + h + "/callback", kState, 60s, nullptr, [&](auto& query, auto reply) {
            // The parameters are stored before reply() is called, so they are complete by the time
            // the client has its answer.
            seen = query;
            ++called;
            reply(true, "Oura is connected.");
        });
        std::string answer =
            rawExchange(family, p, get("/callback?code=abc%20d&state=" + kState, h));
        EXPECT_EQ(answer, listenerAnswer(true, "Oura is connected.")) << family;
        EXPECT_EQ(called, 1);
        // The percent escape is decoded before the callback sees the value: "abc%20d" arrives as
        // "abc d".
        EXPECT_EQ(seen.at("code"), "abc d");
        EXPECT_EQ(seen.at("state"), kState);
        // After the reply the listener is closed: nothing accepts any more.
        EXPECT_EQ(rawExchange(family, p, get("/callback?code=x&state=" + kState, h)), "<refused>");
    }
}

TEST_F(ListenerFixture, SecondValidRedirectIsRefusedWhileTheFirstIsAnswered) {
    holdReply = true;
    start();
    std::string first;
    // The first exchange blocks until its reply is released, so it needs a thread of its own.
    std::thread browser(
        [&] { first = rawExchange(AF_INET, port, get("/callback?code=1&state=" + kState, host)); });
    // Waits at most 500 times 10 ms, about five seconds, for the first redirect to reach the
    // callback.
    for (int i = 0; i < 500 && callCount() == 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(callCount(), 1u);
    // This redirect is valid in itself and comes over the other address family, which shows that
    // the limit of one redirect covers both sockets.
    EXPECT_EQ(rawExchange(AF_INET6, port, get("/callback?code=2&state=" + kState, host)), kInvalid);
    held(true, "Done.");
    // Joining first makes it correct to read the string that the other thread wrote.
    browser.join();
    EXPECT_EQ(first, listenerAnswer(true, "Done."));
    EXPECT_EQ(callCount(), 1u);
}

TEST_F(ListenerFixture, RefusesAttacksAndKeepsWaitingForTheRealRedirect) {
    start();
    // The entries below are mostly this target with one thing changed, so a refusal can be traced
    // to that change.
    std::string good = "/callback?code=c&state=" + kState;
    std::string hostLine = "Host: " + host + "\r\n";
    const std::vector<std::pair<const char*, std::string>> attacks = {
        {"host names 127.0.0.1", get(good, "127.0.0.1:" + std::to_string(port))},
        {"host with another port", get(good, "localhost:1")},
        {"no host", "GET " + good + " HTTP/1.1\r\n\r\n"},
        {"host twice", "GET " + good + " HTTP/1.1\r\n" + hostLine + hostLine + "\r\n"},
        {"wrong state", get("/callback?code=c&state=other", host)},
        {"no state", get("/callback?code=c", host)},
        {"state twice", get("/callback?code=c&state=" + kState + "&state=" + kState, host)},
        {"code twice", get("/callback?code=c&code=d&state=" + kState, host)},
        {"neither code nor error", get("/callback?state=" + kState, host)},
        {"empty code", get("/callback?code=&state=" + kState, host)},
        {"wrong path", get("/callback/x?code=c&state=" + kState, host)},
        {"absolute form", get("http://" + host + good, host)},
        {"authority-like target", get("//" + host + good, host)},
        {"not GET", "POST " + good + " HTTP/1.1\r\n" + hostLine + "\r\n"},
        {"four parts", "GET " + good + " HTTP/1.1 x\r\n" + hostLine + "\r\n"},
        {"request line over 8 KiB", get(good + "&pad=" + std::string(8200, 'a'), host)},
        {"head over 64 KiB",
         "GET " + good + " HTTP/1.1\r\n" + hostLine + "X: " + std::string(66000, 'b')},
    };
    for (const auto& [name, bytes] : attacks)
        EXPECT_EQ(rawExchange(AF_INET, port, bytes), kInvalid) << name;
    // Checked before the good request, because afterwards the count could not show whether a
    // refused one got through.
    EXPECT_EQ(callCount(), 0u);
    EXPECT_EQ(rawExchange(AF_INET, port, get(good, host)),
              listenerAnswer(true, "Done."));
    EXPECT_EQ(callCount(), 1u);
}

TEST_F(ListenerFixture, SlowClientIsAnsweredInvalidAfterTheReadTimeout) {
    start();
    // The head never ends: the listener gives up after its read time-out
    // (300 ms here) and the real redirect still works afterwards.
    EXPECT_EQ(rawExchange(AF_INET, port, "GET /callback?code=c&state=" + kState + " HTTP/1.1\r\n"),
              kInvalid);
    // The code and state in the request line were correct, but they must not be acted on until the
    // head is complete.
    EXPECT_EQ(callCount(), 0u);
    EXPECT_EQ(rawExchange(AF_INET6, port, get("/callback?code=c&state=" + kState, host)),
              listenerAnswer(true, "Done."));
}

TEST_F(ListenerFixture, ErrorRedirectWithoutCodeReachesTheCallback) {
    start();
    // A provider's refusal carries "error" in place of "code"; it still needs the right state, and
    // it counts as the one redirect.
    EXPECT_EQ(
        rawExchange(AF_INET, port, get("/callback?error=access_denied&state=" + kState, host)),
        listenerAnswer(true, "Done."));
    // Has to stop the test on failure, since calls[0] on an empty vector is undefined behaviour.
    ASSERT_EQ(callCount(), 1u);
    EXPECT_EQ(calls[0].at("error"), "access_denied");
    EXPECT_EQ(calls[0].count("code"), 0u);
}

TEST(HealthOAuthListenerTimeout, ClosesTheListenerAndReportsOnce) {
    // Time moves only through advance(), so the ten-minute limit is tested without waiting.
    ManualQueue timers;
    unsigned short port = freeLoopbackPort();
    std::string host = "127.0.0.1:" + std::to_string(port);
    HealthOAuthListener listener(timers);
    int timeouts = 0;
    listener.start(
        "http://" + host + "/cb", kState, 600s, [&] { ++timeouts; },
        [](auto&&, auto reply) { reply(true, "ok"); });
    // 599 seconds is one short of the limit, and the next second reaches it.
    timers.advance(599s);
    EXPECT_EQ(timeouts, 0);
    timers.advance(1s);
    EXPECT_EQ(timeouts, 1);
    EXPECT_EQ(rawExchange(AF_INET, port, get("/cb?code=c&state=" + kState, host)), "<refused>");
    EXPECT_EQ(rawExchange(AF_INET6, port, get("/cb?code=c&state=" + kState, host)), "<refused>");
    // Closing after the time-out must be harmless, and a further 600 seconds must not report a
    // second time.
    listener.close();
    timers.advance(600s);
    EXPECT_EQ(timeouts, 1);
}

// What a browser reads from the listener, spelled out whole: a header or a
// length wrong anywhere (a UTF-8 message counts its bytes) is what the
// browser meets.
TEST(HealthOAuthListenerPage, TheBrowserReadsTheseBytes) {
    SerialQueue timers("test.timers");
    unsigned short port = freeLoopbackPort();
    std::string host = "127.0.0.1:" + std::to_string(port);
    HealthOAuthListener listener(timers);
    listener.start("http://" + host + "/cb", kState, 60s, nullptr,
                   [](auto&&, auto reply) { reply(true, "Oura é ✓"); });
    // The refusal has to come first: it leaves the listener open, whereas the valid redirect below
    // closes it.
    EXPECT_EQ(rawExchange(AF_INET, port, get("/cb?code=c&state=other", host)),
              "HTTP/1.1 400 Bad Request\r\n"
              "Content-Type: text/plain; charset=utf-8\r\n"
              "Cache-Control: no-store\r\n"
              "Content-Length: 16\r\n"
              "Connection: close\r\n"
              "\r\n"
              "Invalid request.");
    // The message has 8 characters but 11 bytes: 4 for "Oura", 2 for "é", 3 for "✓" and 2 spaces.
    EXPECT_EQ(rawExchange(AF_INET6, port, get("/cb?code=c&state=" + kState, host)),
              "HTTP/1.1 200 OK\r\n"
              "Content-Type: text/plain; charset=utf-8\r\n"
              "Cache-Control: no-store\r\n"
              "Content-Length: 11\r\n"
              "Connection: close\r\n"
              "\r\n"
              "Oura é ✓");
}

}  // namespace
}  // namespace tovren
