// The built application's normal start says once, in one plain line, what
// this build leaves out (agents, the command-line tool, health data), and
// none of those parts writes a line of its own that reads like a broken
// installation.
#include <gtest/gtest.h>

#include <signal.h>

#include "ShellTestSupport.h"
#include "platform/Bundle.h"
#include "platform/BuildContents.h"

namespace tovren {
namespace {

namespace fs = std::filesystem;

std::size_t countOf(const std::string& text, const std::string& needle) {
    std::size_t count = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++count;
    return count;
}

TEST(BuildContentsProcess, ANormalStartSaysOnceWhatTheBuildLeavesOut) {
    if (!test::haveDisplay()) TOVREN_SKIP_MISSING("needs a display (run under xvfb-run)");
    testkit::TempFolder home("tovren-left-out-");
    test::SessionBus bus;
    ASSERT_FALSE(bus.address.empty()) << bus.daemon.err();
    // Ports of the run's own; the installed port is yet another, so this
    // copy writes no desktop entry.
    std::vector<unsigned short> ports;
    while (ports.size() < 4) {
        const unsigned short port = testkit::freePort();
        if (std::find(ports.begin(), ports.end(), port) == ports.end()) ports.push_back(port);
    }
    const test::Environment environment = {{"HOME", home.path().string()},
                                           {"XDG_CONFIG_HOME", (home / "config").string()},
                                           {"XDG_DATA_HOME", (home / "share").string()},
                                           {"XDG_STATE_HOME", (home / "state").string()},
                                           {"XDG_CACHE_HOME", (home / "cache").string()},
                                           {"TOVREN_WEB_URL", std::nullopt},
                                           {"TOVREN_DATA_DIR", std::nullopt},
                                           {"TOVREN_SKIP_AGENTD_INSTALL", std::nullopt},
                                           {"TOVREN_SKIP_CLI_INSTALL", std::nullopt},
                                           {"TMPDIR", std::nullopt},
                                           {"TOVREN_PORT", std::to_string(ports[0])},
                                           {"TOVREN_AGENT_PORT", std::to_string(ports[1])},
                                           {"TOVREN_HEALTH_PORT", std::to_string(ports[2])},
                                           {"TOVREN_INSTALLED_PORT", std::to_string(ports[3])},
                                           {"DBUS_SESSION_BUS_ADDRESS", bus.address},
                                           {"GTK_A11Y", "none"}};
    const fs::path executable = fs::path(TOVREN_TEST_BUNDLE) / "Contents" / "MacOS" / "Tovren";
    const auto bundle = Bundle::containing(executable);
    ASSERT_TRUE(bundle);
    const auto note = BuildContents::of(bundle->resources()).leftOutNote();

    test::Child app(executable, {}, environment);
    ASSERT_TRUE(app.waitForError("[tovren] serving the web application at", test::kStartLimit))
        << app.err();
    // The window has shown: the start-up work of the agent daemon and the
    // tool was queued before it, and runs to its end before the copy quits.
    ASSERT_TRUE(test::waitForFileText(home / "state" / "Tovren" / "logs" / "agentd.log",
                                      " ms after launch\n", test::kStartLimit))
        << app.err();
    app.signal(SIGTERM);
    ASSERT_EQ(app.waitForExit(test::kStartLimit), 0) << app.err();

    EXPECT_EQ(countOf(app.err(), "leaves out"), note ? 1u : 0u) << app.err();
    if (note) EXPECT_EQ(countOf(app.err(), "[tovren] " + *note + "\n"), 1u) << app.err();
    for (const char* fault : {"bundled CLI is missing", "not available in this build",
                              "Reinstall Tovren", "health sidecar not started"})
        EXPECT_EQ(app.err().find(fault), std::string::npos) << fault << "\n" << app.err();
}

}  // namespace
}  // namespace tovren
