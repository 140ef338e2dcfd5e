// What the running application hands down to the programs it starts: no
// descriptor without close-on-exec, and none of its listening sockets held by
// a child (the web view's helper processes among them).
#include <gtest/gtest.h>

#include <signal.h>

#include "ShellTestSupport.h"
#include "testkit/Descriptors.h"
#include "testkit/TempFolder.h"

namespace tovren {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kDescriptorsBundle = TOVREN_TEST_BUNDLE;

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

}  // namespace
}  // namespace tovren
