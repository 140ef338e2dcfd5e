/*
 * Tests how HealthNative calls the auth service and the vendor APIs and how it judges their
 * answers, using the peers of a HealthRig. A typical test scripts a route, makes a call, then
 * compares the result, the name of the error or the request the peer recorded. Other tests need no
 * traffic: they feed settings or token answers straight in and check which are accepted. The last
 * one ties refreshing to the vendor's generation and block, and checks that the token copies were
 * wiped.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "health/HealthNativeError.h"
#include "health/HealthVendorOperations.h"
#include "health/tests/HealthRig.h"

namespace tovren {
namespace {

using healthtest::HealthRig;
using healthtest::PeerReply;
using Code = HealthNativeError::Code;
using namespace std::chrono_literals;

// The error code a call fails with; "other" for a failure of another type,
// "none" when it succeeds.
template <typename F>
std::string outcome(F&& call) {
    // The typed handler has to come first, as the catch-all would otherwise turn each named error
    // into "other".
    try {
        call();
        return "none";
    } catch (const HealthNativeError& e) {
        return HealthNativeError::name(e.code());
    } catch (...) {
        return "other";
    }
}

TEST(HealthAuthClient, AuthCallsCarryTheClientKeyAndInstallIdVendorCallsOnlyTheToken) {
    HealthRig rig;
    rig.auth.route("POST /exchange", PeerReply{200, R"({"ok":true})"});
    rig.vendor.route("GET /v2/usercollection/sleep", PeerReply{200, "{}"});
    EXPECT_EQ(rig.native->auth("exchange", Json{{"vendor", "oura"}}), (Json{{"ok", true}}));
    rig.native->request(rig.vendor.base() + "/v2/usercollection/sleep", "GET", nullptr,
                        std::string("vendor-token"));

    // at(0) throws when nothing was recorded, so a call that never went out fails the test here
    // instead of reading past the end.
    auto authCall = rig.auth.received("POST /exchange").at(0);
    EXPECT_EQ(authCall.headers.at("apikey"), "test-client-key");
    EXPECT_EQ(authCall.headers.at("authorization"), "Bearer test-client-key");
    EXPECT_EQ(authCall.headers.at("x-tovren-install"), "install-test");
    EXPECT_EQ(authCall.headers.at("content-type"), "application/json");
    // Compared as text, so key order and spacing count as well as the values.
    EXPECT_EQ(authCall.body, R"({"vendor":"oura"})");

    auto vendorCall = rig.vendor.received("GET /v2/usercollection/sleep").at(0);
    EXPECT_EQ(vendorCall.headers.at("authorization"), "Bearer vendor-token");
    // The client key and the install id belong to the auth service alone and must not reach a
    // vendor.
    EXPECT_EQ(vendorCall.headers.count("apikey"), 0u);
    EXPECT_EQ(vendorCall.headers.count("x-tovren-install"), 0u);
}

TEST(HealthAuthClient, WithoutAClientKeyNeitherKeyHeaderIsSent) {
    // Clearing the key drops both headers built from it; the install id does not depend on the key
    // and is still sent.
    HealthRig rig([](HealthNativeSettings& s) { s.authServiceKey.clear(); });
    rig.auth.route("POST /refresh", PeerReply{200, "{}"});
    rig.native->auth("refresh", Json::object());
    auto call = rig.auth.received("POST /refresh").at(0);
    EXPECT_EQ(call.headers.count("apikey"), 0u);
    EXPECT_EQ(call.headers.count("authorization"), 0u);
    EXPECT_EQ(call.headers.at("x-tovren-install"), "install-test");
}

TEST(HealthAuthClient, AnswersMapToTheirErrors) {
    // Room for every answered case on a loaded machine; the slow answer is
    // due long after the time-out (the fake stops waiting when the rig goes).
    HealthRig rig([](HealthNativeSettings& s) { s.requestTimeout = 2s; });
    struct Case {
        const char* name;
        PeerReply reply;
        std::string expected;
    };
    // An "error" text is judged before the status: invalid_grant counts even on a 500,
    // member_limit even on a 200. Success is exactly 200, so 201 fails. The oversized body is
    // valid JSON of 2,097,152 letters plus two quotes, 2 bytes over the limit; had it been parsed,
    // a bare string would give badAnswer, so authService shows that the size stopped it.
    const std::vector<Case> cases = {
        {"ok", {200, R"({"accessToken":"a"})"}, "none"},
        {"invalid grant before status", {500, R"({"error":"invalid_grant"})"}, "invalidGrant"},
        {"member limit on 200", {200, R"({"error":"member_limit"})"}, "memberLimit"},
        {"other error text", {400, R"({"error":"nope"})"}, "authService"},
        {"status other than 200", {201, "{}"}, "authService"},
        {"redirect", {302, "{}", {{"Location", "https://elsewhere.example/"}}}, "badAnswer"},
        {"JSON but not an object", {200, "[1]"}, "badAnswer"},
        {"not JSON", {200, "<html>"}, "other"},
        {"over 2 MiB", {200, "\"" + std::string(2 * 1024 * 1024, 'x') + "\""}, "authService"},
        {"slow", {200, "{}", {}, 60s}, "authService"},
    };
    // Each round replaces the script of the same route. The count after the loop, ten requests for
    // ten cases, also shows that no call was retried.
    for (const auto& c : cases) {
        rig.auth.route("POST /exchange", c.reply);
        // The 10 second bound lies between the 2 second time-out and the 60 second reply, so it
        // holds only if the call gives up by itself.
        auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(outcome([&] { rig.native->auth("exchange", Json::object()); }), c.expected)
            << c.name;
        // None waits for the slow answer.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << c.name;
    }
    // The redirect was not followed.
    EXPECT_EQ(rig.auth.received().size(), cases.size());
}

TEST(HealthAuthClient, AuthBaseAndSignInVendorRules) {
    struct Case {
        std::optional<std::string> bundle;
        std::optional<std::string> test;
        bool available;
    };
    // The bundled address must be https. The test address must name a loopback host and carry no
    // user part; its scheme is not restricted. A test address that is present decides alone: in
    // the eighth row a good bundled address does not make up for a refused one.
    const std::vector<Case> cases = {
        {"https://auth.example.com/functions/v1/health", std::nullopt, true},
        {"http://auth.example.com/health", std::nullopt, false},
        {"not a url", std::nullopt, false},
        {std::nullopt, std::nullopt, false},
        {std::nullopt, "http://127.0.0.1:9/auth", true},
        {std::nullopt, "ftp://[::1]:9/", true},
        {std::nullopt, "http://localhost:9", true},
        {"https://auth.example.com/", "http://example.com:9/", false},
        {std::nullopt, "http://user@127.0.0.1:9/", false},
    };
    for (const auto& c : cases) {
        HealthNativeSettings settings;
        settings.authURL = c.bundle;
        settings.authBaseForTests = c.test;
        settings.isolated = true;
        HealthNative native(settings);
        EXPECT_EQ(native.authBase().has_value(), c.available)
            << c.bundle.value_or("-") << " " << c.test.value_or("-");
        // No vendor list is set here, so availability alone decides between both vendors and none.
        EXPECT_EQ(native.signInVendors().size(), c.available ? 2u : 0u);
    }

    using V = std::vector<std::string>;
    // A null pointer means the setting is absent and gives both vendors, unlike an empty array,
    // which gives none.
    EXPECT_EQ(HealthNative::signInVendorIDs(nullptr), (V{"whoop", "oura"}));
    // A list is taken whole, in its own order, or not at all: one duplicate, unknown name or
    // non-string empties the result, so oura with fitbit gives nothing rather than oura alone.
    const std::vector<std::pair<Json, V>> settings = {
        {Json::array({"oura"}), V{"oura"}},
        {Json::array({"oura", "whoop"}), V{"oura", "whoop"}},
        {Json::array(), V{}},
        {Json::array({"oura", "oura"}), V{}},
        {Json::array({"oura", "fitbit"}), V{}},
        {Json::array({"oura", 1}), V{}},
        {Json("whoop"), V{}},
    };
    for (const auto& [setting, expected] : settings)
        EXPECT_EQ(HealthNative::signInVendorIDs(&setting), expected) << setting.dump();
}

TEST(HealthAuthClient, TokenAnswersAreCheckedBeforeUse) {
    HealthRig rig;
    // The comparison of the full answer below is exact, so the rig's clock must read the same here
    // and inside tokens().
    double now = rig.now();
    HealthTokens previous{"old-a", "old-r", now, "offline", now - 100};
    std::vector<std::string> requested{"offline", "read:sleep"};

    HealthTokens full = rig.native->tokens(
        Json{{"accessToken", "a"}, {"refreshToken", "r"}, {"expiresIn", 3600}, {"scope", ""}},
        requested, nullptr);
    // The expiry is absolute: the time of the answer plus expiresIn, here now + 3600.
    EXPECT_EQ(full, (HealthTokens{"a", "r", now + 3600, "", now}));
    // Without "scope" every requested scope counts as granted.
    EXPECT_EQ(rig.native
                  ->tokens(Json{{"accessToken", "a"}, {"refreshToken", "r"}, {"expiresIn", 1.5}},
                           requested, nullptr)
                  .scope,
              "offline read:sleep");
    // Without "refreshToken" the previous one stays in use.
    EXPECT_EQ(
        rig.native->tokens(Json{{"accessToken", "a"}, {"expiresIn", 10}}, requested, &previous)
            .refreshToken,
        "old-r");

    // The first row is the answer accepted just above, refused here because no previous token is
    // passed to fall back on. The others each spoil one field: expiresIn must be a number above
    // zero, so 1.5 passed earlier but 0 and the text "10" do not.
    const std::vector<Json> unusable = {
        Json{{"accessToken", "a"}, {"expiresIn", 10}},
        Json{{"accessToken", ""}, {"refreshToken", "r"}, {"expiresIn", 10}},
        Json{{"accessToken", "a"}, {"refreshToken", ""}, {"expiresIn", 10}},
        Json{{"accessToken", "a"}, {"refreshToken", "r"}, {"expiresIn", 0}},
        Json{{"accessToken", "a"}, {"refreshToken", "r"}, {"expiresIn", "10"}},
        Json{{"accessToken", "a"}, {"refreshToken", "r"}},
    };
    for (const auto& answer : unusable)
        EXPECT_EQ(outcome([&] { rig.native->tokens(answer, requested, nullptr); }), "badAnswer")
            << answer.dump();
}

TEST(HealthAuthClient, PersistingRefreshStoresOnlyWhileTheGenerationHolds) {
    HealthRig rig;
    double now = rig.now();
    HealthTokens current{"a0", "r0", now + 10, "offline read:sleep", now - 3600};
    rig.auth.route("POST /refresh",
                   PeerReply{200, R"({"accessToken":"a1","expiresIn":3600,"scope":"offline"})"});

    // Generation 0 fits because nothing has raised whoop's yet. The scripted answer has no refresh
    // token, so r0 is carried over into the stored record.
    HealthTokens fresh = rig.native->refresh("whoop", current, 0, true);
    EXPECT_EQ(fresh.accessToken, "a1");
    EXPECT_EQ(fresh.refreshToken, "r0");
    EXPECT_EQ(rig.store->read("whoop"), fresh);
    EXPECT_EQ(rig.auth.received("POST /refresh").at(0).body,
              R"({"refreshToken":"r0","vendor":"whoop"})");

    // A disconnect meanwhile: nothing is written, the refresh is stale; a
    // one-off refresh (not stored) still answers.
    rig.store->remove("whoop");
    // The refresh below is given the new generation, 1, so the generation matches and it is the
    // block alone that makes it stale.
    std::int64_t gen = rig.native->operations().invalidate("whoop", true);
    EXPECT_EQ(outcome([&] { rig.native->refresh("whoop", current, gen, true); }), "stale");
    EXPECT_FALSE(rig.store->read("whoop"));
    // With the last argument false the same blocked vendor still gets its answer, and the store
    // stays empty.
    EXPECT_EQ(rig.native->refresh("whoop", current, gen, false).accessToken, "a1");
    EXPECT_FALSE(rig.store->read("whoop"));

    // Three refresh calls, three wipes: the one that ended in an error wiped its copies too.
    std::lock_guard guard(rig.mutex);
    ASSERT_EQ(rig.wipes.size(), 3u);
    for (const auto& [label, allZero] : rig.wipes) {
        EXPECT_EQ(label, "refresh");
        EXPECT_TRUE(allZero);
    }
}

}  // namespace
}  // namespace tovren
