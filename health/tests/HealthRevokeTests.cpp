/*
 * Checks what a disconnect does to tokens, listeners and the vendor. It raises the vendor's
 * generation, removes the stored tokens, runs the rig's hook, answers the caller and afterwards,
 * for whoop, sends a revocation from the vendor's queue. The disconnect helper waits for that
 * queue to drain, so requests, log lines and wipes can be checked as soon as it returns. The rig
 * records wipes under its mutex, which tests hold while reading them.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <future>

#include "health/HealthNativeError.h"
#include "health/HealthVendorOperations.h"
#include "health/tests/HealthRig.h"
#include "support/Log.h"

namespace tovren {
namespace {

using healthtest::HealthRig;
using healthtest::PeerReply;

const std::string kRevoke = "DELETE /developer/v2/user/access";

// The result is the status and body given to the caller. The default expectGen of 5 is an
// arbitrary value that tests look for in the payload.
std::pair<int, std::string> disconnect(HealthRig& rig, const std::string& vendor,
                                       std::optional<std::int64_t> expectGen = 5) {
    std::promise<std::pair<int, std::string>> answered;
    rig.native->disconnect(vendor, expectGen, [&](int s, std::string b) {
        answered.set_value({s, b});
    });
    auto answer = answered.get_future().get();
    // Revocation runs on the vendor's queue after the answer: wait for it.
    std::promise<void> drained;
    // Work for one vendor runs in order, so this empty task cannot run until the revocation queued
    // before it has finished.
    rig.native->operations().run(vendor, [&] { drained.set_value(); });
    drained.get_future().wait();
    return answer;
}

// Replaces the process-wide log sink while it lives, so only one can be in use at a time. Tests
// declare it after the rig, and it is therefore destroyed first.
struct LogCapture {
    LogCapture() {
        setLogSink([this](std::string_view line) {
            std::lock_guard guard(mutex);
            lines.emplace_back(line);
        });
    }
    // The sink holds a pointer to this object, so it must be taken out before the members go.
    ~LogCapture() { setLogSink(nullptr); }
    std::vector<std::string> all() {
        std::lock_guard guard(mutex);
        return lines;
    }
    std::mutex mutex;
    std::vector<std::string> lines;
};

TEST(HealthDisconnect, WithoutTokensNotifiesAndSendsNothingToTheVendor) {
    HealthRig rig;
    // The hook's status and body must come back to the caller unchanged.
    rig.script = [](const Json&) { return healthtest::HookAnswer{200, R"({"gen":6})"}; };
    EXPECT_EQ(disconnect(rig, "whoop"), std::make_pair(200, std::string(R"({"gen":6})")));
    Json payload = rig.payloadsFor("whoop").at(0);
    // vendorGen and expectGen are separate numbers: the first is raised from 0 to 1 by this
    // disconnect even with no tokens stored, the second is passed through from the caller.
    EXPECT_EQ(payload, (Json{{"vendor", "whoop"},
                             {"present", false},
                             {"vendorGen", 1},
                             {"state", "not-connected"},
                             {"expectGen", 5}}));
    EXPECT_TRUE(rig.vendor.received().empty());
    // The vendor stays blocked: a fetch for it is refused as stale.
    EXPECT_THROW(rig.native->operations().check("whoop", 1, false), std::exception);
}

TEST(HealthDisconnect, OuraIsToldToRevokeInOuraAndNothingIsSent) {
    HealthRig rig;
    double now = rig.now();
    rig.store->write("oura", HealthTokens{"a", "r", now + 100, "daily", now});
    disconnect(rig, "oura");
    EXPECT_FALSE(rig.store->read("oura"));
    Json payload = rig.payloadsFor("oura").at(0);
    EXPECT_EQ(payload["state"], "not-connected");
    EXPECT_EQ(payload["fact"], "revoke-in-oura");
    EXPECT_TRUE(rig.vendor.received().empty());
    std::lock_guard guard(rig.mutex);
    // Each entry pairs a label with whether the wiped bytes were all zero. The token copy is wiped
    // even though no request is made for oura.
    EXPECT_EQ(rig.wipes, (std::vector<std::pair<std::string, bool>>{{"revoke", true}}));
}

TEST(HealthDisconnect, WhoopRevokesWithTheCurrentOrARefreshedToken) {
    struct Case {
        const char* name;
        double expiresIn;
        PeerReply refresh;
        int vendorStatus;
        std::string bearer;
        std::string log;
        std::vector<std::string> wipes;
    };
    // With 100 seconds left the token is used as it is, although a fetch would already refresh it;
    // here a refresh waits until expiresIn is 0 or less. If that refresh fails, the expired token
    // is sent anyway. A 401 from the vendor is logged as class 4 and changes nothing else.
    const std::vector<Case> cases = {
        {"valid token", 100, {500, "{}"}, 204, "old", "statusClass=2", {"revoke"}},
        {"expired, refreshed",
         0,
         {200, R"({"accessToken":"new","expiresIn":60})"},
         401,
         "new",
         "statusClass=4",
         {"refresh", "revoke", "revoke-refreshed"}},
        {"expired, refresh fails", -5, {500, "{}"}, 204, "old", "statusClass=2", {"revoke"}},
    };
    for (const auto& c : cases) {
        HealthRig rig;
        LogCapture log;
        double now = rig.now();
        rig.store->write("whoop", HealthTokens{"old", "r", now + c.expiresIn, "offline", now});
        rig.auth.route("POST /refresh", c.refresh);
        rig.vendor.route(kRevoke, PeerReply{c.vendorStatus, ""});
        disconnect(rig, "whoop");
        // The tokens are gone in each case, whatever the refresh or the vendor answered.
        EXPECT_FALSE(rig.store->read("whoop")) << c.name;
        auto revokes = rig.vendor.received(kRevoke);
        ASSERT_EQ(revokes.size(), 1u) << c.name;
        EXPECT_EQ(revokes[0].headers.at("authorization"), "Bearer " + c.bearer) << c.name;
        EXPECT_EQ(rig.auth.received("POST /refresh").size(), c.expiresIn <= 0 ? 1u : 0u) << c.name;
        auto lines = log.all();
        ASSERT_EQ(lines.size(), 1u) << c.name;
        EXPECT_EQ(lines[0], "[tovren-health] vendor=whoop op=revoke " + c.log) << c.name;
        std::lock_guard guard(rig.mutex);
        std::vector<std::string> labels;
        // The order of the labels matters too: a refreshed token adds a wipe before and after the
        // one for the revocation.
        for (const auto& [label, allZero] : rig.wipes) {
            labels.push_back(label);
            EXPECT_TRUE(allZero);
        }
        EXPECT_EQ(labels, c.wipes) << c.name;
    }
}

TEST(HealthDisconnect, AFailedRevocationIsOnlyLogged) {
    HealthRig rig;
    LogCapture log;
    double now = rig.now();
    rig.store->write("whoop", HealthTokens{"a", "r", now + 100, "offline", now});
    // A redirect is logged as a failure and not as statusClass=3, while the caller still gets its
    // 200.
    rig.vendor.route(kRevoke, PeerReply{302, "", {{"Location", "https://x.example/"}}});
    EXPECT_EQ(disconnect(rig, "whoop").first, 200);
    EXPECT_EQ(log.all(),
              std::vector<std::string>{"[tovren-health] vendor=whoop op=revoke outcome=failed"});
}

TEST(HealthDisconnect, SecondDisconnectSupersedesTheFirst) {
    HealthRig rig;
    double now = rig.now();
    rig.store->write("whoop", HealthTokens{"a", "r", now + 100, "offline", now});
    rig.vendor.route(kRevoke, PeerReply{204, ""});
    // Hold the vendor's queue so that both disconnects raise the generation
    // before either removal runs.
    std::promise<void> release;
    // A shared future can be copied into the queued task, which a plain future cannot.
    std::shared_future<void> released = release.get_future().share();
    rig.native->operations().run("whoop", [released] { released.wait(); });
    std::promise<std::pair<int, std::string>> first, second;
    // Calls the native object directly, because the helper would wait for the queue that is being
    // held.
    rig.native->disconnect("whoop", 1, [&](int s, std::string b) { first.set_value({s, b}); });
    rig.native->disconnect("whoop", 2, [&](int s, std::string b) { second.set_value({s, b}); });
    release.set_value();
    // The first removal finds a newer generation and gives up with 409, so one payload is sent,
    // carrying the second caller's expectGen.
    EXPECT_EQ(first.get_future().get(), std::make_pair(409, std::string("{}")));
    EXPECT_EQ(second.get_future().get().first, 200);
    auto payloads = rig.payloadsFor("whoop");
    ASSERT_EQ(payloads.size(), 1u);
    EXPECT_EQ(payloads[0]["expectGen"], 2);
    EXPECT_FALSE(rig.store->read("whoop"));
}

TEST(HealthDisconnect, UnreadableTokensAreReportedNotRemoved) {
    struct BrokenStore final : HealthTokenStore {
        std::optional<HealthTokens> read(const std::string&) override {
            throw HealthTokensDecodingError("broken");
        }
        void write(const std::string&, const HealthTokens&) override {}
        // Counts calls so the test can show that none was made; the test keeps its own pointer to
        // the store for this.
        void remove(const std::string&) override { ++removed; }
        int removed = 0;
    };
    auto store = std::make_shared<BrokenStore>();
    HealthRig rig([&](HealthNativeSettings& s) { s.store = store; });
    disconnect(rig, "oura");
    // Unlike a fetch, which stays silent about a record that does not decode, a disconnect reports
    // it.
    EXPECT_EQ(rig.payloadsFor("oura").at(0)["reason"], "auth-service");
    EXPECT_EQ(store->removed, 0);
}

}  // namespace
}  // namespace tovren
