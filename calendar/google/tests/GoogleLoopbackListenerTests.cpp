/*
 * Drives the loopback listener that receives the browser's sign-in redirect, using raw HTTP
 * requests against a real port. Most tests go through a rig that starts a listener, answers its
 * handler and records the outcomes; the handler runs on the listener's thread, so the record is
 * guarded by a mutex. The tests cover the single accepted redirect, the refusals that leave the
 * flow waiting, the timeouts, and what happens to open connections and to the thread when the
 * listener is closed or dropped. The last ones check that other accounts and child processes get
 * no access to the port.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "calendar/google/GoogleLoopbackListener.h"
#include "calendar/google/tests/FakeGoogle.h"
#include "testkit/Descriptors.h"
#include "testkit/LoopbackConnect.h"
#include "testkit/RequestAsUser.h"

namespace tovren::google {
namespace {

using testing::rawExchange;

// Made of characters that need no percent-escaping, so the tests can paste it into a query as it
// stands.
const std::string state = "expected-state_123";

// A listener with the outcomes it handed over; `code` outcomes are
// answered with `answer`.
struct ListenerRig {
    explicit ListenerRig(std::chrono::milliseconds timeout = std::chrono::minutes(10),
                         GoogleLoopbackListener::Options options = {})
        : listener(std::make_shared<GoogleLoopbackListener>(options)) {
        // Started in the constructor body, when the members the handler touches (mutex, answer,
        // outcomes, handed) are already initialised, although they are declared after the
        // listener.
        uri = listener->start(state, timeout,
                              [this](GoogleRedirect outcome, std::function<void(bool)> completion) {
                                  std::lock_guard lock(mutex);
                                  outcomes.push_back(outcome);
                                  // A code outcome holds the browser's page back until the
                                  // completion says whether the sign-in worked. The other kinds
                                  // are left without a completion call.
                                  if (outcome.kind == GoogleRedirect::Kind::code)
                                      completion(answer);
                                  // A promise can be set once, so a second outcome would throw
                                  // std::future_error here.
                                  handed.set_value();
                              });
        port = static_cast<unsigned short>(std::stoi(uri.substr(17)));
    }
    std::string host() const { return "127.0.0.1:" + std::to_string(port); }
    std::string get(const std::string& target, const std::string& extraHeaders = "") {
        return rawExchange(port, "GET " + target + " HTTP/1.1\r\nHost: " + host() + "\r\n" +
                                     extraHeaders + "\r\n");
    }
    // Returns a copy made under the lock, because the listener's thread may append at the same
    // time.
    std::vector<GoogleRedirect> seen() {
        std::lock_guard lock(mutex);
        return outcomes;
    }

    std::shared_ptr<GoogleLoopbackListener> listener;
    std::string uri;
    unsigned short port = 0;
    // Set it before sending a request; the handler reads it when the code arrives.
    bool answer = true;
    std::mutex mutex;
    std::vector<GoogleRedirect> outcomes;
    std::promise<void> handed;
};

// What the browser sends back after a sign-in, as one raw exchange.
std::string redirectWithACode(unsigned short port) {
    return rawExchange(port, "GET /callback?code=c&state=" + state + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                                 std::to_string(port) + "\r\n\r\n");
}

// Needs both the 400 status and the fixed refusal text, so an empty answer is not a refusal.
bool refused(const std::string& answer) {
    return answer.starts_with("HTTP/1.1 400 Bad Request\r\n") &&
           answer.find(GoogleLoopbackListener::invalidText) != std::string::npos;
}

TEST(GoogleLoopbackListener, ACodeWithTheRightStateSignsIn) {
    ListenerRig rig;
    EXPECT_EQ(rig.uri, "http://127.0.0.1:" + std::to_string(rig.port) + "/callback");
    const std::string answer = rig.get("/callback?code=4%2Fabc+d&state=" + state + "&scope=x");
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
    // Each header a line of its own: "XConnection: close" is no "Connection: close".
    for (const char* header :
         {"Content-Type: text/html; charset=utf-8\r\n", "Cache-Control: no-store\r\n",
          "Referrer-Policy: no-referrer\r\n", "Connection: close\r\n"})
        EXPECT_NE(answer.find(std::string("\r\n") + header), std::string::npos) << header;
    EXPECT_NE(answer.find(GoogleLoopbackListener::successText), std::string::npos);
    ASSERT_EQ(rig.seen().size(), 1u);
    // %2F is decoded to a slash but the plus stays a plus; form decoding would turn it into a
    // space and spoil the code.
    EXPECT_EQ(rig.seen()[0], (GoogleRedirect{GoogleRedirect::Kind::code, "4/abc+d"}));
    // One-shot: a second valid redirect is refused and the port is closed.
    const std::string second = rig.get("/callback?code=x&state=" + state);
    // Either no bytes at all or the refusal page will do, and the outcome count below must not
    // grow.
    EXPECT_TRUE(second.empty() || refused(second)) << second;
    EXPECT_EQ(rig.seen().size(), 1u);
}

TEST(GoogleLoopbackListener, AFailedSignInShowsTheFailurePage) {
    ListenerRig rig;
    rig.answer = false;
    EXPECT_NE(rig.get("/callback?code=c&state=" + state).find(GoogleLoopbackListener::failureText),
              std::string::npos);
}

TEST(GoogleLoopbackListener, AnErrorFromGoogleIsDenied) {
    ListenerRig rig;
    // The error value is never echoed into the page.
    const std::string answer = rig.get("/callback?code=c&error=%3Cscript%3E&state=" + state);
    EXPECT_NE(answer.find(GoogleLoopbackListener::failureText), std::string::npos);
    EXPECT_EQ(answer.find("<script>"), std::string::npos);
    ASSERT_EQ(rig.seen().size(), 1u);
    // The request carries a code as well, and the error wins over it. The handler gets the error
    // value percent-decoded, although the page leaves it out.
    EXPECT_EQ(rig.seen()[0], (GoogleRedirect{GoogleRedirect::Kind::denied, "<script>"}));
}

TEST(GoogleLoopbackListener, RefusesEverythingButTheOneRedirect) {
    ListenerRig rig;
    // The one request target the listener accepts; most cases below bend it in a single place, so
    // that the named defect is what gets refused.
    const std::string good = "/callback?code=c&state=" + state;
    struct Case {
        const char* name;
        std::string request;
    };
    // The Host header must match address and port exactly, which is why localhost is refused even
    // with the right port. The oversized head shows that 9000 filler bytes are too many, not where
    // the limit lies.
    const std::vector<Case> cases = {
        {"wrong state",
         "GET /callback?code=c&state=other HTTP/1.1\r\nHost: " + rig.host() + "\r\n\r\n"},
        {"state one byte short", "GET /callback?code=c&state=" + state.substr(1) +
                                     " HTTP/1.1\r\nHost: " + rig.host() + "\r\n\r\n"},
        {"no state", "GET /callback?code=c HTTP/1.1\r\nHost: " + rig.host() + "\r\n\r\n"},
        {"repeated parameter",
         "GET " + good + "&code=d HTTP/1.1\r\nHost: " + rig.host() + "\r\n\r\n"},
        {"repeated state",
         "GET " + good + "&state=" + state + " HTTP/1.1\r\nHost: " + rig.host() + "\r\n\r\n"},
        {"no host", "GET " + good + " HTTP/1.1\r\n\r\n"},
        {"localhost",
         "GET " + good + " HTTP/1.1\r\nHost: localhost:" + std::to_string(rig.port) + "\r\n\r\n"},
        {"host without port", "GET " + good + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"},
        {"two hosts", "GET " + good + " HTTP/1.1\r\nHost: " + rig.host() +
                          "\r\nHost: " + rig.host() + "\r\n\r\n"},
        {"POST", "POST " + good + " HTTP/1.1\r\nHost: " + rig.host() + "\r\n\r\n"},
        {"favicon", "GET /favicon.ico HTTP/1.1\r\nHost: " + rig.host() + "\r\n\r\n"},
        {"absolute target",
         "GET http://" + rig.host() + good + " HTTP/1.1\r\nHost: " + rig.host() + "\r\n\r\n"},
        {"only the state",
         "GET /callback?state=" + state + " HTTP/1.1\r\nHost: " + rig.host() + "\r\n\r\n"},
        {"malformed escape", "GET " + good + "&x=%zz HTTP/1.1\r\nHost: " + rig.host() + "\r\n\r\n"},
        {"head too large", "GET " + good + " HTTP/1.1\r\nHost: " + rig.host() +
                               "\r\nX: " + std::string(9000, 'a') + "\r\n\r\n"},
    };
    // The requests go to the same listener one after another, so a refusal must neither hand over
    // an outcome nor end the flow.
    for (const Case& c : cases) EXPECT_TRUE(refused(rawExchange(rig.port, c.request))) << c.name;
    EXPECT_TRUE(rig.seen().empty());
    // The flow still waits for the real redirect.
    EXPECT_NE(rig.get(good).find(GoogleLoopbackListener::successText), std::string::npos);
}

TEST(GoogleLoopbackListener, TimesOutOnceAndReleasesThePort) {
    // The 50 ms limit the whole sign-in. The ten seconds below are just a ceiling for a slow
    // machine.
    ListenerRig rig(std::chrono::milliseconds(50));
    ASSERT_EQ(rig.handed.get_future().wait_for(std::chrono::seconds(10)),
              std::future_status::ready);
    // Fatal on failure, because the next line indexes the first outcome.
    ASSERT_EQ(rig.seen().size(), 1u);
    EXPECT_EQ(rig.seen()[0].kind, GoogleRedirect::Kind::timeout);
    const std::string late = rig.get("/callback?code=c&state=" + state);
    EXPECT_TRUE(late.empty() || refused(late)) << late;
    // Closing after the timeout, and closing twice, must be harmless and must not produce another
    // outcome.
    rig.listener->close();
    rig.listener->close();
    EXPECT_EQ(rig.seen().size(), 1u);
}

// The caller must close the returned descriptor. The check is an EXPECT because ASSERT macros
// cannot be used in a function that returns a value, so a failed connect is reported and its
// negative result still returned.
int openConnection(unsigned short port) {
    const int fd = testkit::connectLoopback(port);
    EXPECT_GE(fd, 0);
    return fd;
}

// True when the peer closes the connection within `limit`.
bool closedByPeer(int fd, std::chrono::milliseconds limit) {
    pollfd waiting{fd, POLLIN, 0};
    // Zero means the limit passed and a negative result means poll failed; neither counts as
    // closed.
    if (::poll(&waiting, 1, static_cast<int>(limit.count())) <= 0) return false;
    char byte;
    // recv gives 0 for an orderly close. An answer byte gives 1 and a reset gives -1, so both make
    // this false.
    return ::recv(fd, &byte, 1, 0) == 0;
}

TEST(GoogleLoopbackListener, SilentConnectionsDoNotStayOpen) {
    GoogleLoopbackListener::Options options;
    // Shortens the idle limit alone. The sign-in keeps its ten minutes, so a connection closed
    // within the test's ten seconds was closed for being idle.
    options.idleTimeout = std::chrono::milliseconds(100);
    ListenerRig rig(std::chrono::minutes(10), options);
    const int silent = openConnection(rig.port);
    // Lacks the blank line that ends an HTTP head, so the listener still has to wait for the rest
    // of the request.
    const std::string partial = "GET /callback HTTP/1.1\r\n";
    const int slow = openConnection(rig.port);
    ::send(slow, partial.data(), partial.size(), MSG_NOSIGNAL);
    EXPECT_TRUE(closedByPeer(silent, std::chrono::seconds(10)));
    EXPECT_TRUE(closedByPeer(slow, std::chrono::seconds(10)));
    ::close(silent);
    ::close(slow);
    // The flow itself goes on.
    EXPECT_NE(rig.get("/callback?code=c&state=" + state).find(GoogleLoopbackListener::successText),
              std::string::npos);
}

TEST(GoogleLoopbackListener, ClosingClosesOpenConnections) {
    ListenerRig rig;  // idle limit of 5 s: closing must be what ends them
    const int open = openConnection(rig.port);
    const std::string partial = "GET /callback HTTP/1.1\r\n";
    ::send(open, partial.data(), partial.size(), MSG_NOSIGNAL);
    // The listener takes connections in order: once a later one has been
    // answered, this one has been taken too, and closing is what must end
    // it (one never taken would be reset with the port instead).
    EXPECT_TRUE(refused(rig.get("/favicon.ico")));
    // Shows that the connection is still open after the listener has dealt with a later one, so
    // the close below is what ends it.
    EXPECT_FALSE(closedByPeer(open, std::chrono::milliseconds(200)));
    rig.listener->close();
    // Two seconds plus the 200 ms above stay below the idle limit of 5 s, so that limit cannot
    // make this pass.
    EXPECT_TRUE(closedByPeer(open, std::chrono::seconds(2)));
    ::close(open);
}

// A listener dropped while a tab waits for the outcome (the sign-in was
// cancelled or replaced) tells the tab, and nothing of it runs afterwards:
// its thread is gone and a late completion touches nothing.
TEST(GoogleLoopbackListener, DroppedWhileATabWaitsItAnswersAndItsThreadEnds) {
    std::promise<void> handed;
    std::function<void(bool)> late;
    pid_t listenerThread = 0;
    // A sole owner, so reset() below runs the destructor at once on the test's thread.
    auto listener = std::make_unique<GoogleLoopbackListener>();
    const std::string uri = listener->start(
        state, std::chrono::minutes(10), [&](GoogleRedirect, std::function<void(bool)> completion) {
            late = std::move(completion);
            listenerThread = ::gettid();
            // Must come last: the test's thread reads the two variables above once the future is
            // ready, and setting the promise is what orders those writes before the reads.
            handed.set_value();
        });
    const auto port = static_cast<unsigned short>(std::stoi(uri.substr(17)));
    std::string page;
    // Needs a thread of its own, because the exchange blocks until the page arrives and the page
    // waits for a completion that the test holds back.
    std::thread browser([&] { page = redirectWithACode(port); });
    ASSERT_EQ(handed.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // Linux lists the threads of a process by id in this directory. Seeing the entry first proves
    // the id is right, so its absence later means the thread has ended.
    const auto task = "/proc/self/task/" + std::to_string(listenerThread);
    EXPECT_TRUE(std::filesystem::exists(task));
    listener.reset();
    // Checked without waiting: the destructor must not return before the thread is gone.
    EXPECT_FALSE(std::filesystem::exists(task));
    // Joined before page is read, since the browser thread writes it.
    browser.join();
    EXPECT_TRUE(page.starts_with("HTTP/1.1 200 OK\r\n")) << page;
    // Dropping the listener counts as a failed sign-in, though the page is still sent with status
    // 200.
    EXPECT_NE(page.find(GoogleLoopbackListener::failureText), std::string::npos) << page;
    // The completion outlives its listener, and calling it now must do nothing.
    late(true);
}

// The last owner of a sign-in may drop its listener inside the handler, on
// the listener's own thread: the tab still hears the outcome and the thread
// ends by itself.
TEST(GoogleLoopbackListener, LetGoFromItsOwnHandlerItStillAnswersAndEnds) {
    std::promise<pid_t> handed;
    auto listener = std::make_shared<GoogleLoopbackListener>();
    // The handler gets a pointer to the test's shared_ptr, not a copy. A copy would make the
    // handler an owner too, and the reset inside it would not let go of the listener.
    std::shared_ptr<GoogleLoopbackListener>* owner = &listener;
    const std::string uri = listener->start(
        state, std::chrono::minutes(10), [&, owner](GoogleRedirect, std::function<void(bool)>) {
            // Drops the test's reference on the listener's own thread. A thread cannot join
            // itself, so the destructor needs another way to end it than in the test above.
            owner->reset();
            handed.set_value(::gettid());
        });
    const auto port = static_cast<unsigned short>(std::stoi(uri.substr(17)));
    std::string page;
    std::thread browser([&] { page = redirectWithACode(port); });
    // The handler may have set the value already; the promise keeps it until the future is taken.
    // It is stored because get_future may be called once per promise.
    auto future = handed.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    browser.join();
    EXPECT_TRUE(page.starts_with("HTTP/1.1 200 OK\r\n")) << page;
    EXPECT_NE(page.find(GoogleLoopbackListener::failureText), std::string::npos) << page;
    const auto task = "/proc/self/task/" + std::to_string(future.get());
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // No join marks the end of the thread here, so the test polls every 10 ms for up to ten
    // seconds.
    while (std::filesystem::exists(task) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(std::filesystem::exists(task)) << "the listener's thread did not end";
}

}  // namespace
}  // namespace tovren::google

namespace tovren::google {
namespace {

// The sign-in port is open to every account of the machine: a redirect from
// another account is closed unread and hands nothing over.
TEST(GoogleLoopbackListener, AnotherAccountIsClosedWithoutAnAnswer) {
    if (!testkit::runAsAnotherUserPossible()) GTEST_SKIP() << "needs root to switch a child's uid";
    ListenerRig rig;
    const std::string redirect = "GET /callback?code=c&state=" + state + " HTTP/1.1\r\nHost: " +
                                 rig.host() + "\r\n\r\n";
    const auto foreign = testkit::requestAsUser(testkit::otherUid, rig.port, redirect);
    ASSERT_TRUE(foreign.has_value());
    // The exchange itself worked but brought no bytes, not even the refusal page.
    EXPECT_EQ(*foreign, "");
    EXPECT_TRUE(rig.seen().empty());

    // Sends the same bytes under the test's own uid, so the uid alone explains the different
    // result. It also shows that the foreign attempt did not use up the one sign-in.
    const auto own = testkit::requestAsUser(::geteuid(), rig.port, redirect);
    ASSERT_TRUE(own.has_value());
    EXPECT_NE(own->find(GoogleLoopbackListener::successText), std::string::npos) << *own;
    EXPECT_EQ(rig.seen().size(), 1u);
}

// The web view's helper processes start while the listener waits: they must
// not inherit its port.
TEST(GoogleLoopbackListener, ItsSocketsAreCloseOnExec) {
    // Taken before the listener exists, so that descriptors inherited from the test runner are not
    // blamed on it.
    const auto before = testkit::inheritableDescriptors(::getpid());
    ListenerRig rig;
    // Gives the listener a connection to accept, so that more than its listening socket is
    // involved. This client descriptor is in the second snapshot too and must itself be
    // close-on-exec.
    const int client = testkit::connectLoopback(rig.port);
    ASSERT_GE(client, 0);
    auto after = testkit::inheritableDescriptors(::getpid());
    // Matches by descriptor number; what remains was opened since the first snapshot, and each
    // entry is reported as a failure.
    for (const auto& [fd, what] : before) after.erase(fd);
    for (const auto& [fd, what] : after) ADD_FAILURE() << "inheritable: " << fd << " " << what;
    ::close(client);
}

}  // namespace
}  // namespace tovren::google
