// The health routes over real loopback sockets, with the fake sidecar started
// by the server as a real child process.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "health/QAHealthTokenStore.h"
#include "platform/ChildProcess.h"
#include "server/HealthSidecarProcess.h"
#include "server/HealthSidecarProof.h"
#include "server/tests/ServerHarness.h"
#include "settings/AppSettings.h"
#include "testkit/FreePort.h"
#include "testkit/LoopbackConnect.h"
#include "testkit/TempFolder.h"

namespace tovren::linktest {
namespace {

namespace fs = std::filesystem;

const fs::path fakeSidecar = fs::path(TOVREN_SERVER_TEST_DATA) / "fake-health-sidecar.py";
// A sidecar script for the distribution's own Node.js.
const fs::path nodeSidecar = fs::path(TOVREN_SERVER_TEST_DATA) / "health-sidecar.mjs";

// Waits for an effect of the child process (no clock of ours moves it); a
// busy machine may take seconds to start it.
bool eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 2400; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
}

class HealthRoutes : public ::testing::Test {
protected:
    testkit::TempFolder sidecarFolder{"tovren-health-sidecar-"};
    std::unique_ptr<ServerHarness> harness;

    // The default limit lets the poll outlast a slow start of the fake: it
    // ends at the first ready answer. healthPort 0: a free port.
    void startServer(int notReady = 0, int pollLimit = 1200, bool withScript = true,
                     std::function<void()> pollGaveUp = {}, unsigned short healthPort = 0) {
        HarnessOptions options;
        AppSettings& app = editApp(options.settings);
        app.healthPort = healthPort ? healthPort : testkit::freePort();
        app.environment = {{"TOVREN_DATA_DIR", sidecarFolder.path().string()},
                           {"FAKE_SIDECAR_NOT_READY", std::to_string(notReady)}};
        if (withScript) {
            options.settings.sidecar.script = sidecarFolder / "agentd.mjs";
            std::ofstream(*options.settings.sidecar.script) << "// agent script\n";
        }
        options.settings.sidecar.nodeCandidates = {fakeSidecar};
        options.settings.sidecar.pollInterval = std::chrono::milliseconds(50);
        options.settings.sidecar.pollLimit = pollLimit;
        options.settings.sidecar.pollGaveUp = std::move(pollGaveUp);
        options.settings.sidecar.callTimeout = std::chrono::milliseconds(3000);
        options.settings.sidecar.stopGrace = std::chrono::milliseconds(500);
        options.settings.health.store = std::make_shared<QAHealthTokenStore>();
        if (adjustSidecar) adjustSidecar(options.settings.sidecar);
        harness = std::make_unique<ServerHarness>(std::move(options));
    }

    std::function<void(HealthSidecarSettings&)> adjustSidecar;

    // A fake of the test's own on `port`, started before the server and
    // accepting connections when this returns true, so that the poll's firings
    // reach it however slowly the machine starts programs. (The fake the
    // server starts then finds the port taken and ends.)
    std::shared_ptr<ChildProcess> ownSidecar;
    bool startOwnSidecar(unsigned short port, int notReady) {
        ChildProcess::Options options;
        options.executable = fakeSidecar;
        options.arguments = {"--disable-sigusr1", (sidecarFolder / "agentd.mjs").string()};
        options.input = ChildProcess::Input::pipe;
        std::vector<std::string> environment;
        for (char** entry = environ; *entry; ++entry) environment.emplace_back(*entry);
        environment.push_back("TOVREN_DATA_DIR=" + sidecarFolder.path().string());
        environment.push_back("TOVREN_AGENT_PORT=" + std::to_string(port));
        environment.push_back("FAKE_SIDECAR_NOT_READY=" + std::to_string(notReady));
        options.environment = std::move(environment);
        ownSidecar = ChildProcess::spawn(options);
        ownSidecar->writeInput(HarnessOptions().sidecarToken + "\n");
        ownSidecar->closeInput();
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < until) {
            const int socket = testkit::connectLoopback(port);
            if (socket >= 0) {
                ::close(socket);
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        return false;
    }

    void TearDown() override {
        if (harness) harness->server().stopHealth();
        harness.reset();
    }

    // What the fake sidecar received so far.
    std::vector<Json> sidecarSaw() {
        std::vector<Json> out;
        std::ifstream in(sidecarFolder / "requests.jsonl");
        std::string line;
        while (std::getline(in, line)) {
            Json entry = Json::parse(line, nullptr, false);
            if (!entry.is_discarded()) out.push_back(entry);
        }
        return out;
    }
    std::vector<Json> sidecarSawAt(const std::string& path) {
        std::vector<Json> out;
        for (auto& entry : sidecarSaw())
            if (entry["target"].get<std::string>().rfind(path, 0) == 0) out.push_back(entry);
        return out;
    }
    // Ready: the poll got its 200 and presence went out for both vendors.
    bool waitUntilReady() {
        return eventually(
            [&] { return sidecarSawAt("/api/health-data/vendor-changed").size() >= 2; });
    }

    RawAnswer page(const std::string& method, const std::string& target,
                   const std::string& body = {}) {
        return harness->call(method, target, harness->pageHeaders(), body);
    }
};

TEST_F(HealthRoutes, ReadinessPollRetriesUntilReadyThenReportsPresenceOnce) {
    startServer(/*notReady=*/2);
    ASSERT_TRUE(waitUntilReady());
    auto changes = sidecarSawAt("/api/health-data/vendor-changed");
    ASSERT_EQ(changes.size(), 2u);
    std::set<std::string> vendors;
    for (auto& change : changes) {
        EXPECT_TRUE(change["proofValid"].get<bool>());
        Json payload = Json::parse(change["body"].get<std::string>());
        vendors.insert(payload["vendor"].get<std::string>());
        EXPECT_EQ(payload["present"], false);
    }
    EXPECT_EQ(vendors, (std::set<std::string>{"whoop", "oura"}));
    // Two refusals, then the 200 that ended the poll; every one proven.
    auto statuses = sidecarSawAt("/api/health-data/status");
    EXPECT_GE(statuses.size(), 3u);
    for (auto& status : statuses) EXPECT_TRUE(status["proofValid"].get<bool>());
    const std::size_t seen = statuses.size();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(sidecarSawAt("/api/health-data/status").size(), seen);
}

TEST_F(HealthRoutes, ReadinessPollGivesUpAfterItsLimitWithoutReporting) {
    // The fake listens before the poll starts, and the test waits for the
    // poll to give up rather than for its firings' time to pass; then it
    // leaves room for a firing past the limit before counting.
    const unsigned short port = testkit::freePort();
    ASSERT_TRUE(startOwnSidecar(port, /*notReady=*/1000));
    // Shared with the server, which may still give up after a failed check
    // has ended the body.
    auto gaveUp = std::make_shared<std::atomic<int>>(0);
    startServer(/*notReady=*/1000, /*pollLimit=*/12, /*withScript=*/true, [gaveUp] { ++*gaveUp; },
                port);
    ASSERT_TRUE(eventually([&] { return gaveUp->load() > 0; }));
    ASSERT_TRUE(eventually([&] { return !sidecarSawAt("/api/health-data/status").empty(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::size_t seen = sidecarSawAt("/api/health-data/status").size();
    EXPECT_GE(seen, 1u);
    EXPECT_LE(seen, 12u);
    EXPECT_EQ(gaveUp->load(), 1);
    EXPECT_TRUE(sidecarSawAt("/api/health-data/vendor-changed").empty());
}

TEST_F(HealthRoutes, PageCallsAreForwardedSignedWithTheirRawTarget) {
    startServer();
    ASSERT_TRUE(waitUntilReady());
    auto answer = page("POST", "/api/health-data/whoop/recovery?days=2&x=%2F", R"({"a":1})");
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(answer.header("cache-control"), "no-store");
    Json body = Json::parse(answer.body);
    EXPECT_EQ(body["target"], "/api/health-data/whoop/recovery?days=2&x=%2F");
    EXPECT_EQ(body["method"], "POST");
    EXPECT_EQ(body["body"], R"({"a":1})");
    auto seen = sidecarSawAt("/api/health-data/whoop/recovery");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(seen[0]["proofValid"].get<bool>());
    EXPECT_EQ(seen[0]["headers"]["content-type"], "application/json");
    // The page's own headers stay here.
    EXPECT_FALSE(seen[0]["headers"].contains("x-tovren-page"));
    EXPECT_FALSE(seen[0]["headers"].contains("origin"));

    // A ready status gains the sign-in fields on its way to the page.
    auto status = page("GET", "/api/health-data/status");
    ASSERT_EQ(status.status, 200);
    EXPECT_TRUE(Json::parse(status.body).contains("data"));
}

TEST_F(HealthRoutes, DeniedSidecarPathsAreRefusedInEveryFormAndNeverReachIt) {
    startServer();
    ASSERT_TRUE(waitUntilReady());
    const std::size_t before = sidecarSaw().size();
    const char* targets[] = {
        "/api/health-data/vendor-changed",
        "/api/health-data/./vendor-changed",
        "/api/health-data/vendor-changed/",
        "/api/health-data//vendor-changed",
        "/api/health-data/x/../vendor-changed",
        "/api/health-data/%2e/vendor-changed",
        "/api/health-data/x/%2E%2E/vendor-changed",
        "/api/health-data/%76endor-changed",
        "/api/health-data/ray/x",
        "/api/health-data/ray/",
        "/api/health-data/ray//x",
        "/api/health-data/ray/./x",
        "/api/health-data/ray/%2e%2e/status",
        "/api/health-data/ray%2fx",
        "/api/health-data/x%5c..%5cvendor-changed",
    };
    for (const char* target : targets) {
        SCOPED_TRACE(target);
        auto answer = page("POST", target, R"({"vendor":"whoop","present":true})");
        EXPECT_EQ(answer.status, 404);
        EXPECT_EQ(answer.body, R"({"error":"not found"})");
    }
    EXPECT_EQ(sidecarSaw().size(), before);
    // Not denied: the same word without the path under it.
    EXPECT_EQ(page("GET", "/api/health-data/ray").status, 200);
}

TEST_F(HealthRoutes, ThePageDoorAndAFakeAnswerAreRefused) {
    startServer();
    ASSERT_TRUE(waitUntilReady());
    auto noSecret =
        harness->call("GET", "/api/health-data/status",
                      {{"Origin", "http://127.0.0.1:" + std::to_string(harness->port())}});
    EXPECT_EQ(noSecret.status, 403);
    EXPECT_EQ(noSecret.body, R"({"error":"forbidden"})");
    auto longName = harness->call("GET", "/api/health-data/status",
                                  {{"x-tovren-page-secret", harness->pageSecret()}});
    EXPECT_EQ(longName.status, 403);
    auto crossSite = harness->call("GET", "/api/health-data/status",
                                   harness->pageHeadersPlus({{"Sec-Fetch-Site", "cross-site"}}));
    EXPECT_EQ(crossSite.status, 403);

    // An answer whose proof does not hold is no answer.
    auto forged = page("GET", "/api/health-data/bad-proof");
    EXPECT_EQ(forged.status, 503);
    EXPECT_EQ(forged.body, R"({"error":"sidecar-unavailable"})");
}

TEST_F(HealthRoutes, NativeOperationsCheckTheRequestAndTheSidecarsGeneration) {
    startServer();
    ASSERT_TRUE(waitUntilReady());
    struct Case {
        const char* method;
        const char* target;
        const char* body;
        int status;
    } cases[] = {
        {"GET", "/api/health-data/connect/oura", "", 400},
        {"POST", "/api/health-data/connect/oura", R"({"expectGen":"7"})", 400},
        {"POST", "/api/health-data/connect/oura", R"({"expectGen":7.5})", 400},
        {"POST", "/api/health-data/connect/oura", "not json", 400},
        {"POST", "/api/health-data/connect/fitbit", R"({"expectGen":7})", 400},
        {"POST", "/api/health-data/disconnect/whoop", R"({"expectGen":6})", 409},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target + " " + c.body);
        auto answer = page(c.method, c.target, c.body);
        EXPECT_EQ(answer.status, c.status);
        if (c.status == 400) {
            EXPECT_EQ(answer.body, "{}");
        }
        if (c.status == 409) {
            EXPECT_EQ(Json::parse(answer.body)["gen"], 7);
        }
    }

    // A cancel at the sidecar's generation goes out as a change, and the
    // sidecar's answer comes back to the page.
    auto cancel = page("POST", "/api/health-data/cancel/oura?x=1", R"({"expectGen":7})");
    ASSERT_EQ(cancel.status, 200) << cancel.body;
    Json accepted = Json::parse(cancel.body)["accepted"];
    EXPECT_EQ(accepted["vendor"], "oura");
    EXPECT_EQ(accepted["present"], false);
    EXPECT_EQ(accepted["state"], "not-connected");
    EXPECT_EQ(accepted["fact"], "cancelled");
    EXPECT_EQ(accepted["expectGen"], 7);
}

TEST_F(HealthRoutes, TheSidecarFetchesVendorDataWithAProofBothWays) {
    startServer();
    ASSERT_TRUE(waitUntilReady());
    auto answer =
        page("POST", "/api/health-data/fetch",
             R"({"vendor":"whoop","endpoint":"/developer/v1/recovery","query":{"limit":"1"}})");
    ASSERT_EQ(answer.status, 200) << answer.body;
    Json relay = Json::parse(answer.body);
    EXPECT_EQ(relay["status"], 200);
    EXPECT_TRUE(relay["proofValid"].get<bool>());
    EXPECT_TRUE(Json::parse(relay["body"].get<std::string>()).is_object());
}

TEST_F(HealthRoutes, NativeFetchRefusesAnythingButAFreshProvenRequestFromLoopback) {
    startServer();
    ASSERT_TRUE(waitUntilReady());
    HealthSidecarProof sidecar(harness->token());
    const std::string target = "/native/health/fetch";
    const std::string body =
        R"({"vendor":"oura","endpoint":"/v2/usercollection/sleep","query":{}})";
    const std::string host = "127.0.0.1:" + std::to_string(harness->port());

    struct Case {
        const char* what;
        HeaderList headers;
        std::string method = "POST";
        std::string body = R"({"vendor":"oura","endpoint":"/v2/usercollection/sleep","query":{}})";
    };
    std::vector<Case> cases = {
        {"no proof", {{"Host", host}}},
        {"localhost", {{"Host", "localhost:" + std::to_string(harness->port())}}},
        {"an origin", {{"Host", host}, {"Origin", "http://" + host}}},
        {"a GET", {{"Host", host}}, "GET", ""},
        {"a query value not text",
         {{"Host", host}},
         "POST",
         R"({"vendor":"oura","endpoint":"/v2/x","query":{"a":1}})"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (std::string(c.what) != "no proof")
            c.headers.push_back({"X-Tovren-Proxy", sidecar.sign(c.method, target, c.body)});
        auto answer = harness->call(c.method, target, c.headers, c.body);
        EXPECT_EQ(answer.status, 403);
        EXPECT_EQ(answer.body, R"({"error":"forbidden"})");
    }

    const std::string proof = sidecar.sign("POST", target, body);
    auto good = harness->call("POST", target, {{"Host", host}, {"X-Tovren-Proxy", proof}}, body);
    ASSERT_EQ(good.status, 200) << good.body;
    EXPECT_EQ(good.header("x-tovren-proof"), sidecar.response(proof, 200, good.body));
    auto replay = harness->call("POST", target, {{"Host", host}, {"X-Tovren-Proxy", proof}}, body);
    EXPECT_EQ(replay.status, 403);
    const std::string queried = target + "?a=1";
    auto other = harness->call(
        "POST", queried, {{"Host", host}, {"X-Tovren-Proxy", sidecar.sign("POST", queried, body)}},
        body);
    EXPECT_NE(other.status, 200);
}

// A sidecar that cannot start leaves every call unavailable, and the page is
// told why beside the code.
TEST_F(HealthRoutes, WithoutASidecarEveryCallIsUnavailableWithTheReason) {
    struct Case {
        const char* what;
        std::function<void(HealthSidecarSettings&)> change;
        const char* reason;
    } cases[] = {
        {"a build without the agent", [](HealthSidecarSettings& s) { s.script.reset(); },
         HealthSidecarProcess::notInBuildReason},
        {"the script gone",
         [this](HealthSidecarSettings& s) { s.script = sidecarFolder / "gone.mjs"; },
         HealthSidecarProcess::missingReason},
        {"no Node.js",
         [this](HealthSidecarSettings& s) { s.nodeCandidates = {sidecarFolder / "no-node"}; },
         HealthSidecarProcess::noNodeReason},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        adjustSidecar = c.change;
        startServer(0, 30);
        const Json unavailable = {{"error", "sidecar-unavailable"}, {"reason", c.reason}};
        auto forwarded = page("GET", "/api/health-data/status");
        EXPECT_EQ(forwarded.status, 503);
        EXPECT_EQ(Json::parse(forwarded.body, nullptr, false), unavailable) << forwarded.body;
        auto native = page("POST", "/api/health-data/cancel/whoop", R"({"expectGen":1})");
        EXPECT_EQ(native.status, 503);
        EXPECT_EQ(Json::parse(native.body, nullptr, false), unavailable) << native.body;
        harness.reset();
    }
}

// Debian's Node.js (18 in the distribution, 20 from its backports) refuses
// "--disable-sigusr1": the sidecar runs on it without the option, answers
// proven and is ready; a Node.js that knows the option gets it.
TEST_F(HealthRoutes, TheSidecarRunsOnTheDistributionsNode) {
    const fs::path node = "/usr/bin/node";
    ASSERT_TRUE(fs::exists(node)) << "no Node.js: scripts/install-deps.sh installs nodejs";
    ChildProcess::Options question;
    question.executable = node;
    question.arguments = {"--disable-sigusr1", "--version"};
    const auto answer = ChildProcess::run(question, std::chrono::seconds(60));
    ASSERT_TRUE(answer);
    const bool knowsOption = answer->exit.cleanExit();

    adjustSidecar = [&](HealthSidecarSettings& s) {
        s.nodeCandidates = {node};
        s.script = nodeSidecar;
    };
    startServer();
    ASSERT_TRUE(waitUntilReady());
    const Json started = Json::parse(std::ifstream(sidecarFolder / "sidecar-start.json"));
    EXPECT_EQ(started["execArgv"],
              knowsOption ? Json::array({"--disable-sigusr1"}) : Json::array());
    EXPECT_EQ(started["args"], Json::array());
    EXPECT_EQ(started["token"], HarnessOptions().sidecarToken);

    auto status = page("GET", "/api/health-data/status");
    ASSERT_EQ(status.status, 200) << status.body;
    EXPECT_EQ(Json::parse(status.body)["data"]["state"], "ready");
}

TEST_F(HealthRoutes, ASidecarStoppedAtQuitIsUnavailableAfterwards) {
    startServer();
    ASSERT_TRUE(waitUntilReady());
    harness->server().stopHealth();
    auto answer = page("GET", "/api/health-data/status");
    EXPECT_EQ(answer.status, 503);
    EXPECT_EQ(answer.body, R"({"error":"sidecar-unavailable"})");
}

}  // namespace
}  // namespace tovren::linktest
