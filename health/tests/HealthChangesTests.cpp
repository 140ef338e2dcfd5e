/*
 * Tests what HealthNative tells its listeners when a vendor's state changes, and how generations
 * and blocks decide whether work may still answer. The rig collects the notification payloads; the
 * tests read them by vendor and compare them with the status and body handed to a call's own
 * callback. Sign-in, cancel and stop run against real loopback sockets and work queues, so those
 * tests order the threads with promises. The last tests cover two plain functions, the sign-in
 * stamp on a status body and the choice of browser.
 */
#include <gtest/gtest.h>

#include <netinet/in.h>

#include <atomic>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "health/HealthNativeError.h"
#include "health/HealthVendorOperations.h"
#include "health/tests/HealthRig.h"

namespace tovren {
namespace {

using healthtest::HealthRig;
using healthtest::PeerReply;
using Code = HealthNativeError::Code;

TEST(HealthChanges, NotifyBuildsThePayloadAndTheStateWins) {
    HealthRig rig;
    // Moves oura to generation 1, so that its number can be told from the 0 of a vendor never
    // raised.
    rig.native->operations().invalidate("oura", false);
    // The state repeats two keys that notify() fills in itself, and its values win: the payload
    // goes out under "other" with present true. vendorGen is still 1, taken from the vendor passed
    // in, and expectGen is the 4 of the call.
    Json state = {{"state", "error"}, {"vendor", "other"}, {"present", true}};
    rig.native->notify("oura", false, &state, 4);
    EXPECT_EQ(rig.payloadsFor("other").at(0), (Json{{"vendor", "other"},
                                                    {"present", true},
                                                    {"vendorGen", 1},
                                                    {"state", "error"},
                                                    {"expectGen", 4}}));
}

TEST(HealthChanges, WithoutAHookEveryNotificationAnswers503) {
    HealthNativeSettings settings;
    settings.isolated = true;
    HealthNative native(settings);
    std::pair<int, std::string> answer;
    // The answer has to come before cancel() returns, as the next line reads it without waiting.
    native.cancel("whoop", 1, [&](int s, std::string b) { answer = {s, b}; });
    EXPECT_EQ(answer, std::make_pair(503, std::string("{}")));
}

TEST(HealthChanges, FailuresAreReportedByKind) {
    HealthRig rig;
    struct Case {
        // An exception_ptr lets one table hold native errors and a plain runtime_error, which is
        // reported as auth-service.
        std::exception_ptr error;
        Json state;
    };
    auto error = [](Code code) { return std::make_exception_ptr(HealthNativeError(code)); };
    // Only some codes have a reason of their own; invalidGrant and scopesMissing share
    // auth-service with the general failure. memberLimit is a state, not an error, and carries no
    // reason.
    const std::vector<Case> cases = {
        {error(Code::keychain), {{"state", "error"}, {"reason", "keychain"}}},
        {error(Code::badAnswer), {{"state", "error"}, {"reason", "bad-answer"}}},
        {error(Code::busy), {{"state", "error"}, {"reason", "callback-port-busy"}}},
        {error(Code::authService), {{"state", "error"}, {"reason", "auth-service"}}},
        {error(Code::invalidGrant), {{"state", "error"}, {"reason", "auth-service"}}},
        {error(Code::scopesMissing), {{"state", "error"}, {"reason", "auth-service"}}},
        {std::make_exception_ptr(std::runtime_error("parse")),
         {{"state", "error"}, {"reason", "auth-service"}}},
        {error(Code::memberLimit), {{"state", "member-limit"}}},
    };
    for (const auto& c : cases) {
        rig.native->failure("whoop", c.error, nullptr);
        // The cases share one rig, so the newest payload is the one this round caused.
        Json last = rig.payloadsFor("whoop").back();
        EXPECT_EQ(last["present"], false);
        EXPECT_EQ(last.value("state", ""), c.state["state"].get<std::string>());
        // The default "none" stands on both sides, so a member-limit payload that did carry a
        // reason would fail.
        EXPECT_EQ(last.value("reason", "none"), c.state.value("reason", "none"));
    }
    // Stale work is answered with 409 but notifies nobody: the payload count must not move.
    std::size_t before = rig.payloadCount();
    std::pair<int, std::string> stale;
    rig.native->failure("whoop", error(Code::stale), [&](int s, std::string b) { stale = {s, b}; });
    EXPECT_EQ(stale, std::make_pair(409, std::string("{}")));
    EXPECT_EQ(rig.payloadCount(), before);
}

TEST(HealthChanges, CancelLeavesTheOtherVendorsSignInAlone) {
    // Picked before the sign-in starts, because the redirect address in the config must name the
    // port the listener will open.
    unsigned short port = healthtest::freeLoopbackPort();
    HealthRig rig;
    Json config = {{"whoop",
                    {{"clientId", "c"},
                     {"authorizeUrl", "https://whoop.example/a"},
                     {"scopes", "offline read:sleep read:recovery"},
                     {"redirectUri", "http://127.0.0.1:" + std::to_string(port) + "/cb"},
                     {"pkce", true}}}};
    rig.auth.route("GET /config", PeerReply{200, config.dump()});
    std::promise<void> started;
    rig.native->connect("whoop", 1, [&](int, std::string) { started.set_value(); });
    // Waits for connect's answer, so that the cancel below meets a sign-in already under way.
    started.get_future().wait();

    std::pair<int, std::string> answer;
    // Nothing is under way for oura, so its generation stays at 0, yet the cancel is still
    // answered and announced.
    rig.native->cancel("oura", 2, [&](int s, std::string b) { answer = {s, b}; });
    EXPECT_EQ(answer.first, 200);
    EXPECT_EQ(rig.payloadsFor("oura").at(0), (Json{{"vendor", "oura"},
                                                   {"present", false},
                                                   {"vendorGen", 0},
                                                   {"state", "not-connected"},
                                                   {"fact", "cancelled"},
                                                   {"expectGen", 2}}));
    // The 1 comes from whoop's own connect; had the cancel for oura touched it, it would be 2.
    EXPECT_EQ(rig.native->operations().generation("whoop"), 1);
    // Whatever the listener replies will do, since the check is only that the port still accepts
    // connections.
    EXPECT_NE(healthtest::rawExchange(AF_INET, port, "GET /cb HTTP/1.1\r\n\r\n"), "<refused>");

    // Neither an expected generation nor a callback is needed. The port must already be closed
    // when cancel() returns, as the next exchange follows at once.
    rig.native->cancel("whoop", std::nullopt, nullptr);
    EXPECT_EQ(rig.native->operations().generation("whoop"), 2);
    EXPECT_EQ(healthtest::rawExchange(AF_INET, port, "GET /cb HTTP/1.1\r\n\r\n"), "<refused>");
}

TEST(HealthChanges, StopWaitsForQueuedWorkWhichFindsItselfStale) {
    HealthRig rig;
    std::promise<void> release;
    // A shared_future because std::function needs a copyable callable, and a plain future can only
    // be moved.
    std::shared_future<void> released = release.get_future().share();
    // Atomic because the queued work sets it on another thread than the one that reads it.
    std::atomic<bool> sawStale{false};
    // Holds the queue until it is released, then checks the generation it started under, 0. By
    // then stop() has raised it, so check() throws stale.
    rig.native->operations().run("oura", [&, released] {
        released.wait();
        try {
            rig.native->operations().check("oura", 0, false);
        } catch (const HealthNativeError& e) {
            sawStale = e.code() == Code::stale;
        }
    });
    // Needs a thread of its own: stop() keeps the test's thread until the queued work ends, and
    // that work ends only after this release.
    std::thread releaser([&] {
        // Let the work go once stop() has raised the generations.
        while (rig.native->operations().generation("oura") == 0) std::this_thread::yield();
        release.set_value();
    });
    rig.native->stop();
    EXPECT_TRUE(sawStale);  // stop returned only after the work ran
    releaser.join();
    // Both vendors are blocked, and no request goes out any more.
    EXPECT_THROW(rig.native->operations().check("whoop", 1, false), HealthNativeError);
    // The refusal must come before anything is sent, which the peer's empty record confirms below.
    EXPECT_THROW(rig.native->auth("refresh", Json::object()), HealthNativeError);
    EXPECT_TRUE(rig.auth.received().empty());
}

TEST(HealthChanges, PresenceIsReportedForEachVendor) {
    HealthRig rig;
    double now = rig.now();
    rig.store->write("whoop", HealthTokens{"a", "r", now + 100, "offline", now});
    rig.native->reportPresence();
    // The reports may arrive after reportPresence() returns, so the test waits for both. ASSERT
    // ends it on a time-out, before at(0) is used on an empty list. Reading by vendor leaves the
    // order of the two open.
    ASSERT_TRUE(rig.waitUntil([&] { return rig.payloads.size() == 2; }));
    EXPECT_EQ(rig.payloadsFor("whoop").at(0),
              (Json{{"vendor", "whoop"}, {"present", true}, {"vendorGen", 0}}));
    EXPECT_EQ(rig.payloadsFor("oura").at(0),
              (Json{{"vendor", "oura"}, {"present", false}, {"vendorGen", 0}}));
}

}  // namespace
}  // namespace tovren

namespace tovren {
namespace {

TEST(HealthSignInStamp, AddsAvailabilityOnlyToAReadyStatus) {
    // The null for oura is deliberate: both vendor keys must be there, but a null value is enough.
    const std::string ready = R"({"gen":3,"data":{"state":"ready","whoop":{},"oura":null}})";
    auto stamped = json::parse(HealthNative::stampSignIn(ready, true, {"oura"})).value();
    EXPECT_EQ(stamped["data"]["signInAvailable"], true);
    EXPECT_EQ(stamped["data"]["signInVendors"], Json::array({"oura"}));
    EXPECT_EQ(stamped["gen"], 3);
    // Unavailable sign-in empties the list even though two valid vendors are passed.
    stamped = json::parse(HealthNative::stampSignIn(ready, false, {"whoop", "oura"})).value();
    EXPECT_EQ(stamped["data"]["signInAvailable"], false);
    EXPECT_EQ(stamped["data"]["signInVendors"], Json::array());
    // A vendor list the setting rules refuse offers nothing.
    stamped = json::parse(HealthNative::stampSignIn(ready, true, {"oura", "oura"})).value();
    EXPECT_EQ(stamped["data"]["signInAvailable"], false);

    // What is not a ready status comes back unchanged: another state, a missing vendor key, data
    // that is not an object, or text that does not parse.
    for (const std::string body : {R"({"data":{"state":"starting","whoop":{},"oura":{}}})",
                                   R"({"data":{"state":"ready","whoop":{}}})",
                                   R"({"data":"ready"})", R"([1])", "not json", ""})
        EXPECT_EQ(HealthNative::stampSignIn(body, true, {"whoop"}), body);
}

TEST(HealthSignInBrowser, ChoiceFollowsTestRunAndSetting) {
    using B = HealthNative::AuthorizationBrowser;
    // Outside a test run the setting is ignored.
    EXPECT_EQ(HealthNative::authorizationBrowser(false, "chrome"), B::systemDefault);
    EXPECT_EQ(HealthNative::authorizationBrowser(true, std::nullopt), B::systemDefault);
    EXPECT_EQ(HealthNative::authorizationBrowser(true, ""), B::systemDefault);
    EXPECT_EQ(HealthNative::authorizationBrowser(true, "chrome"), B::chrome);
    // The name is matched by exact case, and an unknown one gives no browser at all instead of
    // falling back to the system default, so a mistyped setting opens nothing.
    EXPECT_EQ(HealthNative::authorizationBrowser(true, "Chrome"), B::none);
    EXPECT_EQ(HealthNative::authorizationBrowser(true, "firefox"), B::none);
}

}  // namespace
}  // namespace tovren
