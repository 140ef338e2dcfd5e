// What the running application hands down to the programs it starts: no
// descriptor without close-on-exec, none of its listening sockets held by a
// child (the web view's helper processes among them), and none of its files
// or pipes held by the web engine's processes, which inherit whatever is not
// close-on-exec when they start.
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>

#include "ShellTestSupport.h"
#include "testkit/Descriptors.h"
#include "testkit/MissingComponent.h"
#include "testkit/TempFolder.h"

namespace tovren {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kDescriptorsBundle = TOVREN_TEST_BUNDLE;

// The web engine's memory monitor, a thread of its own, opens these without
// close-on-exec for each reading of the memory in use and closes them after
// it, once every one to five seconds; on a busy machine a look at the
// descriptors can fall within a reading. They are the engine's, open for a
// moment, and read-only.
bool readByTheEnginesMemoryMonitor(const std::string& what) {
    return what == "/proc/meminfo" || what == "/proc/zoneinfo" ||
           (what.starts_with("/proc/") && what.ends_with("/cgroup")) ||
           what.starts_with("/sys/fs/cgroup/");
}

TEST(ProcessDescriptors, NothingIsInheritableAndNoChildHoldsAListeningSocket) {
    if (!test::haveDisplay()) TOVREN_SKIP_MISSING("needs a display (run under xvfb-run)");
    testkit::TempFolder temp("tovren-descriptors-");
    const test::TestRunPlaces places(temp.path(), "tovren-qa-descriptors");
    test::Child app(kDescriptorsBundle / "Contents" / "MacOS" / "Tovren", {"--qa-isolated"},
                    places.into({{"TOVREN_WEB_URL", std::nullopt}, {"TMPDIR", std::nullopt}}));
    ASSERT_TRUE(app.waitForError("[tovren] serving the web application at ", test::kStartLimit)) << app.err();
    // The first frame: the web view's helper processes run by now.
    ASSERT_TRUE(test::waitForFileText(places.data / "Library" / "Logs" / "Tovren" / "agentd.log",
                                      " ms after launch\n", test::kStartLimit))
        << app.err();

    for (const auto& [fd, what] : testkit::inheritableDescriptors(app.pid()))
        if (!readByTheEnginesMemoryMonitor(what))
            ADD_FAILURE() << "descriptor " << fd << " (" << what << ") is not close-on-exec";

    const auto listening = testkit::listeningTcpInodes();
    std::set<unsigned long> ours;
    for (const unsigned long inode : testkit::socketInodes(app.pid()))
        if (listening.count(inode)) ours.insert(inode);
    EXPECT_FALSE(ours.empty()) << "the local server's port is not among the app's sockets";
    const auto children = testkit::descendants(app.pid());
    EXPECT_FALSE(children.empty());
    for (const pid_t child : children)
        for (const unsigned long inode : testkit::socketInodes(child))
            if (ours.count(inode))
                ADD_FAILURE() << "child " << child << " holds the listening socket " << inode;

    app.signal(SIGTERM);
    EXPECT_EQ(app.waitForExit(test::kStartLimit), 0) << app.err();
}

TEST(ProcessDescriptors, NoDescriptorOfTheAppReachesTheWebEnginesProcesses) {
    if (!test::haveDisplay()) TOVREN_SKIP_MISSING("needs a display (run under xvfb-run)");
    testkit::TempFolder temp("tovren-engine-descriptors-");
    const test::TestRunPlaces places(temp.path(), "tovren-qa-engine-descriptors");
    // The launcher hands the application one more descriptor than the
    // standard three, not close-on-exec, as some launchers do.
    const fs::path handed = temp.path() / "handed-by-the-launcher";
    std::ofstream(handed) << "launcher\n";
    const fs::path app = kDescriptorsBundle / "Contents" / "MacOS" / "Tovren";
    test::Child launched(
        "/bin/sh",
        {"-c", "exec 9<\"$0\"; exec \"$@\"", handed.string(), app.string(), "--qa-isolated"},
        places.into({{"TOVREN_WEB_URL", std::nullopt}, {"TMPDIR", std::nullopt}}));
    ASSERT_TRUE(
        launched.waitForError("[tovren] serving the web application at ", test::kStartLimit))
        << launched.err();
    ASSERT_EQ(testkit::descriptorTarget(launched.pid(), 9), handed.string());
    // The page's own process runs once the page is on screen.
    ASSERT_TRUE(test::waitForFileText(places.data / "Library" / "Logs" / "Tovren" / "agentd.log",
                                      " ms after launch\n", test::kStartLimit))
        << launched.err();

    // One descriptor is the engine's own and cannot be marked in time: its
    // random device, /dev/urandom, which it opens on first use and keeps,
    // sometimes inside the very call that starts its process (a load makes
    // an identifier, then starts the page's process). Everything else open
    // in the application, its own and the launcher's, stays with it.
    std::set<std::string> engines;
    for (const pid_t child : testkit::descendants(launched.pid())) {
        const std::string command = test::commandOf(child);
        if (command.starts_with("WebKit")) engines.insert(command);
        bool randomDevice = false;
        for (const auto& [theirs, ours] : testkit::sharedOpenFiles(launched.pid(), child)) {
            const std::string what = testkit::descriptorTarget(child, theirs);
            if (what == "/dev/urandom" && !randomDevice) {
                randomDevice = true;
                continue;
            }
            ADD_FAILURE() << command << " (" << child << ") holds the application's descriptor "
                          << ours << " as " << theirs << ": " << what;
        }
    }
    // Both of the engine's processes were looked at.
    EXPECT_TRUE(engines.contains("WebKitNetworkPr")) << ::testing::PrintToString(engines);
    EXPECT_TRUE(engines.contains("WebKitWebProces")) << ::testing::PrintToString(engines);

    launched.signal(SIGTERM);
    EXPECT_EQ(launched.waitForExit(test::kStartLimit), 0) << launched.err();
}

}  // namespace
}  // namespace tovren
