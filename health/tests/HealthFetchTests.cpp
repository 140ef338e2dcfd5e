/*
 * Follows a vendor fetch from the allow list through stored tokens, refresh and the vendor request
 * to the JSON answer. A typical test builds a HealthRig, stores tokens, scripts the replies of the
 * rig's vendor and auth peers, and calls the blocking fetch helper. It then checks the answer
 * against the requests the peers received and the payloads the rig recorded. The vendorGen in an
 * answer shows whether the vendor's generation was raised: it stays 0 through passing failures and
 * becomes 1 after a refused token or a disconnect.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <limits>
#include <nlohmann/json.hpp>

#include "health/HealthNativeError.h"
#include "health/HealthVendorOperations.h"
#include "health/tests/HealthRig.h"

namespace tovren {
namespace {

using healthtest::HealthRig;
using healthtest::PeerReply;
using Query = std::map<std::string, std::string>;

const std::string kSleep = "/developer/v2/activity/sleep";

// Blocks until the callback answers, so a test can use the result at once. The promise is a local
// captured by reference, which works because get() holds this frame until the answer is set; a
// callback that never comes hangs the test.
Json fetch(HealthRig& rig, const std::string& vendor, const std::string& endpoint,
           const Query& query = {}) {
    std::promise<Json> answered;
    rig.native->fetch(vendor, endpoint, query,
                      [&](const Json& answer) { answered.set_value(answer); });
    return answered.get_future().get();
}

// expiresIn counts seconds from the rig's clock, so 3600 is far from expiry and -1 stores a token
// that has already expired.
void storeTokens(HealthRig& rig, const std::string& vendor, double expiresIn,
                 const std::string& access = "acc") {
    double now = rig.now();
    rig.store->write(vendor, HealthTokens{access, "ref", now + expiresIn, "offline", now - 10});
}

TEST(HealthFetchAllowList, OnlyTheListedEndpointsAndKeys) {
    const std::string long4096(4096, 'x');
    const std::string long4097(4097, 'x');
    // "é" takes two bytes in UTF-8, so this value has 4096 characters but 8192 bytes, and a limit
    // counted in bytes would refuse it.
    const std::string accents4096 = [] {
        std::string s;
        for (int i = 0; i < 4096; ++i) s += "é";
        return s;
    }();
    struct Case {
        std::string vendor;
        std::string endpoint;
        Query query;
        bool allowed;
    };
    // Matching is exact and per vendor: a trailing slash, a different letter case, or a path or
    // key that belongs to the other vendor is enough for a refusal. "start" is good for whoop but
    // not for oura, which takes "start_date".
    const std::vector<Case> cases = {
        {"whoop", kSleep, {}, true},
        {"whoop", "/developer/v2/recovery", {{"start", "a"}, {"end", "b"}, {"limit", "5"}}, true},
        {"whoop", "/developer/v2/cycle", {{"nextToken", "t"}}, true},
        {"whoop", "/developer/v2/activity/workout", {}, true},
        {"oura", "/v2/usercollection/sleep", {{"start_date", "a"}, {"end_date", "b"}}, true},
        {"oura", "/v2/usercollection/daily_readiness", {{"next_token", "t"}}, true},
        {"oura", "/v2/usercollection/workout", {}, true},
        {"oura", "/v2/usercollection/sleep", {{"start", "a"}}, false},
        {"whoop", kSleep + "/", {}, false},
        {"whoop", "/Developer/v2/activity/sleep", {}, false},
        {"whoop", "/developer/v2/user/access", {}, false},
        {"oura", kSleep, {}, false},
        {"fitbit", kSleep, {}, false},
        {"whoop", kSleep, {{"Start", "a"}}, false},
        {"whoop", kSleep, {{"start", long4096}}, true},
        {"whoop", kSleep, {{"start", accents4096}}, true},  // characters, not bytes
        {"whoop", kSleep, {{"start", long4097}}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(HealthNative::allowed(c.vendor, c.endpoint, c.query), c.allowed)
            << c.vendor << " " << c.endpoint << " " << c.query.size();

    // The rig holds no tokens here, yet the answer is 403 and not the 401 that missing tokens
    // give, so the allow list is applied before the store matters.
    HealthRig rig;
    EXPECT_EQ(fetch(rig, "oura", "/v2/usercollection/sleep", {{"start", "a"}}),
              (Json{{"status", 403}}));
    EXPECT_TRUE(rig.vendor.received().empty());
}

TEST(HealthFetchRetryAfter, NumbersDatesAndEverythingElse) {
    // This is 08:00:00 GMT on 15 January 2027, so 08:02:00 in the table lies 120 seconds ahead,
    // and 07:00:00 would be -3600 but is clamped to 0.
    const double now = 1800000000;
    struct Case {
        std::string header;
        Json expected;
    };
    // A header that parses yields a floating-point number, while the fallback is the integer 60.
    // The fallback covers negative and non-finite numbers, 1e999, which overflows a double, a
    // leading space, and a date without its GMT.
    const std::vector<Case> cases = {
        {"120", 120.0},
        {"1.5", 1.5},
        {"0", 0.0},
        {"+3", 3.0},
        {"Fri, 15 Jan 2027 08:02:00 GMT", 120.0},  // two minutes after now
        {"Fri, 15 Jan 2027 07:00:00 GMT", 0.0},    // in the past
        {"soon", 60},
        {"", 60},
        {"-5", 60},
        {"inf", 60},
        {"nan", 60},
        {"1e999", 60},
        {" 120", 60},
        {"Fri, 15 Jan 2027 08:02:00", 60},
    };
    for (const auto& c : cases) {
        Json value = HealthNative::retryAfter(c.header, now);
        EXPECT_EQ(value, c.expected) << c.header;
        // The JSON library compares 60 and 60.0 as equal, so the check above cannot tell a parsed
        // value from the fallback; the number type can.
        EXPECT_EQ(value.is_number_integer(), c.expected.is_number_integer()) << c.header;
        // Whatever came in, the answer can be written as JSON.
        EXPECT_TRUE(json::compact(Json{{"retryAfter", value}})) << c.header;
    }
}

TEST(HealthFetch, PassesTheVendorsAnswerThroughWithSortedQuery) {
    HealthRig rig;
    storeTokens(rig, "whoop", 3600);
    rig.vendor.route(
        "GET " + kSleep,
        PeerReply{429, R"({"records":[]})", {{"Retry-After", "Fri, 15 Jan 2027 08:02:00 GMT"}}});
    Json answer = fetch(
        rig, "whoop", kSleep,
        {{"start", "2027-01-01T00:00:00Z"}, {"limit", "10"}, {"end", "x y"}, {"nextToken", "t/1"}});
    // A 429 is passed on like any other status with a JSON body, plus retryAfter counted from the
    // rig's clock.
    EXPECT_EQ(answer, (Json{{"status", 429},
                            {"vendorGen", 0},
                            {"body", {{"records", Json::array()}}},
                            {"retryAfter", 120.0}}));
    // The target is compared as sent: keys in sorted order, a space as %20 and not "+", and "/"
    // and ":" escaped as %2F and %3A.
    auto request = rig.vendor.received("GET " + kSleep).at(0);
    EXPECT_EQ(request.target,
              kSleep + "?end=x%20y&limit=10&nextToken=t%2F1&start=2027-01-01T00%3A00%3A00Z");
    EXPECT_EQ(request.headers.at("authorization"), "Bearer acc");

    // An empty query sends no query items.
    rig.vendor.route("GET /developer/v2/cycle", PeerReply{200, "[]"});
    EXPECT_EQ(fetch(rig, "whoop", "/developer/v2/cycle")["body"], Json::array());
    EXPECT_EQ(rig.vendor.received("GET /developer/v2/cycle").at(0).target, "/developer/v2/cycle");
}

TEST(HealthFetch, VendorBodiesThatAreNotJsonBecome503) {
    HealthRig rig;
    storeTokens(rig, "oura", 3600);
    const std::string endpoint = "/v2/usercollection/sleep";
    // The vendor's own status survives as long as the body parses, even for a 500. Routing the
    // same key again below replaces the earlier reply.
    rig.vendor.route("GET " + endpoint, PeerReply{500, R"({"error":"down"})"});
    EXPECT_EQ(fetch(rig, "oura", endpoint),
              (Json{{"status", 500}, {"vendorGen", 0}, {"body", {{"error", "down"}}}}));
    rig.vendor.route("GET " + endpoint, PeerReply{500, "<html>down</html>"});
    EXPECT_EQ(fetch(rig, "oura", endpoint), (Json{{"status", 503}, {"vendorGen", 0}}));
    // An empty body is not JSON either, so even a 200 turns into 503.
    rig.vendor.route("GET " + endpoint, PeerReply{200, ""});
    EXPECT_EQ(fetch(rig, "oura", endpoint), (Json{{"status", 503}, {"vendorGen", 0}}));
}

TEST(HealthFetch, RefreshesShortlyBeforeExpiry) {
    // The two values lie one second on either side of the 300-second refresh margin. A new rig for
    // each keeps the request counts separate.
    for (double expiresIn : {299.0, 301.0}) {
        HealthRig rig;
        storeTokens(rig, "whoop", expiresIn, "old");
        rig.auth.route(
            "POST /refresh",
            PeerReply{200, R"({"accessToken":"new","refreshToken":"ref2","expiresIn":3600})"});
        rig.vendor.route("GET " + kSleep, PeerReply{200, "{}"});
        EXPECT_EQ(fetch(rig, "whoop", kSleep)["status"], 200);
        bool refreshed = expiresIn < 300;
        EXPECT_EQ(rig.auth.received("POST /refresh").size(), refreshed ? 1u : 0u) << expiresIn;
        EXPECT_EQ(rig.vendor.received("GET " + kSleep).at(0).headers.at("authorization"),
                  refreshed ? "Bearer new" : "Bearer old");
        // The refreshed token must reach the store as well as the request, or the next fetch would
        // start again from the old one.
        EXPECT_EQ(rig.store->read("whoop")->accessToken, refreshed ? "new" : "old");
    }
}

TEST(HealthFetch, RefreshFailureUsesAStillValidTokenOrAnswers503) {
    // Both values are inside the 300-second margin, so a refresh is tried each time. With 100
    // seconds left the old token still serves and nothing is reported; at -1 there is no usable
    // token and the vendor is not called.
    for (double expiresIn : {100.0, -1.0}) {
        HealthRig rig;
        storeTokens(rig, "whoop", expiresIn, "old");
        rig.auth.route("POST /refresh", PeerReply{500, "{}"});
        rig.vendor.route("GET " + kSleep, PeerReply{200, "{}"});
        Json answer = fetch(rig, "whoop", kSleep);
        if (expiresIn > 0) {
            EXPECT_EQ(answer["status"], 200);
            EXPECT_EQ(rig.payloadCount(), 0u);
        } else {
            EXPECT_EQ(answer, (Json{{"status", 503}, {"vendorGen", 0}}));
            EXPECT_TRUE(rig.vendor.received().empty());
            Json payload = rig.payloadsFor("whoop").at(0);
            // The tokens still count as present: a 500 from the auth service says nothing against
            // them, unlike the invalid_grant refusal further down.
            EXPECT_EQ(payload["present"], true);
            EXPECT_EQ(payload["reason"], "auth-service");
        }
    }
}

TEST(HealthFetch, A401IsRetriedOnceWithAFreshToken) {
    HealthRig rig;
    // An hour of validity rules out the refresh before expiry, so the vendor's 401 is what
    // triggers it here.
    storeTokens(rig, "whoop", 3600, "old");
    // The reply carries no refreshToken, and the refresh must succeed without one.
    rig.auth.route("POST /refresh", PeerReply{200, R"({"accessToken":"new","expiresIn":3600})"});
    rig.vendor.route("GET " + kSleep, [](const healthtest::PeerRequest& r) {
        return r.headers.at("authorization") == "Bearer new" ? PeerReply{200, R"({"ok":1})"}
                                                             : PeerReply{401, R"({"e":1})"};
    });
    EXPECT_EQ(fetch(rig, "whoop", kSleep),
              (Json{{"status", 200}, {"vendorGen", 0}, {"body", {{"ok", 1}}}}));
    EXPECT_EQ(rig.vendor.received().size(), 2u);
}

TEST(HealthFetch, A401TwiceBlocksTheVendorUntilTheNextSignIn) {
    HealthRig rig;
    storeTokens(rig, "whoop", 3600);
    rig.auth.route("POST /refresh", PeerReply{200, R"({"accessToken":"new","expiresIn":3600})"});
    rig.vendor.route("GET " + kSleep, PeerReply{401, "{}"});
    EXPECT_EQ(fetch(rig, "whoop", kSleep),
              (Json{{"status", 401}, {"reconnect", true}, {"vendorGen", 1}}));
    EXPECT_EQ(rig.payloadsFor("whoop").at(0)["state"], "reconnect-needed");
    // The next fetch is refused without touching the network.
    EXPECT_EQ(fetch(rig, "whoop", kSleep), (Json{{"status", 409}, {"vendorGen", 1}}));
    // Both counts come from the first fetch alone: a request with the old token, one refresh, and
    // a request with the new token.
    EXPECT_EQ(rig.vendor.received().size(), 2u);
    EXPECT_EQ(rig.auth.received().size(), 1u);
}

TEST(HealthFetch, RefusedRefreshTokenAsksForReconnect) {
    HealthRig rig;
    // Ten seconds of validity remain, but a refused refresh token ends the connection at once
    // instead of using up the old access token.
    storeTokens(rig, "oura", 10);
    rig.auth.route("POST /refresh", PeerReply{400, R"({"error":"invalid_grant"})"});
    EXPECT_EQ(fetch(rig, "oura", "/v2/usercollection/workout"),
              (Json{{"status", 401}, {"reconnect", true}, {"vendorGen", 1}}));
    EXPECT_EQ(rig.payloadsFor("oura").at(0)["state"], "reconnect-needed");
    EXPECT_TRUE(rig.vendor.received().empty());
}

TEST(HealthFetch, NoTokensDisconnectedAndBrokenStores) {
    HealthRig rig;
    // Having no tokens asks for a reconnect but leaves the generation at 0.
    EXPECT_EQ(fetch(rig, "whoop", kSleep),
              (Json{{"status", 401}, {"reconnect", true}, {"vendorGen", 0}}));
    storeTokens(rig, "whoop", 3600);
    std::promise<void> done;
    rig.native->disconnect("whoop", std::nullopt, [&](int, std::string) { done.set_value(); });
    done.get_future().wait();
    EXPECT_EQ(fetch(rig, "whoop", kSleep), (Json{{"status", 409}, {"vendorGen", 1}}));
    // Checks the fetch route alone, because the disconnect may send its own revocation request to
    // the vendor.
    EXPECT_TRUE(rig.vendor.received("GET " + kSleep).empty());

    // The vendor name picks the failure: whoop gets a keychain error, any other vendor a record
    // that does not decode. Both fetches answer 503, but only the keychain error is reported in a
    // payload.
    struct FailingStore final : HealthTokenStore {
        std::optional<HealthTokens> read(const std::string& vendor) override {
            if (vendor == "whoop") throw HealthNativeError(HealthNativeError::Code::keychain);
            throw HealthTokensDecodingError("broken");
        }
        void write(const std::string&, const HealthTokens&) override {}
        void remove(const std::string&) override {}
    };
    HealthRig broken([](HealthNativeSettings& s) { s.store = std::make_shared<FailingStore>(); });
    EXPECT_EQ(fetch(broken, "whoop", kSleep), (Json{{"status", 503}, {"vendorGen", 0}}));
    EXPECT_EQ(broken.payloadsFor("whoop").at(0)["reason"], "keychain");
    EXPECT_EQ(fetch(broken, "oura", "/v2/usercollection/sleep"),
              (Json{{"status", 503}, {"vendorGen", 0}}));
    EXPECT_TRUE(broken.payloadsFor("oura").empty());
}

}  // namespace
}  // namespace tovren
