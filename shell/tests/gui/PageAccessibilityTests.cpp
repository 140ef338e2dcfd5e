// The page over the accessibility bus, as a screen reader or a test tool
// reads it: a copy of the application on a desktop with the bus, its page
// loaded, read from this process through AT-SPI. Its headings, buttons and
// fields are there with their names, and a button pressed that way acts.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <set>
#include <string>
#include <utility>

#include "AccessiblePage.h"
#include "ShellTestSupport.h"

namespace tovren {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kAccessibleBundle = TOVREN_TEST_BUNDLE;

TEST(PageAccessibility, ThePageIsReadAndDrivenOverTheAccessibilityBus) {
    if (!test::haveDisplay()) TOVREN_SKIP_MISSING("needs a display (run under xvfb-run)");
    if (!fs::exists(test::AccessiblePage::busLauncher))
        TOVREN_SKIP_MISSING("needs at-spi2-core");
    // The desktop's accessibility bus, up before the application starts so
    // that it joins it.
    const auto bus = test::AccessiblePage::startBus();
    ASSERT_TRUE(bus) << "the accessibility bus did not come up";

    testkit::TempFolder temp("tovren-accessible-");
    const test::TestRunPlaces places(temp.path(), "tovren-qa-accessible");
    test::Child app(kAccessibleBundle / "Contents" / "MacOS" / "Tovren",
                    {"--qa-isolated", "--qa-blocker"},
                    places.into({{"TOVREN_WEB_URL", std::nullopt}, {"TMPDIR", std::nullopt}}));
    ASSERT_TRUE(app.waitForError("[tovren] serving the web application at ", test::kStartLimit))
        << app.err();
    ASSERT_TRUE(test::waitForFileText(places.data / "Library" / "Logs" / "Tovren" / "agentd.log",
                                      " ms after launch\n", test::kStartLimit))
        << app.err();

    test::AccessiblePage accessible;
    // What the application's processes offer, until the page's tree is in.
    ASSERT_TRUE(accessible.findButton(app.pid(), "Start a 25-minute focus session",
                                      test::kStartLimit))
        << "the page's tree is not on the bus; read: "
        << testing::PrintToString(accessible.nodes());
    for (const auto& expected :
         std::set<std::pair<std::string, std::string>>{{"heading", "Tasks (local workspace)"},
                                                       {"heading", "Blocking"},
                                                       {"entry", "New task"},
                                                       {"push button", "Add"},
                                                       {"check box", "Blocking on"},
                                                       {"push button", "End the session"}}) {
        EXPECT_TRUE(accessible.nodes().contains(expected))
            << expected.first << " " << expected.second;
    }

    // A tool presses the button: the page starts its focus session.
    EXPECT_TRUE(accessible.press());
    EXPECT_TRUE(test::waitForFileText(places.data / "blocker.json", "\"armed\":true", 30s))
        << "pressing the button over the bus started no session";

    app.signal(SIGTERM);
    EXPECT_EQ(app.waitForExit(test::kStartLimit), 0) << app.err();
}

}  // namespace
}  // namespace tovren
