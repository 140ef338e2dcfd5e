// The built application as a process: its start-up refusals with their exit
// statuses, and a whole test run from launch to a clean quit.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>

#include <fstream>

#include "ShellTestSupport.h"
#include "X11Windows.h"
#include "support/HttpClient.h"
#include "support/Json.h"

namespace tovren {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Environment;

// Fixed at build time and shared by the tests here, so a test that has to alter the bundle works
// on a copy from copyBundle.
const fs::path kProcessBundle = TOVREN_TEST_BUNDLE;

fs::path processExecutable(const fs::path& bundle) { return bundle / "Contents" / "MacOS" / "Tovren"; }

// A private test-run environment: a fresh data folder and ports.
struct TestRun {
    // Declaration order matters: places makes its folder inside temp, and the members below read
    // places. Destruction runs backwards, so the temporary folder goes last.
    testkit::TempFolder temp{"tovren-shell-process-"};
    test::TestRunPlaces places{temp.path(), "tovren-qa-run"};
    // A reference into this object's own places, so a copied TestRun would still point at the
    // original's folder.
    const fs::path& data = places.data;
    const unsigned short port = places.port;
    // Child starts from the variables of the test process itself, and std::nullopt removes one.
    // Without it a TOVREN_WEB_URL set in the developer's shell would reach the application and
    // make it refuse to start.
    const Environment environment =
        places.into({{"TOVREN_WEB_URL", std::nullopt}, {"TMPDIR", std::nullopt}});
};

// A copy of the built bundle that the test may change.
fs::path copyBundle(const fs::path& into) {
    const auto copy = into / "Tovren.app";
    // Without the recursive option only the top level would be copied. The folder named by into
    // must already exist.
    fs::copy(kProcessBundle, copy, fs::copy_options::recursive);
    return copy;
}

// A process still running after twenty seconds gives an empty status, which equals no expected
// number, so a hang shows up as a failed comparison. The child is killed on the way out.
test::ChildOutcome run(const fs::path& executable, const std::vector<std::string>& arguments,
                       const Environment& environment) {
    return test::runChild(executable, arguments, environment, 20s);
}

TEST(ShellProcess, RefusedStartsEndWithStatusSeven) {
    TestRun testRun;
    struct Case {
        std::vector<std::string> arguments;
        Environment environment;
        std::string line;
    };
    // The entry is set to std::nullopt rather than erased, because an erased entry would let an
    // inherited TOVREN_DATA_DIR through.
    Environment noDataDir = testRun.environment;
    noDataDir["TOVREN_DATA_DIR"] = std::nullopt;
    Environment webURL = testRun.environment;
    webURL["TOVREN_WEB_URL"] = "http://localhost:3000";
    const std::vector<Case> cases = {
        {{"--qa-agentd"}, testRun.environment, "Tovren QA agentd requires --qa-isolated"},
        {{"--qa-mcp", "--qa-isolated"},
         testRun.environment,
         "Tovren QA MCP requires --qa-isolated and --qa-agentd"},
        {{"--qa-isolated", "--sky-selfcheck"},
         testRun.environment,
         "Tovren QA isolation refused: selfcheck modes cannot be combined"},
        {{"--qa-isolated"}, noDataDir, "Tovren QA isolation refused: TOVREN_DATA_DIR is required"},
        {{"--qa-isolated"}, webURL, "Tovren QA isolation refused: TOVREN_WEB_URL is not allowed"},
    };
    // The cases share one data folder, so the single check after the loop sees what any of them
    // left there.
    for (const auto& c : cases) {
        const auto result = run(processExecutable(kProcessBundle), c.arguments, c.environment);
        EXPECT_EQ(result.status, 7) << c.line;
        // The whole of stderr is compared, so one extra warning line fails the case too.
        EXPECT_EQ(result.err, c.line + "\n");
        EXPECT_EQ(result.out, "");
    }
    // A refused test run leaves its data folder as it was.
    EXPECT_TRUE(fs::is_empty(testRun.data));
}

TEST(ShellProcess, ATestOnlyBundleNeedsATestRun) {
    testkit::TempFolder folder("tovren-shell-bundle-");
    const auto bundle = copyBundle(folder.path());
    // The stream is a temporary, so the new Info.plist is flushed and closed at the end of this
    // statement, before the program starts and reads its bundle.
    std::ofstream(bundle / "Contents" / "Info.plist", std::ios::trunc)
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
           "<key>CFBundleIdentifier</key><string>com.quelvarion.TovrenWeb.qa</string>"
           "<key>TovrenQAOnly</key><true/></dict></plist>\n";
    // No arguments and no changed variables: the property list alone has to cause the refusal.
    const auto result = run(processExecutable(bundle), {}, {});
    EXPECT_EQ(result.status, 7);
    EXPECT_EQ(result.err, "Tovren QA copy requires --qa-isolated\n");
}

TEST(ShellProcess, ATestRunWithoutItsWebFilesEndsWithStatusEight) {
    TestRun testRun;
    // The copy sits beside the data folder in the same temporary folder and is removed with it.
    const auto bundle = copyBundle(testRun.temp.path());
    fs::remove_all(bundle / "Contents" / "Resources" / "dist");
    const auto result = run(processExecutable(bundle), {"--qa-isolated"}, testRun.environment);
    EXPECT_EQ(result.status, 8);
    EXPECT_EQ(result.err, "Tovren QA isolation refused: bundled web app is unavailable\n");
}

TEST(ShellProcess, ATestRunWhosePortIsTakenEndsWithStatusEight) {
    TestRun testRun;
    // Must hold the port before the application starts. The port was only picked as free earlier,
    // so another process could have taken it since, hence the assertion that follows.
    test::SilentListener other(testRun.port);  // not a Tovren: it never answers the probe
    ASSERT_TRUE(other.ok());
    const auto result = run(processExecutable(kProcessBundle), {"--qa-isolated"}, testRun.environment);
    EXPECT_EQ(result.status, 8);
    EXPECT_EQ(result.err, "Tovren QA isolation refused: private loopback port is unavailable\n");
}

TEST(ShellProcess, ATestRunServesItsPageTimesItsLaunchAndQuitsCleanly) {
    if (!test::haveDisplay()) TOVREN_SKIP_MISSING("needs a display (run under xvfb-run)");
    TestRun testRun;
    // Declared after testRun and so destroyed first: a child left running by a failed assertion is
    // killed before its data folder is deleted.
    test::Child app(processExecutable(kProcessBundle), {"--qa-isolated"}, testRun.environment);
    const std::string base = "http://127.0.0.1:" + std::to_string(testRun.port);
    ASSERT_TRUE(app.waitForError("[tovren] serving the web application at " + base + "\n", test::kStartLimit))
        << app.err();

    test::expectServesItsPage(base);
    // An ASSERT in a helper returns from the helper only, so the test has to stop itself here.
    if (HasFatalFailure()) return;
    HttpClient http;

    // The test run marked its data folder and timed its launch in it.
    EXPECT_TRUE(fs::is_regular_file(testRun.data / ".tovren-qa-profile"));
    const auto log = testRun.data / "Library" / "Logs" / "Tovren" / "agentd.log";
    // The needle includes the line break, so a half-written line does not end the wait.
    ASSERT_TRUE(test::waitForFileText(log, " ms after launch\n", test::kStartLimit)) << app.err();
    std::ifstream in(log);
    std::string line;
    // Only the first line is checked. Its time takes 10 characters for the date, 1 for the T and
    // 12 for the clock, which puts the Z at index 23.
    std::getline(in, line);
    // 2026-03-01T08:05:09.123Z app · first frame · 812 ms after launch
    EXPECT_EQ(line.find("Z app · first frame · "), 23u) << line;
    EXPECT_TRUE(line.ends_with(" ms after launch"));

    // Routes that a test run keeps closed stay closed.
    const auto closed =
        http.sendAndWait({.method = "GET", .url = base + "/api/plan-limits", .timeout = 5000ms});
    // An error status is still an answer, so ok() holds and the 503 is checked on its own.
    ASSERT_TRUE(closed.ok());
    EXPECT_EQ(closed.response->status, 503);

    app.signal(SIGTERM);
    // Zero also proves that the signal was handled: a process that dies of SIGTERM has no exit
    // status, and waitForExit would return an empty value.
    EXPECT_EQ(app.waitForExit(test::kStartLimit), 0) << app.err();
    const auto after =
        http.sendAndWait({.method = "GET", .url = base + "/api/health", .timeout = 2000ms});
    EXPECT_FALSE(after.ok());  // the server ended with the process
}

TEST(ShellProcess, TheWindowsClassIsTheDesktopEntrysOnAnyPort) {
    if (!test::haveDisplay()) TOVREN_SKIP_MISSING("needs a display (run under xvfb-run)");
    TestRun testRun;
    test::Child app(processExecutable(kProcessBundle), {"--qa-isolated"}, testRun.environment);
    // The first-frame line in the log tells that the window has been drawn, so its class is looked
    // up only after that.
    const auto log = testRun.data / "Library" / "Logs" / "Tovren" / "agentd.log";
    ASSERT_TRUE(test::waitForFileText(log, " ms after launch\n", test::kStartLimit)) << app.err();
    const auto identity = test::windowClassOf(app.pid());
    ASSERT_TRUE(identity) << app.err();
    // The bundle's identifier, which the desktop entry names as StartupWMClass.
    EXPECT_EQ(identity->first, "com.quelvarion.TovrenWeb");
    EXPECT_EQ(identity->second, "com.quelvarion.TovrenWeb");
    app.signal(SIGTERM);
    EXPECT_EQ(app.waitForExit(test::kStartLimit), 0) << app.err();
}

}  // namespace
}  // namespace tovren
