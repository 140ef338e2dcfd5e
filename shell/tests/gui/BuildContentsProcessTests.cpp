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

TEST(BuildContentsProcess, ANormalStartSaysOnceWhatTheBuildLeavesOut) {
    if (!test::haveDisplay()) TOVREN_SKIP_MISSING("needs a display (run under xvfb-run)");
    test::PersonalDesktop desktop;
    ASSERT_FALSE(desktop.bus.address.empty()) << desktop.bus.daemon.err();
    // From the build tree, and the installed port another: this copy writes
    // no desktop entry.
    unsigned short installedPort = testkit::freePort();
    while (installedPort == desktop.port) installedPort = testkit::freePort();
    desktop.environment["TOVREN_INSTALLED_PORT"] = std::to_string(installedPort);
    desktop.environment["TOVREN_SKIP_AGENTD_INSTALL"] = std::nullopt;
    desktop.environment["TOVREN_SKIP_CLI_INSTALL"] = std::nullopt;
    const fs::path executable = fs::path(TOVREN_TEST_BUNDLE) / "Contents" / "MacOS" / "Tovren";
    const auto bundle = Bundle::containing(executable);
    ASSERT_TRUE(bundle);
    const auto note = BuildContents::of(bundle->resources()).leftOutNote();

    test::Child app(executable, {}, desktop.environment);
    ASSERT_TRUE(app.waitForError("[tovren] serving the web application at", test::kStartLimit))
        << app.err();
    // The window has shown: the start-up work of the agent daemon and the
    // tool was queued before it, and runs to its end before the copy quits.
    ASSERT_TRUE(test::waitForFileText(desktop.home / "state" / "Tovren" / "logs" / "agentd.log",
                                      " ms after launch\n", test::kStartLimit))
        << app.err();
    app.signal(SIGTERM);
    ASSERT_EQ(app.waitForExit(test::kStartLimit), 0) << app.err();

    EXPECT_EQ(test::occurrences(app.err(), "leaves out"), note ? 1u : 0u) << app.err();
    if (note) {
        EXPECT_EQ(test::occurrences(app.err(), "[tovren] " + *note + "\n"), 1u) << app.err();
    }
    for (const char* fault : {"bundled CLI is missing", "not available in this build",
                              "Reinstall Tovren", "health sidecar not started"})
        EXPECT_EQ(app.err().find(fault), std::string::npos) << fault << "\n" << app.err();
}

}  // namespace
}  // namespace tovren
