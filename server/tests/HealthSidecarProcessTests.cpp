// The health sidecar started as a real child: the fake sidecar stands in for
// node (one that knows "--disable-sigusr1") and reports its arguments,
// environment and token.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "server/HealthSidecarProcess.h"
#include "guards/QAIsolation.h"
#include "support/Json.h"
#include "support/Log.h"
#include "testkit/FreePort.h"
#include "testkit/TempFolder.h"

namespace tovren {
namespace {

namespace fs = std::filesystem;

const fs::path fakeSidecar = fs::path(TOVREN_SERVER_TEST_DATA) / "fake-health-sidecar.py";
const std::string token(64, 'a');

// What the fake wrote at its start, once it appears (a child's effect: no
// clock of ours to move).
std::optional<Json> startReport(const fs::path& folder) {
    const fs::path file = folder / "sidecar-start.json";
    for (int i = 0; i < 200; ++i) {
        std::ifstream in(file);
        if (in) {
            Json report = Json::parse(in, nullptr, false);
            if (!report.is_discarded()) return report;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return std::nullopt;
}

// Counts completed starts; a start completes on the sidecar's own thread.
struct Starts {
    std::mutex mutex;
    int count = 0;
    std::function<void()> one() {
        return [this] {
            std::lock_guard lock(mutex);
            ++count;
        };
    }
    int now() {
        std::lock_guard lock(mutex);
        return count;
    }
    // The child's start is awaited; the bound only ends a failing run.
    bool waitForOne() {
        for (int i = 0; i < 2400 && now() == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        return now() > 0;
    }
};

struct Rig {
    testkit::TempFolder folder{"tovren-qa-sidecar-"};
    AppSettings app;
    HealthSidecarSettings settings;

    Rig() {
        settings.script = folder / "agentd.mjs";
        std::ofstream(*settings.script) << "// the agent script\n";
        settings.nodeCandidates = {fakeSidecar};
        settings.temporaryDirectory = folder.path().parent_path();
        settings.stopGrace = std::chrono::milliseconds(500);
        app.port = testkit::freePort();
        app.healthPort = testkit::freePort();
        app.environment = {{"TOVREN_DATA_DIR", folder.path().string()},
                           {"KEEP_ME", "1"},
                           {"NODE_OPTIONS", "--inspect"},
                           {"TOVREN_SIDECAR_TOKEN", "old"},
                           {"TOVREN_SIDECAR_TOKEN_FILE", "/x"},
                           {"TOVREN_HEALTH", "1"}};
    }
};

TEST(HealthSidecarProcess, ConfiguredPortTakesOnlyAPlainNumberInRange) {
    struct Case {
        std::optional<std::string> text;
        unsigned short port;
    } cases[] = {{std::nullopt, 55182}, {"", 55182},      {"+55200", 55200}, {"55200", 55200},
                 {"0", 55182},          {"-1", 55182},    {"65536", 55182},  {" 55200", 55182},
                 {"port", 55182},       {"65535", 65535}, {"1", 1},          {"++1", 55182}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.value_or("<none>"));
        EXPECT_EQ(HealthSidecarProcess::configuredPort(c.text), c.port);
    }
}

TEST(HealthSidecarProcess, StartsOnceWithTheTokenOnStandardInputAndTheHealthEnvironment) {
    Rig rig;
    // A candidate that is not executable is passed over.
    const fs::path plain = rig.folder / "node-not-executable";
    std::ofstream(plain) << "#!/bin/sh\n";
    rig.settings.nodeCandidates = {rig.folder / "missing-node", plain, fakeSidecar};
    HealthSidecarProcess sidecar(std::make_shared<const AppSettings>(rig.app), rig.settings);

    Starts starts;
    sidecar.start(token, starts.one());
    sidecar.start(token, starts.one());
    ASSERT_TRUE(starts.waitForOne());
    ASSERT_TRUE(sidecar.running());

    auto report = startReport(rig.folder.path());
    ASSERT_TRUE(report);
    EXPECT_EQ((*report)["token"], token);
    EXPECT_EQ((*report)["args"], Json::array({"--disable-sigusr1", rig.settings.script->string()}));
    const Json& env = (*report)["env"];
    for (const char* gone :
         {"NODE_OPTIONS", "TOVREN_SIDECAR_TOKEN", "TOVREN_SIDECAR_TOKEN_FILE", "TOVREN_HEALTH"})
        EXPECT_FALSE(env.contains(gone)) << gone;
    EXPECT_EQ(env["KEEP_ME"], "1");
    const std::string server = std::to_string(rig.app.port);
    EXPECT_EQ(env["TOVREN_AGENT_PORT"], std::to_string(rig.app.healthPort));
    EXPECT_EQ(env["TOVREN_SIDECAR_STDIN"], "1");
    EXPECT_EQ(env["TOVREN_HEALTH_SIDECAR"], "1");
    EXPECT_EQ(env["TOVREN_DISPATCH"], "0");
    EXPECT_EQ(env["TOVREN_API_BASE"], "http://127.0.0.1:" + server);
    EXPECT_EQ(env["TOVREN_HEALTH_WRAPPER_PORT"], server);

    sidecar.terminate();
    EXPECT_FALSE(sidecar.running());
    EXPECT_EQ(starts.now(), 1);
    EXPECT_EQ(sidecar.unavailableReason(), std::nullopt) << "ended by us, not on its own";
}

TEST(HealthSidecarProcess, TestRunSeesOnlyItsOwnNineteenVariables) {
    Rig rig;
    QAIsolation::markWorkspace(rig.folder.path());
    rig.app.flags.isolated = true;
    rig.app.flags.health = true;
    rig.app.dataDir = rig.folder.path();
    rig.app.environment["TOVREN_PORT"] = std::to_string(rig.app.port);
    rig.app.environment["TOVREN_AGENT_PORT"] = std::to_string(testkit::freePort());
    rig.app.environment["TOVREN_HEALTH_PORT"] = std::to_string(rig.app.healthPort);
    rig.app.environment.erase("TOVREN_HEALTH");
    HealthSidecarProcess sidecar(std::make_shared<const AppSettings>(rig.app), rig.settings);

    Starts starts;
    sidecar.start(token, starts.one());
    ASSERT_TRUE(starts.waitForOne());
    auto report = startReport(rig.folder.path());
    ASSERT_TRUE(report);
    const std::string root = rig.folder.path().string();
    Json expected = Json(HealthSidecarProcess::qaEnvironment(rig.folder.path(), fakeSidecar,
                                                             rig.app.port, rig.app.healthPort));
    EXPECT_EQ(expected.size(), 19u);
    Json seen = (*report)["env"];
    // The interpreter the fake runs under may add its own; nothing of ours.
    for (auto it = seen.begin(); it != seen.end();) {
        if (it.key() == "LC_CTYPE" || it.key() == "PWD")
            it = seen.erase(it);
        else
            ++it;
    }
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(seen["PATH"], fakeSidecar.parent_path().string() + ":/usr/bin:/bin");
    EXPECT_EQ(seen["TOVREN_HEALTH_STATE_FILE"], root + "/health.json");
    EXPECT_EQ(seen["TOVREN_API_BASE"], "http://127.0.0.1:" + std::to_string(rig.app.port));
}

TEST(HealthSidecarProcess, NothingStartsWhenTheRunForbidsItOrSomethingIsMissing) {
    struct Case {
        const char* what;
        void (*change)(Rig&);
        // nullptr: not wanted, no failure.
        const char* reason;
        // nullptr: no line (start-up says once what the build leaves out).
        const char* line;
    } cases[] = {
        {"test run without --qa-health", [](Rig& r) { r.app.flags.isolated = true; }, nullptr,
         nullptr},
        {"test run whose folder is not acceptable",
         [](Rig& r) {
             r.app.flags.isolated = true;
             r.app.flags.health = true;
             r.app.dataDir = r.folder.path();
         },
         HealthSidecarProcess::testRunReason, "[tovren] health sidecar not started: "},
        {"no bundle resources", [](Rig& r) { r.settings.script.reset(); },
         HealthSidecarProcess::notInBuildReason, nullptr},
        {"a build without the agent's folder",
         [](Rig& r) { r.settings.script = r.folder / "agentd" / "agentd.mjs"; },
         HealthSidecarProcess::notInBuildReason, nullptr},
        {"script missing", [](Rig& r) { r.settings.script = r.folder / "gone.mjs"; },
         HealthSidecarProcess::missingReason, "[tovren] health sidecar not started: "},
        {"no node", [](Rig& r) { r.settings.nodeCandidates = {r.folder / "missing-node"}; },
         HealthSidecarProcess::noNodeReason, "[tovren] health sidecar not started: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        c.change(rig);
        HealthSidecarProcess sidecar(std::make_shared<const AppSettings>(rig.app), rig.settings);
        Starts starts;
        std::vector<std::string> log;
        setLogSink([&](std::string_view line) { log.emplace_back(line); });
        sidecar.start(token, starts.one());
        setLogSink({});
        sidecar.terminate();
        EXPECT_EQ(starts.now(), 0);
        EXPECT_FALSE(sidecar.running());
        // Not wanted is no failure; anything else says why to the page and,
        // unless the build leaves health data out, once in the log.
        EXPECT_EQ(sidecar.unavailableReason(),
                  c.reason ? std::optional<std::string>(c.reason) : std::nullopt);
        ASSERT_EQ(log.size(), c.line ? 1u : 0u);
        if (c.line) {
            EXPECT_EQ(log[0].rfind(c.line, 0), 0u) << log[0];
        }
    }
}

// A Node.js that refuses "--disable-sigusr1" (Debian's 18 and 20 end with
// status 9, "bad option") runs the sidecar without it. A sidecar that ends
// on its own is collected at once, says how it ended and leaves the page a
// reason.
TEST(HealthSidecarProcess, ANodeWithoutTheSignalOptionRunsItAndAnExitLeavesNoZombie) {
    Rig rig;
    const fs::path quitter = rig.folder / "quitting-node";
    std::ofstream(quitter) << "#!/bin/sh\n"
                              "[ \"$1\" = --disable-sigusr1 ] && exit 9\n"
                              "echo \"$@\" > \"$TOVREN_DATA_DIR/args\"\n"
                              "read token\n"
                              "echo $$ > \"$TOVREN_DATA_DIR/pid\"\n"
                              "exit 3\n";
    fs::permissions(quitter, fs::perms::owner_all);
    rig.settings.nodeCandidates = {quitter};

    std::mutex mutex;
    std::vector<std::string> log;
    setLogSink([&](std::string_view line) {
        std::lock_guard lock(mutex);
        log.emplace_back(line);
    });
    // The sink names this body's locals: it goes when the body ends, however
    // it ends, after the sidecar (whose thread may still log) and before them.
    struct SinkReset {
        ~SinkReset() { setLogSink({}); }
    } sinkReset;
    HealthSidecarProcess sidecar(std::make_shared<const AppSettings>(rig.app), rig.settings);
    Starts starts;
    sidecar.start(token, starts.one());
    ASSERT_TRUE(starts.waitForOne());

    // The child's own effects are awaited; the bound only ends a failing run.
    pid_t pid = 0;
    const fs::path pidFile = rig.folder / "pid";
    auto gone = [&] { return pid > 0 && !fs::exists("/proc/" + std::to_string(pid)); };
    auto said = [&] {
        std::lock_guard lock(mutex);
        return !log.empty();
    };
    for (int i = 0; i < 2400 && !(gone() && said()); ++i) {
        if (pid == 0) std::ifstream(pidFile) >> pid;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(gone()) << "process " << pid << " is still there (a zombie)";
    EXPECT_FALSE(sidecar.running());
    std::string args;
    std::getline(std::ifstream(rig.folder / "args"), args);
    EXPECT_EQ(args, rig.settings.script->string());
    EXPECT_EQ(sidecar.unavailableReason(), HealthSidecarProcess::endedReason);
    sidecar.terminate();
    setLogSink({});
    std::lock_guard lock(mutex);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_NE(log[0].find("health sidecar exited with status 3"), std::string::npos) << log[0];
}

// Ending the sidecar while Node.js is still being asked about the option
// does not wait for Node's answer, and starts nothing afterwards.
TEST(HealthSidecarProcess, TerminateDuringTheQuestionToNodeEndsAtOnce) {
    Rig rig;
    const fs::path slow = rig.folder / "silent-node";
    std::ofstream(slow) << "#!/bin/sh\n"
                           "echo asked > \"$TOVREN_DATA_DIR/asked\"\n"
                           "exec sleep 600\n";
    fs::permissions(slow, fs::perms::owner_all);
    rig.settings.nodeCandidates = {slow};
    rig.settings.nodeQuestionLimit = std::chrono::hours(1);
    HealthSidecarProcess sidecar(std::make_shared<const AppSettings>(rig.app), rig.settings);
    Starts starts;
    sidecar.start(token, starts.one());
    for (int i = 0; i < 2400 && !fs::exists(rig.folder / "asked"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    ASSERT_TRUE(fs::exists(rig.folder / "asked"));
    sidecar.terminate();  // would wait an hour for the question
    EXPECT_EQ(starts.now(), 0);
    EXPECT_FALSE(sidecar.running());
}

}  // namespace
}  // namespace tovren
