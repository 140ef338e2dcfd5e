// Sign-in end to end: the fake auth service and vendor on loopback, the test
// playing the browser by sending the vendor's redirect to the listener.
#include <gtest/gtest.h>
#include <netinet/in.h>

#include "health/HealthOAuthListener.h"
#include "health/HealthVendorOperations.h"
#include "health/tests/HealthRig.h"
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>
#include <future>

#include "support/Crypto.h"
#include "support/SerialQueue.h"
#include "support/Url.h"
#include "testkit/HeldAnswer.h"

namespace tovren {
namespace {

using healthtest::HealthRig;
using healthtest::HookAnswer;
using healthtest::PeerReply;
using healthtest::listenerAnswer;
using healthtest::rawExchange;
using namespace std::chrono_literals;

// Decodes the query into a map, so order is lost and a repeated name keeps its last value. An
// address without a query gives an empty map. A piece without "=" maps to itself, because npos + 1
// wraps to 0 and the value becomes the whole piece.
std::map<std::string, std::string> queryOf(const std::string& url) {
    std::map<std::string, std::string> items;
    auto parts = splitUrl(url);
    std::string query = parts && parts->query ? *parts->query : "";
    std::size_t start = 0;
    while (start < query.size()) {
        std::size_t end = query.find('&', start);
        if (end == std::string::npos) end = query.size();
        std::string piece = query.substr(start, end - start);
        auto eq = piece.find('=');
        items[*percentDecode(piece.substr(0, eq))] = *percentDecode(piece.substr(eq + 1));
        start = end + 1;
    }
    return items;
}

// Keeps the names in the order they were sent, duplicates included and not decoded, so a test can
// pin the exact parameter list that queryOf's map cannot show.
std::vector<std::string> queryNames(const std::string& url) {
    std::vector<std::string> names;
    auto parts = splitUrl(url);
    std::string query = parts && parts->query ? *parts->query : "";
    for (std::size_t start = 0; start < query.size();) {
        std::size_t end = query.find('&', start);
        if (end == std::string::npos) end = query.size();
        names.push_back(query.substr(start, query.find('=', start) - start));
        start = end + 1;
    }
    return names;
}

// Each test gets its own port and rig. The port must be declared before the redirect, which is
// built from it during member initialisation. The default exchange answer grants three of the four
// scopes that serveConfig asks for whoop, which leaves read:cycles out.
struct SignInTest : ::testing::Test {
    unsigned short port = healthtest::freeLoopbackPort();
    std::string redirect = "http://localhost:" + std::to_string(port) + "/oauth/callback";
    std::unique_ptr<HealthRig> rig = std::make_unique<HealthRig>();
    std::string exchangeAnswer =
        R"({"accessToken":"acc","refreshToken":"ref","expiresIn":3600,"scope":"offline read:sleep read:recovery"})";

    void SetUp() override { serveConfig(true, true); }

    // The two vendors differ on purpose in shape: whoop lists its scopes as an array and has a
    // query on its authorize address, while oura gives one string with a double space. Tests call
    // this again to replace the routes with other PKCE flags or to restore a config that was made
    // to fail.
    void serveConfig(bool whoopPkce, bool ouraPkce) {
        Json config = {
            {"whoop",
             {{"clientId", "whoop-client"},
              {"authorizeUrl", "https://whoop.example/oauth/auth?keep=no"},
              {"scopes", Json::array({"offline", "read:sleep", "read:recovery", "read:cycles"})},
              {"redirectUri", redirect},
              {"pkce", whoopPkce}}},
            {"oura",
             {{"clientId", "oura-client"},
              {"authorizeUrl", "https://oura.example/authorize"},
              {"scopes", "daily  personal"},
              {"redirectUri", redirect},
              {"pkce", ouraPkce}}}};
        rig->auth.route("GET /config", PeerReply{200, config.dump()});
        // Reads exchangeAnswer when the request arrives, so a test can change the answer after
        // SetUp without setting the route again.
        rig->auth.route("POST /exchange", [this](const healthtest::PeerRequest&) {
            return PeerReply{200, exchangeAnswer};
        });
    }

    // Starts a sign-in and waits until the browser would open; answers the
    // authorization address.
    std::string begin(const std::string& vendor, std::optional<std::int64_t> expectGen = 3) {
        std::promise<std::pair<int, std::string>> answered;
        // The callback refers to the local promise, so the function must block on its future
        // before it returns.
        rig->native->connect(vendor, expectGen, [&](int status, std::string body) {
            answered.set_value({status, body});
        });
        auto answer = answered.get_future().get();
        EXPECT_EQ(answer.first, 200);
        // The address arrives through openAuthorization and not with the answer to connect, so it
        // needs a wait of its own.
        EXPECT_TRUE(rig->waitUntil([&] { return !rig->opened.empty(); }));
        // waitUntil has released the mutex by now, so it is taken again to read the list.
        std::lock_guard guard(rig->mutex);
        return rig->opened.empty() ? std::string() : rig->opened.back();
    }

    // Sends the redirect as a raw request over the given address family and returns what the
    // listener answers, or "<refused>" when nothing listens on the port. The query goes in
    // unchanged, so callers pass it already encoded.
    std::string browse(int family, const std::string& query) {
        return rawExchange(family, port,
                           "GET /oauth/callback?" + query + " HTTP/1.1\r\nHost: localhost:" +
                               std::to_string(port) + "\r\nUser-Agent: test\r\n\r\n");
    }

    // Gives a null Json when the vendor has no payloads, so comparing a field with an expected
    // value fails the test instead of reading from an empty list.
    Json lastPayload(const std::string& vendor) {
        auto payloads = rig->payloadsFor(vendor);
        return payloads.empty() ? Json() : payloads.back();
    }
};

// Follows one sign-in through its whole path: the connecting payload, the browser address, the
// redirect, the code exchange, the stored tokens and the connected payload. The generation 7 from
// the hook's first answer has to come back as expectGen in the last payload, in place of the 3
// given to connect.
TEST_F(SignInTest, WhoopWithPkceOverIPv4StoresTokensAndAnnouncesConnected) {
    // The sidecar answers "connecting" with its own generation.
    rig->script = [](const Json& payload) {
        return payload["state"] == "connecting" ? HookAnswer{200, R"({"gen":7})"} : HookAnswer{};
    };
    std::string url = begin("whoop");
    auto connecting = rig->payloadsFor("whoop").at(0);
    EXPECT_EQ(connecting["state"], "connecting");
    EXPECT_EQ(connecting["present"], false);
    EXPECT_EQ(connecting["vendorGen"], 1);
    EXPECT_EQ(connecting["expectGen"], 3);
    EXPECT_EQ(connecting["expiresAt"], "2027-01-15T08:10:00Z");  // 600 s after the fake now

    // The configured address ends in "?keep=no". Its query must be replaced and not extended, so
    // response_type follows the question mark directly and "keep" is missing from the names below.
    EXPECT_TRUE(url.starts_with("https://whoop.example/oauth/auth?response_type=code&"));
    EXPECT_EQ(queryNames(url),
              (std::vector<std::string>{"response_type", "client_id", "redirect_uri", "scope",
                                        "state", "code_challenge", "code_challenge_method"}));
    auto items = queryOf(url);
    EXPECT_EQ(items["client_id"], "whoop-client");
    EXPECT_EQ(items["redirect_uri"], redirect);
    EXPECT_EQ(items["scope"], "offline read:sleep read:recovery read:cycles");
    EXPECT_EQ(items["state"].size(), 43u);
    EXPECT_EQ(items["code_challenge_method"], "S256");

    std::string page = browse(AF_INET, "code=the-code&state=" + items["state"]);
    EXPECT_EQ(page,
              listenerAnswer(true, "WHOOP is connected. You can close this tab."));

    auto exchange = json::parse(rig->auth.received("POST /exchange").at(0).body).value();
    EXPECT_EQ(exchange["vendor"], "whoop");
    EXPECT_EQ(exchange["code"], "the-code");
    EXPECT_EQ(exchange["redirectUri"], redirect);
    std::string verifier = exchange["codeVerifier"];
    Digest digest = sha256(verifier);
    // With S256 the challenge is the unpadded base64url form of the verifier's SHA-256. Hashing
    // the verifier sent to the exchange must therefore give the challenge from the browser
    // address, which ties both halves to the same sign-in.
    EXPECT_EQ(base64UrlEncode(Bytes(digest.begin(), digest.end())), items["code_challenge"]);

    auto stored = rig->store->read("whoop");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->accessToken, "acc");
    // The stored expiry is absolute: 1800000000 on the fake clock plus expiresIn 3600 gives
    // 1800003600. The exact comparison works because nothing moves the clock during the test.
    EXPECT_EQ(stored->expiresAt, rig->now() + 3600);
    Json connected = lastPayload("whoop");
    EXPECT_EQ(connected["state"], "connected");
    EXPECT_EQ(connected["present"], true);
    EXPECT_EQ(connected["expectGen"], 7);
    EXPECT_EQ(connected["vendorGen"], 2);
    // Four scopes were asked for and three granted. The missing read:cycles is reported, yet the
    // sign-in still succeeds, unlike a missing read:recovery in the test for required scopes.
    EXPECT_EQ(connected["missingScopes"], Json::array({"read:cycles"}));
    // The flow is over: another sign-in may start.
    begin("oura");
}

// Covers the variants the whoop test leaves out: no PKCE, IPv6, no expectGen, and an exchange
// answer without a scope.
TEST_F(SignInTest, OuraWithoutPkceOverIPv6) {
    serveConfig(true, false);
    exchangeAnswer = R"({"accessToken":"o","refreshToken":"r","expiresIn":60})";
    std::string url = begin("oura", std::nullopt);
    EXPECT_TRUE(url.starts_with("https://oura.example/authorize?"));
    EXPECT_EQ(queryNames(url), (std::vector<std::string>{"response_type", "client_id",
                                                         "redirect_uri", "scope", "state"}));
    // The configured "daily  personal" has two spaces; the scopes are split and joined again with
    // one.
    EXPECT_EQ(queryOf(url)["scope"], "daily personal");
    // State comes before code here and after it in the whoop test, so the listener may not depend
    // on the order.
    std::string page = browse(AF_INET6, "state=" + queryOf(url)["state"] + "&code=c");
    EXPECT_EQ(page,
              listenerAnswer(true, "Oura is connected. You can close this tab."));
    auto exchange = json::parse(rig->auth.received("POST /exchange").at(0).body).value();
    EXPECT_FALSE(exchange.contains("codeVerifier"));
    // The exchange answer named no scope, so the requested scopes are stored as the granted ones.
    EXPECT_EQ(rig->store->read("oura")->scope, "daily personal");
    // Neither connect nor the hook's default "{}" supplied a generation, so the field is left out
    // and not sent as null.
    EXPECT_FALSE(lastPayload("oura").contains("expectGen"));
}

TEST_F(SignInTest, MissingRequiredScopesRevokesTheGrantAndStoresNothing) {
    // The double and trailing spaces must not produce empty scopes: this reads as offline and
    // read:sleep. Of the four requested, read:recovery and read:cycles are absent, but the payload
    // names just read:recovery, the required one.
    exchangeAnswer =
        R"({"accessToken":"acc","refreshToken":"ref","expiresIn":3600,"scope":"offline  read:sleep "})";
    rig->vendor.route("DELETE /developer/v2/user/access", PeerReply{204, ""});
    std::string state = queryOf(begin("whoop"))["state"];
    EXPECT_EQ(browse(AF_INET, "code=c&state=" + state),
              listenerAnswer(false, "Required access was not granted."));
    EXPECT_FALSE(rig->store->read("whoop"));
    auto revoke = rig->vendor.received("DELETE /developer/v2/user/access");
    ASSERT_EQ(revoke.size(), 1u);
    // The revocation uses the access token straight from the exchange answer, since nothing was
    // put in the store.
    EXPECT_EQ(revoke[0].headers.at("authorization"), "Bearer acc");
    Json last = lastPayload("whoop");
    EXPECT_EQ(last["reason"], "scopes-missing");
    EXPECT_EQ(last["missing"], Json::array({"read:recovery"}));
}

TEST_F(SignInTest, VendorErrorRedirectsAreReportedAndTheTabSaysCancelled) {
    // Each pair is the error sent in the redirect and the fields the last payload must then hold;
    // other fields are not compared, apart from "present" below.
    const std::vector<std::pair<std::string, Json>> cases = {
        {"access_denied", {{"state", "not-connected"}, {"fact", "cancelled"}}},
        {"member_limit", {{"state", "member-limit"}}},
        {"server_error", {{"state", "error"}, {"reason", "bad-answer"}}},
        {"", {{"state", "error"}, {"reason", "bad-answer"}}},  // with a code, empty error wins
    };
    for (const auto& [error, expected] : cases) {
        // Every pass runs a new sign-in on the same port, so the listener of the pass before must
        // have let go of it.
        std::string state = queryOf(begin("oura"))["state"];
        EXPECT_EQ(browse(AF_INET, "code=c&error=" + error + "&state=" + state),
                  listenerAnswer(false, "Sign-in was cancelled."))
            << error;
        Json last = lastPayload("oura");
        for (const auto& [key, value] : expected.items()) EXPECT_EQ(last[key], value) << error;
        EXPECT_EQ(last["present"], false);
    }
    // Each redirect also carried code=c, so the presence of an error has to stop the flow before
    // the code is used, in all four cases.
    EXPECT_TRUE(rig->auth.received("POST /exchange").empty());
    EXPECT_FALSE(rig->store->read("oura"));
}

TEST_F(SignInTest, ExchangeFailuresEndWithCouldNotFinish) {
    // The fake service sends these bodies with status 200, so the failure must be found in the
    // body. The last case has both tokens but a lifetime of 0, which counts as a bad answer and
    // not as tokens that have already expired.
    const std::vector<std::pair<std::string, Json>> cases = {
        {R"({"error":"member_limit"})", {{"state", "member-limit"}}},
        {R"({"error":"invalid_grant"})", {{"state", "error"}, {"reason", "auth-service"}}},
        {R"({"accessToken":"a","refreshToken":"r","expiresIn":0})",
         {{"state", "error"}, {"reason", "bad-answer"}}},
    };
    for (const auto& [answer, expected] : cases) {
        exchangeAnswer = answer;
        std::string state = queryOf(begin("whoop"))["state"];
        EXPECT_EQ(browse(AF_INET, "code=c&state=" + state),
                  listenerAnswer(
                      false, "Sign-in could not finish. Try again in Tovren."));
        Json last = lastPayload("whoop");
        for (const auto& [key, value] : expected.items()) EXPECT_EQ(last[key], value) << answer;
        EXPECT_FALSE(rig->store->read("whoop"));
    }
}

TEST_F(SignInTest, RefusedConnectedNotificationTakesTheTokensBackOut) {
    // Refuses just the connected payload. The connecting one gets the default 200, so the flow
    // reaches the exchange before it is turned down.
    rig->script = [](const Json& payload) {
        return payload["state"] == "connected" ? HookAnswer{409, R"({"gen":9})"} : HookAnswer{};
    };
    std::string state = queryOf(begin("whoop"))["state"];
    // The page already tells of the refusal, so the browser's answer has to wait for the hook's
    // reply to the connected payload.
    EXPECT_EQ(browse(AF_INET, "code=c&state=" + state),
              listenerAnswer(false, "Connection changed. Try again in Tovren."));
    EXPECT_FALSE(rig->store->read("whoop"));
}

TEST_F(SignInTest, OneSignInAtATimeAndNoneWithoutAnAuthService) {
    begin("whoop");
    std::pair<int, std::string> second;
    rig->native->connect("oura", 1, [&](int s, std::string b) { second = {s, b}; });
    // Read right after connect returns, without a wait: a refusal like this one has to be answered
    // inside the call itself.
    EXPECT_EQ(second, std::make_pair(409, std::string("{}")));

    HealthRig offline([](HealthNativeSettings& s) { s.authBaseForTests.reset(); });
    std::pair<int, std::string> refused;
    offline.native->connect("whoop", 1, [&](int s, std::string b) { refused = {s, b}; });
    EXPECT_EQ(refused, std::make_pair(409, std::string("{}")));
    // The refusal comes before anything is announced, so the hook is never called.
    EXPECT_EQ(offline.payloadCount(), 0u);
}

TEST_F(SignInTest, PreparationFailuresAreReportedThroughTheSidecarsAnswer) {
    // Every payload gets this answer. Finding the same body in connect's own reply shows that the
    // hook's answer is handed through to the caller, with status 200 even though the preparation
    // failed.
    rig->script = [](const Json&) { return HookAnswer{200, R"({"seen":true})"}; };
    // Waits for the answer alone; begin would also expect a browser address, which these failures
    // never produce.
    auto connect = [&](const std::string& vendor) {
        std::promise<std::pair<int, std::string>> answered;
        rig->native->connect(vendor, 1, [&](int s, std::string b) { answered.set_value({s, b}); });
        return answered.get_future().get();
    };
    // The config call fails: reported, and the next sign-in asks again.
    rig->auth.route("GET /config", PeerReply{500, "{}"});
    EXPECT_EQ(connect("whoop"), std::make_pair(200, std::string(R"({"seen":true})")));
    EXPECT_EQ(lastPayload("whoop")["reason"], "auth-service");
    serveConfig(true, true);
    // The redirect port is taken: "callback-port-busy"; the config is kept.
    {
        // The queue is declared before the listener that refers to it, so it is destroyed after
        // it. Leaving the block frees the port again.
        SerialQueue timers("test.timers");
        HealthOAuthListener squatter(timers);
        squatter.start(redirect, "x", 60s, nullptr, nullptr);
        connect("whoop");
        EXPECT_EQ(lastPayload("whoop")["reason"], "callback-port-busy");
    }
    // One call got the 500 and one the restored config: a failed answer is not kept, so the second
    // sign-in had to ask again.
    EXPECT_EQ(rig->auth.received("GET /config").size(), 2u);
    // No settings for the vendor, or an authorize address that is not https.
    HealthRig fresh;
    Json config = {{"oura",
                    {{"clientId", "c"},
                     {"authorizeUrl", "http://oura.example/a"},
                     {"scopes", "daily"},
                     {"redirectUri", redirect},
                     {"pkce", true}}}};
    fresh.auth.route("GET /config", PeerReply{200, config.dump()});
    for (const std::string vendor : {"whoop", "oura"}) {
        // A promise can be fulfilled once, so each vendor needs a new one.
        std::promise<void> done;
        fresh.native->connect(vendor, 1, [&](int, std::string) { done.set_value(); });
        done.get_future().wait();
        EXPECT_EQ(fresh.payloadsFor(vendor).back()["reason"], "bad-answer") << vendor;
    }
    // The whoop sign-in fetched the config and the oura one reused it, although both failed on its
    // content.
    EXPECT_EQ(fresh.auth.received("GET /config").size(), 1u);
}

TEST_F(SignInTest, RefusedAnnouncementOpensNoBrowserAndRaisesTheGeneration) {
    rig->script = [](const Json&) { return HookAnswer{409, R"({"gen":2})"}; };
    std::promise<std::pair<int, std::string>> answered;
    rig->native->connect("whoop", 1, [&](int s, std::string b) { answered.set_value({s, b}); });
    // Status and body of the hook's refusal reach the caller of connect unchanged.
    EXPECT_EQ(answered.get_future().get(), std::make_pair(409, std::string(R"({"gen":2})")));
    EXPECT_TRUE(rig->opened.empty());
    // The whoop test sees generation 1 in its connecting payload. The refusal moves it on to 2, so
    // a step still holding 1 no longer passes the generation check.
    EXPECT_EQ(rig->native->operations().generation("whoop"), 2);
    EXPECT_EQ(rawExchange(AF_INET, port, "GET / HTTP/1.1\r\n\r\n"), "<refused>");
}

TEST_F(SignInTest, DisconnectDuringTheExchangeEndsTheSignInSilently) {
    // The auth service answers the exchange only once the disconnect has
    // been asked for, however late the test sees the exchange arrive.
    testkit::HeldAnswer answer;
    // Captures a copy of the body and the future to wait on, so the handler uses neither the
    // fixture nor the local HeldAnswer while it is held.
    rig->auth.route("POST /exchange", [released = answer.released(), body = exchangeAnswer](
                                          const healthtest::PeerRequest&) {
        released.wait();
        return PeerReply{200, body};
    });
    std::string state = queryOf(begin("whoop"))["state"];
    std::string page;
    // The page arrives after the exchange has ended, so browse blocks for as long as the answer is
    // held. It needs its own thread to leave the test free to disconnect.
    std::thread browser([&] { page = browse(AF_INET, "code=c&state=" + state); });
    const auto until = std::chrono::steady_clock::now() + 10s;
    // The time limit keeps the test from hanging if the exchange never starts.
    while (rig->auth.received("POST /exchange").empty() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(5ms);
    // An expectation and not an assertion: returning early would skip letGo and join, and
    // destroying a thread that was not joined ends the whole process.
    EXPECT_EQ(rig->auth.received("POST /exchange").size(), 1u) << "the exchange never started";
    std::promise<std::pair<int, std::string>> disconnected;
    rig->native->disconnect("whoop", std::nullopt, [&](int s, std::string b) {
        disconnected.set_value({s, b});
    });
    // Comes after the call to disconnect. In the other order the exchange could finish first and
    // the sign-in could succeed.
    answer.letGo();
    browser.join();
    EXPECT_EQ(page, listenerAnswer(
                        false, "Sign-in could not finish. Try again in Tovren."));
    // The disconnect's removal ran after the sign-in gave up: it answers
    // normally, and nothing was stored or reported as an error.
    EXPECT_EQ(disconnected.get_future().get().first, 200);
    EXPECT_FALSE(rig->store->read("whoop"));
    std::vector<std::string> states;
    for (const auto& p : rig->payloadsFor("whoop")) states.push_back(p["state"]);
    // The full list is compared, so a connected or error payload between the two would fail the
    // test.
    EXPECT_EQ(states, (std::vector<std::string>{"connecting", "not-connected"}));
}

TEST(SignInTimeout, EndsInACancelledNotificationAndClosesThePort) {
    unsigned short port = healthtest::freeLoopbackPort();
    // Nothing here moves the fake clock, so the 200 ms have to pass in real time.
    HealthRig rig([](HealthNativeSettings& s) { s.signInTimeout = 200ms; });
    Json config = {{"oura",
                    {{"clientId", "c"},
                     {"authorizeUrl", "https://oura.example/a"},
                     {"scopes", "daily"},
                     {"redirectUri", "http://127.0.0.1:" + std::to_string(port) + "/cb"},
                     {"pkce", true}}}};
    rig.auth.route("GET /config", PeerReply{200, config.dump()});
    rig.native->connect("oura", 1, [](int, std::string) {});
    // The condition runs with the mutex held, so it reads the list directly; payloadsFor would
    // lock again. The size is checked first, so that index 1 exists.
    EXPECT_TRUE(rig.waitUntil(
        [&] { return rig.payloads.size() == 2 && rig.payloads[1]["fact"] == "cancelled"; }));
    EXPECT_EQ(rig.payloadsFor("oura").back()["state"], "not-connected");
    // The 1 given to connect is not repeated here. Later payloads take their generation from the
    // hook's answer, like the 7 in the whoop test, and "{}" has none.
    EXPECT_FALSE(rig.payloadsFor("oura").back().contains("expectGen"));
    EXPECT_EQ(rawExchange(AF_INET, port, "GET /cb HTTP/1.1\r\n\r\n"), "<refused>");
}

// The sign-in is stopped before any redirect arrives, in contrast to the test that disconnects
// during the exchange.
TEST_F(SignInTest, DisconnectWhileWaitingClosesTheListenerAndTheLateStepsAreStale) {
    std::string state = queryOf(begin("whoop"))["state"];
    std::promise<void> done;
    rig->native->disconnect("whoop", 4, [&](int, std::string) { done.set_value(); });
    done.get_future().wait();
    // By the time disconnect has answered, the port must already be closed, so the late redirect
    // finds no listener.
    EXPECT_EQ(browse(AF_INET, "code=c&state=" + state), "<refused>");
    EXPECT_EQ(lastPayload("whoop")["state"], "not-connected");
    EXPECT_TRUE(rig->auth.received("POST /exchange").empty());
    // Another sign-in may start at once.
    begin("whoop");
}

}  // namespace
}  // namespace tovren

namespace tovren {
namespace {

// Counts this process's open descriptors through Linux's /proc. The descriptor the iteration
// itself opens is counted every time, so it cancels out when two counts are compared.
std::size_t openDescriptors() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++count;
    return count;
}

TEST_F(SignInTest, FinishedSignInsLeaveNoSocketsOrPipesBehind) {
    begin("oura");  // warm up: threads and connections that stay for the run
    // Ends the warm-up sign-in with an error, so its listener is gone before the first count.
    browse(AF_INET, "error=access_denied&state=" + queryOf(rig->opened.back())["state"]);
    std::size_t before = openDescriptors();
    for (int i = 0; i < 10; ++i) {
        std::string state = queryOf(begin("whoop"))["state"];
        // Even passes use IPv6 and odd ones IPv4, five each, so a leak on either path adds up.
        browse(i % 2 ? AF_INET : AF_INET6, "code=c&state=" + state);
    }
    std::promise<void> drained;
    // An empty operation serves as the barrier: the count starts once it has run, behind the whoop
    // work queued before it.
    rig->native->operations().run("whoop", [&] { drained.set_value(); });
    drained.get_future().wait();
    // The last connections end on their own threads: the count comes down
    // once they have (a descriptor left behind never does).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (openDescriptors() > before + 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The margin of 2 absorbs noise, while a single descriptor left by each of the ten sign-ins
    // would put the count 10 above the start.
    EXPECT_LE(openDescriptors(), before + 2);
}

}  // namespace
}  // namespace tovren
