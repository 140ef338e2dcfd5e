// The built application with the test-mode agent daemon: a copy of the
// bundle with a fake helper and daemon, started as a test run with
// "--qa-agentd". The daemon must come up on the run's agent port with the
// run's token, the server's agent routes must reach it over the signed link,
// and quitting must leave no daemon behind.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>

#include "ShellTestSupport.h"
#include "agent/tests/AgentdTestSupport.h"
#include "support/HttpClient.h"
#include "support/Json.h"

namespace tovren {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(AgentdProcess, TheTestRunsDaemonServesTheAgentRoutesAndEndsWithTheApp) {
    if (!test::haveDisplay()) TOVREN_SKIP_MISSING("needs a display (run under xvfb-run)");
    testkit::TempFolder temp("tovren-agentd-process-");
    const fs::path bundle = temp.path() / "Tovren.app";
    fs::copy(TOVREN_TEST_BUNDLE, bundle, fs::copy_options::recursive);
    agentdtest::ReportListener reports;
    agentdtest::addFakeDaemon(bundle);
    agentdtest::configureFakeDaemon(bundle, "listen", reports.port());

    // The run's data folder holds only the stub agent program.
    const test::TestRunPlaces places(temp.path(), "tovren-qa-run");
    const fs::path& data = places.data;
    const unsigned short port = places.port;
    const unsigned short agentPort = places.agentPort;
    agentdtest::writeFile(data / "qa-cli", "#!/bin/sh\n# TOVREN_QA_STUB=1\nexit 0\n",
                          fs::perms(0755));

    test::Child app(bundle / "Contents" / "MacOS" / "Tovren", {"--qa-isolated", "--qa-agentd"},
                    places.into({{"TOVREN_QA_CLI_BIN", (data / "qa-cli").string()},
                                 {"TOVREN_WEB_URL", std::nullopt},
                                 {"TMPDIR", std::nullopt}}));
    const auto report = reports.next(60s);
    ASSERT_TRUE(report) << app.err();
    const pid_t daemon = (*report)["pid"].get<pid_t>();
    const std::string token = (*report)["token"].get<std::string>();
    EXPECT_EQ(token.size(), 65u) << "64 hexadecimal characters and a line feed";
    EXPECT_EQ((*report)["env"]["TOVREN_AGENT_PORT"], std::to_string(agentPort));
    EXPECT_EQ((*report)["env"]["TOVREN_API_BASE"], "http://127.0.0.1:" + std::to_string(port));
    EXPECT_EQ((*report)["cwd"], fs::canonical(data).string());

    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    HttpClient http;
    // An agent route relayed to the daemon.
    const auto health =
        http.sendAndWait({.method = "GET", .url = base + "/api/runs/health", .timeout = 10000ms});
    ASSERT_TRUE(health.ok());
    EXPECT_EQ(health.response->status, 200) << health.response->body;
    const auto relayed = json::parseObject(health.response->body);
    ASSERT_TRUE(relayed) << health.response->body;
    EXPECT_EQ((*relayed)["daemon"], "fake");
    EXPECT_EQ((*relayed)["target"], "/api/runs/health");

    // A run's request: the server asks the daemon with a signed question, and
    // the daemon grants it only when the proof holds with the token it was
    // handed. Granted, the read goes on and finds no such task; refused, it
    // would be 403.
    const auto runRead = http.sendAndWait(
        {.method = "GET",
         .url = base + "/api/workspace/local/tasks/t1",
         .headers = {{"x-tovren-run", "run-abc123"}, {"x-tovren-run-token", "credential"}},
         .timeout = 10000ms});
    ASSERT_TRUE(runRead.ok());
    EXPECT_EQ(runRead.response->status, 404) << runRead.response->body;
    EXPECT_EQ(runRead.response->body, "{\"error\":\"task not found\"}");

    app.signal(SIGTERM);
    EXPECT_EQ(app.waitForExit(30s), 0) << app.err();
    EXPECT_EQ(::kill(daemon, 0), -1) << "the daemon outlived the application";
    EXPECT_EQ(errno, ESRCH);
}

}  // namespace
}  // namespace tovren
