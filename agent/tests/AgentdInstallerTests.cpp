/*
 * Runs the installer against a fake bundle whose helper and daemon are scripts, so real processes
 * are launched and observed. A test builds an installer with make(), runs steps on its start-up
 * queue through onStartup(), and then reads the status, the alerts, the log or the report the
 * daemon sends to a ReportListener. flushLifecycle() waits for the supervisor's queue, and a
 * child's exit arrives through a private main context that the test iterates itself. Values that
 * differ from the defaults go into adjust_ or agentPort_ before make(). The version rule and the
 * environment maps are tested without any process.
 */
#include "agent/AgentdInstaller.h"

#include <gtest/gtest.h>

#include <glib.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "agent/tests/AgentdTestSupport.h"
#include "platform/ChildReaper.h"
#include "platform/NodeSearch.h"
#include "support/Log.h"
#include "support/SerialQueue.h"
#include "testkit/MissingComponent.h"

namespace tovren {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace agentdtest;
using Environment = AgentdInstaller::Environment;

// The rows fix the edges of the rule. v22.13.99 is refused and v23.0.0 accepted, because an
// earlier number outweighs the later ones. An empty part between dots is passed over (v22..14.0)
// and a plus sign is read as part of a number (v+23.0.0), while a minus sign, a space, a suffix or
// a fourth number is refused. No version at all counts as unsupported.
TEST(AgentdInstallerVersionRule, AcceptsOnlyVAndThreeNumbersFrom22_14_0) {
    struct Case {
        std::optional<std::string> version;
        bool supported;
    } cases[] = {
        {"v22.14.0", true},    {"v22.14.1", true},  {"v22.15.0", true},    {"v23.0.0", true},
        {"v100.0.0", true},    {"v22..14.0", true}, {"v22.13.9", false},   {"v22.13.99", false},
        {"v21.99.99", false},  {"v20.20.2", false}, {"22.14.0", false},    {"v22.14.0-rc.1", false},
        {"v23", false},        {"v22.14", false},   {"v22.14.0.1", false}, {"", false},
        {std::nullopt, false}, {"v", false},        {"V22.14.0", false},   {"v22.14.x", false},
        {"v22.14.-1", false},  {"v+23.0.0", true},  {"v22.14. 0", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version.value_or("(none)"));
        EXPECT_EQ(AgentdInstaller::supportsSidecar(c.version), c.supported);
    }
}

TEST(AgentdInstallerEnvironment, DaemonGetsTheParentsEnvironmentWithoutSecrets) {
    // Of these six variables only PATH may pass unchanged. NODE_OPTIONS would make Node.js load a
    // module before the daemon's script, the two token variables must not reach the child, and the
    // last two have to give way to the installer's own values.
    const Environment parent = {
        {"PATH", "/usr/bin"},
        {"NODE_OPTIONS", "--require /tmp/evil.js"},
        {"TOVREN_SIDECAR_TOKEN", "leaked"},
        {"TOVREN_SIDECAR_TOKEN_FILE", "/tmp/token"},
        {"TOVREN_SYSTEM_NODE", "/old/node"},
        {"TOVREN_AGENT_PORT", "1"},
    };
    // The last two arguments are the server's port, which ends up in TOVREN_API_BASE, and the
    // daemon's own port, which replaces the inherited "1".
    const auto withEntry = AgentdInstaller::sidecarEnvironment(
        parent, "/b/Contents/Helpers/Tovren", "/b/Contents/Resources/agentd",
        fs::path("/home/u/.local/share/Tovren/agentd/mcp-main.mjs"), std::string("/usr/bin/node"),
        56001, 56002);
    // The whole map is compared, so a variable that slips through from the parent fails the test
    // as surely as a missing one.
    EXPECT_EQ(withEntry,
              (Environment{
                  {"PATH", "/usr/bin"},
                  {"TOVREN_SIDECAR_STDIN", "1"},
                  {"TOVREN_ENGINE", "real"},
                  {"TOVREN_API_BASE", "http://127.0.0.1:56001"},
                  {"TOVREN_AGENT_PORT", "56002"},
                  {"TOVREN_MCP_ENTRY", "/home/u/.local/share/Tovren/agentd/mcp-main.mjs"},
                  {"TOVREN_NODE_BIN", "/b/Contents/Helpers/Tovren"},
                  {"TOVREN_SYSTEM_NODE", "/usr/bin/node"},
                  {"TOVREN_DISPATCH", "1"},
              }));

    // Without a stable entry the bundle's is named; without a system node an
    // inherited one is dropped.
    const auto bare = AgentdInstaller::sidecarEnvironment(parent, "/b/Contents/Helpers/Tovren",
                                                          "/b/Contents/Resources/agentd",
                                                          std::nullopt, std::nullopt, 56001, 56002);
    EXPECT_EQ(bare.at("TOVREN_MCP_ENTRY"), "/b/Contents/Resources/agentd/mcp-main.mjs");
    EXPECT_EQ(bare.count("TOVREN_SYSTEM_NODE"), 0u);
}

// The function takes no parent environment, so nothing can be inherited by accident. The home, the
// temporary folder, the log and the data folders all lie in the folder passed first, and PATH
// starts with the helper's own folder.
TEST(AgentdInstallerEnvironment, TestModeDaemonGetsExactlyItsOwnVariables) {
    const Environment plain = AgentdInstaller::qaSidecarEnvironment(
        "/tmp/tovren-qa-1", "/tmp/cli", "/b/Contents/Helpers/Tovren",
        "/b/Contents/Resources/agentd", false, std::nullopt, 56001, 56002);
    EXPECT_EQ(plain, (Environment{
                         {"HOME", "/tmp/tovren-qa-1"},
                         {"PATH", "/b/Contents/Helpers:/usr/bin:/bin"},
                         {"TMPDIR", "/tmp/tovren-qa-1"},
                         {"TOVREN_SIDECAR_STDIN", "1"},
                         {"TOVREN_ENGINE", "real"},
                         {"TOVREN_API_BASE", "http://127.0.0.1:56001"},
                         {"TOVREN_AGENT_PORT", "56002"},
                         {"TOVREN_USER", "local"},
                         {"TOVREN_CODEX_BIN", "/tmp/cli"},
                         {"TOVREN_CLAUDE_BIN", "/tmp/cli"},
                         {"TOVREN_NODE_BIN", "/b/Contents/Helpers/Tovren"},
                         {"TOVREN_MCP_ENTRY", "/b/Contents/Resources/agentd/mcp-main.mjs"},
                         {"TOVREN_AGENT_DIR", "/tmp/tovren-qa-1"},
                         {"TOVREN_RUNS_HOME", "/tmp/tovren-qa-1/runs"},
                         {"TOVREN_MAIL_HOME", "/tmp/tovren-qa-1/mail"},
                         {"TOVREN_RAY_HOME", "/tmp/tovren-qa-1/ray"},
                         {"TOVREN_LOG_FILE", "/tmp/tovren-qa-1/agentd.log"},
                         {"TOVREN_DISPATCH", "1"},
                         {"TOVREN_LEDGER", "0"},
                         {"TOVREN_PLAN_LIMITS", "0"},
                     }));

    const Environment mcp = AgentdInstaller::qaSidecarEnvironment(
        "/tmp/tovren-qa-1", "/tmp/cli", "/b/Contents/Helpers/Tovren",
        "/b/Contents/Resources/agentd", true, std::string("/usr/bin/node"), 56001, 56002);
    // With the MCP flag set, the entry is the copy in the test-mode support folder instead of the
    // one in the bundle.
    EXPECT_EQ(mcp.at("TOVREN_MCP_ENTRY"),
              (AgentdInstaller::qaSupportFolder("/tmp/tovren-qa-1") / "agentd" / "mcp-main.mjs")
                  .string());
    EXPECT_EQ(mcp.at("TOVREN_QA_MCP_HOME"), "/tmp/tovren-qa-1");
    EXPECT_EQ(mcp.at("TOVREN_SYSTEM_NODE"), "/usr/bin/node");
    // TOVREN_MCP_ENTRY only changes its value. The new keys are TOVREN_QA_MCP_HOME and
    // TOVREN_SYSTEM_NODE, so 20 variables become 22.
    EXPECT_EQ(mcp.size(), plain.size() + 2);
}

// An installer over a fake bundle, with the daemon's exits collected on a
// private main context and a lifecycle queue the test can flush.
class InstallerTest : public ::testing::Test {
protected:
    void SetUp() override {
        context_ = g_main_context_new();
        // A test that needs a taken port overwrites this value before it calls make().
        agentPort_ = freePort();
    }
    void TearDown() override {
        // The installer goes before the context, because its reaper was made on that context. A
        // production daemon survives this, so the recorded ones are killed by hand.
        installer_.reset();
        for (pid_t pid : leftRunning_) ::kill(pid, SIGKILL);
        g_main_context_unref(context_);
    }

    // Builds a fresh installer and drops the one from an earlier call. The home, support, log and
    // legacy paths all lie in the fake bundle's folders, which keeps a test away from the real
    // user's files.
    AgentdInstaller& make(const FakeBundle& bundle,
                          std::vector<std::string> arguments = {"tovren"}) {
        AgentdInstaller::Context context;
        context.bundle = bundle.bundle();
        context.resources = bundle.resources();
        context.home = bundle.home();
        context.support = bundle.home() / ".local/share";
        context.lifecycleLog = bundle.home() / ".local/state/Tovren/logs/agentd.log";
        context.legacyAgentFile = bundle.home() / ".config/systemd/user/legacy.service";
        // Names a tool that does not exist, so the machine's own service manager is not called. A
        // test that wants to see the calls puts a script here.
        context.legacyAgentTool = bundle.folder() / "no-such-tool";
        context.arguments = [arguments] { return arguments; };
        context.serverPort = 56999;
        context.agentPort = agentPort_;
        context.showAlert = [this](const std::string& reason) {
            // The alert is raised while a step runs on the start-up queue and read from the test's
            // thread, hence the mutex.
            std::lock_guard<std::mutex> guard(mutex_);
            alerts_.push_back(reason);
        };
        context.reaper = std::make_shared<ChildReaper>(context_);
        // Hands out the fixture's queue instead of a new one, so flushLifecycle() waits on the
        // very queue the supervisor works on.
        context.lifecycle = [this] {
            auto queue = lifecycle_;
            return AgentdProcessSupervisor::Lifecycle{
                queue, [queue](const std::function<void()>& work) { queue->sync(work); }};
        };
        context.stopGrace = 300ms;
        // Runs last, so that a test's values win over the defaults above.
        if (adjust_) adjust_(context);
        installer_ = std::make_unique<AgentdInstaller>(std::move(context));
        return *installer_;
    }
    // Stays in force for each later make() of the same test until it is replaced.
    std::function<void(AgentdInstaller::Context&)> adjust_;

    // Installer steps belong on the start-up queue; installBundledMcpEntry(), for one, demands it
    // through requireStartupQueue(). sync returns after the step, so its direct results can be
    // checked at once.
    void onStartup(const std::function<void(AgentdInstaller&)>& step) {
        installer_->startupQueue().sync([&] { step(*installer_); });
    }
    // An empty task on a serial queue runs after the work queued before it, so an attempt posted
    // by install() is over when this returns. A retry whose delay is still running is not waited
    // for.
    void flushLifecycle() {
        lifecycle_->sync([] {});
    }
    std::vector<std::string> alerts() {
        std::lock_guard<std::mutex> guard(mutex_);
        return alerts_;
    }

    GMainContext* context_ = nullptr;
    unsigned short agentPort_ = 0;
    // Belongs to the fixture, so installers made one after another in a test share it.
    std::shared_ptr<SerialQueue> lifecycle_ = std::make_shared<SerialQueue>("test.lifecycle");
    std::unique_ptr<AgentdInstaller> installer_;
    // Daemons that may outlive their installer. A test adds a pid as soon as it knows it, and
    // TearDown() kills them.
    std::vector<pid_t> leftRunning_;
    std::mutex mutex_;
    std::vector<std::string> alerts_;
};

// Each case spoils the helper in another way, yet all must give the same reason and exactly one
// alert. The last one prints an acceptable version but exits with 1, which shows that the answer
// counts only together with a successful exit.
TEST_F(InstallerTest, RefusesAHelperWithoutUsableNodeWithTheReasonAndTheAlert) {
    struct Case {
        const char* name;
        FakeBundleOptions options;
    } cases[] = {
        {"too old", {.version = "v22.13.99"}},
        {"far too old", {.version = "v21.99.99"}},
        {"no v", {.version = "22.14.0"}},
        {"empty answer", {.version = ""}},
        {"no helper", {.helper = false}},
        {"helper not executable", {.helperExecutable = false}},
        {"helper fails", {.helperBody = "#!/bin/sh\necho v22.14.0\nexit 1\n"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeBundle bundle(c.options);
        // No installer is alive at this point of the loop, so nothing else can touch the list and
        // the mutex is not needed.
        alerts_.clear();
        make(bundle);
        onStartup([](AgentdInstaller& installer) { installer.install(std::string(64, 'a')); });
        EXPECT_EQ(installer_->status()->reason(), AgentdInstaller::nodeReason);
        EXPECT_EQ(alerts(), std::vector<std::string>{AgentdInstaller::nodeReason});
        // The installer holds paths into this round's bundle, so it goes before the bundle does.
        installer_.reset();
    }
    EXPECT_NE(AgentdInstaller::nodeReason.find("/en/download"), std::string::npos);
}

// Checks the refusal against a real Node.js. It is skipped where none is installed or where the
// installed one is new enough, so it has a verdict only on machines with an older version.
TEST_F(InstallerTest, RefusesThisMachinesNode) {
    const auto node = NodeSearch::find(std::nullopt);
    if (!node) TOVREN_SKIP_MISSING("Node.js is not installed");
    // exec replaces the shell, so both the output and the exit status are those of Node.js, and
    // "$@" hands the arguments on unchanged.
    FakeBundle bundle({.helperBody = "#!/bin/sh\nexec '" + node->string() + "' \"$@\"\n"});
    make(bundle);
    const auto version = installer_->nodeVersion(bundle.helper());
    ASSERT_TRUE(version);
    if (AgentdInstaller::supportsSidecar(version)) GTEST_SKIP() << "node " << *version << " is new";
    onStartup([](AgentdInstaller& installer) { installer.install(std::string(64, 'a')); });
    EXPECT_EQ(installer_->status()->reason(),
              "Tovren agents require Node.js 22.14 or newer. Install it from "
              "https://nodejs.org/en/download and restart Tovren. If the bundled helper is "
              "missing, reinstall Tovren.");
    EXPECT_EQ(alerts().size(), 1u);
}

TEST_F(InstallerTest, AMissingDaemonScriptIsReportedWithoutAlert) {
    // Only the script is taken away. The helper still answers with a usable version, so the reason
    // cannot come from the Node.js check.
    FakeBundle bundle({.script = false});
    make(bundle);
    onStartup([](AgentdInstaller& installer) { installer.install(std::string(64, 'a')); });
    EXPECT_EQ(installer_->status()->reason(),
              "The bundled agent process is missing. Reinstall Tovren to restore agents.");
    EXPECT_TRUE(alerts().empty());
}

// A build that does not ship the daemon (its bundle has no daemon folder):
// the page is given the reason, while the log has no line of its own (start-up
// says once what the build leaves out); nothing asks for a reinstall or shows
// an alert. A bundle that has the folder but lost the script is a broken
// installation.
TEST_F(InstallerTest, ABuildWithoutTheDaemonLeavesThePageItsReasonAndTheLogAlone) {
    FakeBundle bundle({.script = false, .mcpEntry = false, .helper = false});
    // Makes sure of the premise: if the folder existed, this would be the broken installation and
    // another reason would be due.
    ASSERT_FALSE(fs::exists(bundle.resources() / "agentd"));
    make(bundle);
    std::vector<std::string> lines;
    setLogSink([&](std::string_view line) { lines.emplace_back(line); });
    // What a start of the installed application runs on the start-up queue.
    onStartup([](AgentdInstaller& installer) {
        installer.installBundledMcpEntry();
        installer.install(std::string(64, 'a'));
    });
    // The sink refers to the local list of lines, so it is taken out before the list goes away.
    setLogSink({});
    EXPECT_EQ(lines, std::vector<std::string>{});
    EXPECT_EQ(installer_->status()->reason(), "Agents are not available in this build.");
    EXPECT_FALSE(installer_->daemonInBuild());
    EXPECT_TRUE(alerts().empty());
    EXPECT_EQ(installer_->stableMcpEntry(), std::nullopt);
}

TEST_F(InstallerTest, SkippingStillRemovesTheLegacyToken) {
    FakeBundle bundle({.script = false});
    const fs::path token = bundle.home() / ".tovren" / "sidecar-token";
    for (const bool skip : {true, false}) {
        SCOPED_TRACE(skip);
        // Written again in each round, because the round before has removed it.
        writeFile(token, "old");
        adjust_ = [skip](AgentdInstaller::Context& context) { context.skipInstall = skip; };
        make(bundle);
        onStartup([](AgentdInstaller& installer) { installer.install(std::string(64, 'a')); });
        EXPECT_FALSE(fs::exists(token));
        // Unless skipped, the checks run (and find no script).
        EXPECT_EQ(installer_->status()->reason().has_value(), !skip);
        installer_.reset();
    }
}

// Follows a complete start with real processes: the daemon reports its arguments, its environment
// and what it read from standard input, and the test compares these with what the installer should
// have passed.
TEST_F(InstallerTest, LaunchesTheDaemonWithTheTokenOnStandardInputOnly) {
    FakeBundle bundle;
    ReportListener reports;
    bundle.daemon("listen", reports.port());
    writeFile(bundle.home() / ".tovren" / "sidecar-token", "old");
    writeFile(bundle.home() / ".config/systemd/user/legacy.service", "[Unit]\n");
    // Both variables are set in the test's own environment, from which a child would inherit them
    // if the installer did not filter them out.
    ScopedVariable inheritedToken("TOVREN_SIDECAR_TOKEN", std::string("from-parent"));
    ScopedVariable inheritedOptions("NODE_OPTIONS", std::string("--inspect"));
    const std::string token(64, 'b');

    make(bundle);
    onStartup([&](AgentdInstaller& installer) { installer.install(token); });
    auto report = reports.next(10s);
    ASSERT_TRUE(report) << "the daemon did not start";
    // Noted before the other checks, so that the daemon is killed even if one of them ends the
    // test.
    leftRunning_.push_back((*report)["pid"].get<pid_t>());

    // The token is sent as one line, so the daemon sees its 64 characters followed by a newline.
    EXPECT_EQ((*report)["token"], token + "\n");
    EXPECT_EQ((*report)["stdinRest"], "") << "standard input is closed after the token";
    // The option has to stand before the script: Node.js takes what precedes the script for itself
    // and hands what follows to the script.
    EXPECT_EQ(
        (*report)["args"],
        nlohmann::json({"--disable-sigusr1", (bundle.resources() / "agentd/agentd.mjs").string()}));
    const auto& env = (*report)["env"];
    for (const char* hidden : {"TOVREN_SIDECAR_TOKEN", "TOVREN_SIDECAR_TOKEN_FILE", "NODE_OPTIONS"})
        EXPECT_FALSE(env.contains(hidden)) << hidden;
    // Looks into each value, not just at the known names, so a token passed on under another name
    // is found too.
    for (const auto& [name, value] : env.items())
        EXPECT_EQ(value.get<std::string>().find(token), std::string::npos) << name;
    EXPECT_EQ(env["TOVREN_SYSTEM_NODE"], "/opt/fake/bin/node");
    EXPECT_EQ(env["TOVREN_AGENT_PORT"], std::to_string(agentPort_));
    EXPECT_EQ(env["TOVREN_API_BASE"], "http://127.0.0.1:56999");
    // installBundledMcpEntry() has not run here, so the entry in the bundle is the one named.
    EXPECT_EQ(env["TOVREN_MCP_ENTRY"], (bundle.resources() / "agentd/mcp-main.mjs").string());
    EXPECT_EQ(env["TOVREN_NODE_BIN"], bundle.helper().string());

    // The daemon's report can arrive while the attempt that launched it is still at work on the
    // queue. Flushing makes sure that the attempt has reported its outcome before the status is
    // read.
    flushLifecycle();
    EXPECT_EQ(installer_->status()->reason(), std::nullopt);
    EXPECT_FALSE(fs::exists(bundle.home() / ".tovren" / "sidecar-token"));
    EXPECT_FALSE(fs::exists(bundle.home() / ".config/systemd/user/legacy.service"));

    // A second call starts nothing more.
    onStartup([&](AgentdInstaller& installer) { installer.install(token); });
    flushLifecycle();
    // Silence can only be checked by waiting a while: a second daemon would connect and send a
    // report of its own.
    EXPECT_FALSE(reports.next(300ms));

    // The production daemon outlives the installer.
    const pid_t pid = (*report)["pid"].get<pid_t>();
    installer_.reset();
    // Signal 0 is not delivered; kill only tells whether the process exists, and 0 means that it
    // does.
    EXPECT_EQ(::kill(pid, 0), 0);
}

TEST_F(InstallerTest, NamesTheStableMcpEntryOnceInstalled) {
    FakeBundle bundle;
    ReportListener reports;
    bundle.daemon("exit", reports.port(), 0);
    make(bundle);
    onStartup([](AgentdInstaller& installer) {
        // The order matters: the environment is made during install(), so the stable entry has to
        // be in place by then to be named in it.
        installer.installBundledMcpEntry();
        installer.install(std::string(64, 'a'));
    });
    auto report = reports.next(10s);
    ASSERT_TRUE(report);
    const fs::path stable = bundle.home() / ".local/share/Tovren/agentd/mcp-main.mjs";
    EXPECT_EQ((*report)["env"]["TOVREN_MCP_ENTRY"], stable.string());
    EXPECT_EQ(installer_->stableMcpEntry(), stable);
}

// Two rounds with the same recording tool: the first fails the version check and must not call it,
// the second passes and must call it twice.
TEST_F(InstallerTest, StopsAndRemovesTheLegacyAgentOnlyWhenTheChecksPass) {
    FakeBundle bundle;
    const fs::path calls = bundle.folder() / "tool-calls";
    const fs::path tool = bundle.folder() / "systemctl";
    // A control tool that records its arguments and says the agent runs.
    writeFile(tool, "#!/bin/sh\necho \"$*\" >> '" + calls.string() + "'\nexit 0\n",
              fs::perms(0755));
    const fs::path unitFile = bundle.home() / ".config/systemd/user/legacy.service";
    writeFile(unitFile, "[Unit]\n");
    adjust_ = [&](AgentdInstaller::Context& context) { context.legacyAgentTool = tool; };
    ReportListener occupant;  // no daemon needs to start for this
    // Taking the port lets install() get through its checks and deal with the legacy agent, while
    // the supervisor stops at the port probe.
    agentPort_ = occupant.port();

    FakeBundle tooOld({.version = "v22.13.0"});
    make(tooOld);
    onStartup([](AgentdInstaller& installer) { installer.install(std::string(64, 'a')); });
    // The script creates this file at its first call, so a missing file proves that the tool was
    // not called.
    EXPECT_FALSE(fs::exists(calls)) << "a failed check leaves the legacy agent alone";
    installer_.reset();

    make(bundle);
    onStartup([](AgentdInstaller& installer) { installer.install(std::string(64, 'a')); });
    // The tool answers each call with exit status 0, which for is-active means that the service
    // runs, so the call that disables it follows. The comparison covers the whole file and thus
    // the order and the number of calls.
    EXPECT_EQ(readFile(calls),
              "--user is-active --quiet com.quelvarion.tovren-agent.service\n"
              "--user disable --now com.quelvarion.tovren-agent.service\n");
    EXPECT_FALSE(fs::exists(unitFile));
}

TEST_F(InstallerTest, AMissingMcpEntryIsLoggedAndLeavesNoStableEntry) {
    FakeBundle bundle({.mcpEntry = false});
    std::vector<std::string> lines;
    setLogSink([&](std::string_view line) { lines.emplace_back(line); });
    make(bundle);
    onStartup([](AgentdInstaller& installer) { installer.installBundledMcpEntry(); });
    setLogSink({});
    // The expected line is put together from three places: the prefix of the system log, the text
    // added by installBundledMcpEntry() and the message of the exception it catches.
    EXPECT_EQ(lines, std::vector<std::string>{
                         "[tovren] agentd: stable MCP entry not installed: bundled mcp-main.mjs "
                         "is missing"});
    EXPECT_EQ(installer_->stableMcpEntry(), std::nullopt);

    FakeBundle complete;
    // The second half has a complete bundle, so only skipInstall can be the cause of the missing
    // entry.
    adjust_ = [](AgentdInstaller::Context& context) { context.skipInstall = true; };
    make(complete);
    onStartup([](AgentdInstaller& installer) { installer.installBundledMcpEntry(); });
    EXPECT_EQ(installer_->stableMcpEntry(), std::nullopt);
    // The skip is checked before any folder is made, so no trace may be left on disk.
    EXPECT_FALSE(fs::exists(complete.home() / ".local/share/Tovren"));
}

TEST_F(InstallerTest, ATakenPortStartsNoDaemon) {
    FakeBundle bundle;
    ReportListener reports;
    bundle.daemon("listen", reports.port());
    ReportListener occupant;  // something else listens on the agent port
    // The listener holds the port for the whole test, so the probe of the first attempt finds it
    // busy.
    agentPort_ = occupant.port();
    make(bundle);
    onStartup([](AgentdInstaller& installer) { installer.install(std::string(64, 'a')); });
    flushLifecycle();
    // The flush covers the first attempt only. Its retry is due after 1 s, so the status still
    // shows the first of the four.
    EXPECT_EQ(installer_->status()->reason(),
              "Agents are unavailable because the local agent port is occupied. Retrying (1/4).");
    EXPECT_FALSE(reports.next(300ms));
    const std::string log = readFile(bundle.home() / ".local/state/Tovren/logs/agentd.log");
    // The line starts with a time that changes from run to run, so the search begins at the space
    // behind it. The newline at the end shows that nothing follows the delay.
    EXPECT_NE(log.find(" agentd \u00b7 not started \u00b7 port occupied \u00b7 retry 1/4 in 1 s\n"),
              std::string::npos)
        << log;
}

TEST_F(InstallerTest, ACrashedDaemonIsReportedThroughTheMainLoop) {
    FakeBundle bundle;
    ReportListener reports;
    bundle.daemon("kill", reports.port());
    make(bundle);
    onStartup([](AgentdInstaller& installer) { installer.install(std::string(64, 'a')); });
    ASSERT_TRUE(reports.next(10s));
    // The exit arrives on the main loop, then the supervisor decides.
    while (!g_main_context_iteration(context_, TRUE)) {
    }
    // The termination handler has only posted the exit to the lifecycle queue; after the flush
    // didExit() has run and the new reason is stored.
    flushLifecycle();
    // Signal 9 is SIGKILL. The launch itself went well, so this is the first failure and takes the
    // first of the four retries.
    EXPECT_EQ(installer_->status()->reason(),
              "The local agent process stopped with signal 9. Retrying (1/4).");
}

// Follows a test-mode start from the resolved data folder through the environment and the probe
// record to the stop, with a daemon that does not react to SIGTERM.
TEST_F(InstallerTest, TestModeDaemonRunsInThePrivateFolderAndEndsWithTheApplication) {
    FakeBundle bundle;
    ReportListener reports;
    bundle.daemon("ignore-term", reports.port());
    // An array and not a pointer to a literal, because mkdtemp writes the chosen name over the six
    // X characters.
    char pattern[] = "/tmp/tovren-qa-XXXXXX";
    // Resolved here already, so that comparisons with the daemon's paths hold even where /tmp is
    // itself a link.
    const fs::path root = fs::canonical(::mkdtemp(pattern));
    const fs::path throughLink = bundle.folder() / "data-link";
    fs::create_directory_symlink(root, throughLink);
    writeFile(root / "qa-cli", "#!/bin/sh\n", fs::perms(0755));
    adjust_ = [&](AgentdInstaller::Context& context) {
        // The folder is passed through a link, so the test can tell a resolved path from one that
        // was merely handed on.
        context.qaDataFolder = throughLink;
        context.qaCli = (root / "qa-cli").string();
    };
    const std::string token(64, 'c');

    make(bundle, {"tovren", "--qa-isolated", "--qa-agentd", "--qa-mcp"});
    onStartup([&](AgentdInstaller& installer) { installer.startQA(token); });
    auto report = reports.next(10s);
    ASSERT_TRUE(report) << installer_->status()->reason().value_or("");
    const pid_t pid = (*report)["pid"].get<pid_t>();
    // Noted at once: if a later check ends the test before stopQA(), TearDown() still kills the
    // daemon.
    leftRunning_.push_back(pid);

    EXPECT_EQ((*report)["token"], token + "\n");
    EXPECT_EQ((*report)["cwd"], root.string());
    // Exactly its own variables, every path through the resolved folder.
    std::set<std::string> names;
    for (const auto& [name, value] : (*report)["env"].items()) names.insert(name);
    const auto expected = AgentdInstaller::qaSidecarEnvironment(
        root, (root / "qa-cli").string(), bundle.helper(), bundle.resources() / "agentd", true,
        std::string("/opt/fake/bin/node"), 56999, agentPort_);
    std::set<std::string> expectedNames;
    for (const auto& [name, value] : expected) {
        expectedNames.insert(name);
        // The default value turns a missing variable into a readable mismatch instead of an
        // exception.
        EXPECT_EQ((*report)["env"].value(name, std::string("(absent)")), value) << name;
    }
    // Added on the way by the fake helper's shell and by python.
    names.erase("PWD");
    names.erase("LC_CTYPE");
    // The loop above finds missing and wrong variables; comparing the two sets of names finds
    // surplus ones as well.
    EXPECT_EQ(names, expectedNames);
    EXPECT_EQ(readFile(AgentdInstaller::qaSupportFolder(root) / "agentd/mcp-main.mjs"),
              "// mcp entry v2\n");

    const fs::path probe = root / ".tovren/agent-probe.json";
    // The mask keeps just the nine permission bits, which must let the owner alone read and write
    // the record.
    EXPECT_EQ(fs::status(probe).permissions() & fs::perms::all, fs::perms(0600));
    const auto record = nlohmann::json::parse(readFile(probe));
    EXPECT_EQ(record["version"], 1);
    // One stub stands in for both tools, so their two records have to be equal, and checking one
    // of them in detail is enough.
    EXPECT_EQ(record["codex"], record["claude"]);
    EXPECT_EQ(record["codex"]["cli"], "codex-qa-stub 1");
    EXPECT_EQ(record["codex"]["skills"], false);
    EXPECT_EQ(record["codex"]["mcpIsolated"], true);
    EXPECT_EQ(record["codex"]["instructions"], false);
    // A time such as 2026-03-01T08:05:09Z has 20 characters; a fraction or a numeric offset would
    // make it longer.
    EXPECT_EQ(record["codex"]["at"].get<std::string>().size(), 20u) << "whole seconds, UTC";

    // The daemon ignores SIGTERM; stopQA still returns with it gone.
    installer_->stopQA();
    // A process that has ended but has not been waited for still answers signal 0, so -1 shows
    // that it was reaped too.
    EXPECT_EQ(::kill(pid, 0), -1);
    flushLifecycle();
    EXPECT_FALSE(reports.next(300ms)) << "nothing was started again";
    fs::remove_all(root);
}

// The first three cases each leave out one thing a test-mode start needs and share one reason. The
// last has everything but a folder that exists, so resolving the path fails and the workspace
// reason is due.
TEST_F(InstallerTest, TestModeStartRefusalsNameTheirCause) {
    FakeBundle bundle;
    char pattern[] = "/tmp/tovren-qa-XXXXXX";
    const fs::path root = fs::canonical(::mkdtemp(pattern));
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        std::optional<std::string> dataFolder;
        std::optional<std::string> cli;
        const char* reason;
    } cases[] = {
        {"no agentd flag",
         {"tovren", "--qa-isolated"},
         root.string(),
         "/bin/true",
         AgentdInstaller::qaStartReason},
        {"no CLI",
         {"tovren", "--qa-isolated", "--qa-agentd"},
         root.string(),
         std::nullopt,
         AgentdInstaller::qaStartReason},
        {"no data folder",
         {"tovren", "--qa-isolated", "--qa-agentd"},
         std::nullopt,
         "/bin/true",
         AgentdInstaller::qaStartReason},
        {"unresolvable folder",
         {"tovren", "--qa-isolated", "--qa-agentd"},
         (root / "missing").string(),
         "/bin/true",
         AgentdInstaller::qaWorkspaceReason},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Holding the case by reference is fine, because make() calls this in the same round of
        // the loop.
        adjust_ = [&c](AgentdInstaller::Context& context) {
            if (c.dataFolder) context.qaDataFolder = *c.dataFolder;
            context.qaCli = c.cli;
        };
        make(bundle, c.arguments);
        onStartup([](AgentdInstaller& installer) { installer.startQA(std::string(64, 'a')); });
        EXPECT_EQ(installer_->status()->reason(), c.reason);
        // In test mode a refusal shows in the status alone.
        EXPECT_TRUE(alerts().empty());
        installer_.reset();
    }
    fs::remove_all(root);
}

TEST_F(InstallerTest, StopQAWithoutTheFlagsLeavesTheProductionDaemon) {
    FakeBundle bundle;
    ReportListener reports;
    bundle.daemon("listen", reports.port());
    // --qa-isolated is given without --qa-agentd, so the daemon started below is a production one,
    // which stopQA() must not touch.
    make(bundle, {"tovren", "--qa-isolated"});
    onStartup([](AgentdInstaller& installer) { installer.install(std::string(64, 'a')); });
    auto report = reports.next(10s);
    ASSERT_TRUE(report);
    const pid_t pid = (*report)["pid"].get<pid_t>();
    leftRunning_.push_back(pid);
    installer_->stopQA();
    EXPECT_EQ(::kill(pid, 0), 0);
}

// installStableMcpEntry() is static and gets its folders as arguments, so these tests need neither
// an installer nor a queue.
class StableEntryTest : public ::testing::Test {
protected:
    FakeBundle bundle_;
    // Made from bundle_ and therefore declared after it, since members are initialised in the
    // order of their declaration.
    fs::path support_ = bundle_.home() / "support";
};

TEST_F(StableEntryTest, ReplacesTheEntryInOneStepWithItsPermissions) {
    const fs::path destination = support_ / "agentd" / "mcp-main.mjs";
    // Both the text and the permissions differ from the expected ones, so neither check below can
    // pass on what was there before.
    writeFile(destination, "// stale entry of an older version\n", fs::perms(0600));
    EXPECT_EQ(AgentdInstaller::installStableMcpEntry(bundle_.resources() / "agentd", support_),
              destination);
    EXPECT_EQ(readFile(destination), "// mcp entry v2\n");
    EXPECT_EQ(fs::status(destination).permissions() & fs::perms::all, fs::perms(0644));
    // The temporary copy has a name that starts with a dot, and directory_iterator lists such
    // names too, so a leftover would show up here.
    for (const auto& item : fs::directory_iterator(support_ / "agentd"))
        EXPECT_EQ(item.path().filename(), "mcp-main.mjs") << "a temporary copy was left";
}

TEST_F(StableEntryTest, FailuresNameTheCauseAndLeaveNoCopy) {
    FakeBundle noEntry({.mcpEntry = false});
    // The inner catch checks the message and throws the exception on, so that EXPECT_THROW can
    // check its type as well.
    EXPECT_THROW(
        {
            try {
                AgentdInstaller::installStableMcpEntry(noEntry.resources() / "agentd", support_);
            } catch (const AgentdInstallError& failure) {
                EXPECT_STREQ(failure.what(), "bundled mcp-main.mjs is missing");
                throw;
            }
        },
        AgentdInstallError);

    // A folder in the destination's place: the rename fails, no copy stays.
    fs::create_directories(support_ / "agentd" / "mcp-main.mjs" / "inside");
    // The bundle is complete here, so copying succeeds and the failure comes from the rename, as a
    // file cannot take the place of a folder.
    EXPECT_THROW(AgentdInstaller::installStableMcpEntry(bundle_.resources() / "agentd", support_),
                 AgentdInstallError);
    std::size_t items = 0;
    for (const auto& item : fs::directory_iterator(support_ / "agentd")) {
        (void)item;
        ++items;
    }
    // The one item is the folder in the destination's place; a second one would be the temporary
    // copy.
    EXPECT_EQ(items, 1u);
}

}  // namespace
}  // namespace tovren
