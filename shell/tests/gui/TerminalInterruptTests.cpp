// Ctrl+C in the terminal that started Tovren, during a focus session: the
// terminal sends SIGINT to its whole foreground job, and the web processes
// the application started are in it. The session still ends through the
// page, one line says so, and the page's process outlives the signal.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>

#include <filesystem>

#include "AccessiblePage.h"
#include "ShellTestSupport.h"
#include "support/AtomicFile.h"
#include "support/Json.h"

namespace tovren {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(TerminalInterrupt, CtrlCEndsTheFocusSessionThroughThePage) {
    if (!test::haveDisplay()) TOVREN_SKIP_MISSING("needs a display (run under xvfb-run)");
    if (!fs::exists(test::AccessiblePage::busLauncher)) TOVREN_SKIP_MISSING("needs at-spi2-core");
    // The page's button is pressed over the accessibility bus.
    const auto bus = test::AccessiblePage::startBus();
    ASSERT_TRUE(bus) << "the accessibility bus did not come up";

    testkit::TempFolder temp("tovren-interrupt-");
    const test::TestRunPlaces places(temp.path(), "tovren-qa-interrupt");
    // A job of its own, as a shell starts one in the terminal's foreground.
    test::Child app(fs::path(TOVREN_TEST_BUNDLE) / "Contents" / "MacOS" / "Tovren",
                    {"--qa-isolated", "--qa-blocker"},
                    places.into({{"TOVREN_WEB_URL", std::nullopt}, {"TMPDIR", std::nullopt}}),
                    true);
    ASSERT_TRUE(app.waitForError("[tovren] serving the web application at ", test::kStartLimit))
        << app.err();
    test::AccessiblePage accessible;
    ASSERT_TRUE(
        accessible.findButton(app.pid(), "Start a 25-minute focus session", test::kStartLimit))
        << app.err();
    ASSERT_TRUE(accessible.press());
    const fs::path state = places.data / "blocker.json";
    ASSERT_TRUE(test::waitForFileText(state, "\"armed\":true", 30s)) << app.err();

    app.signalGroup(SIGINT);
    EXPECT_EQ(app.waitForExit(test::kStartLimit), 0) << app.err();
    EXPECT_EQ(test::occurrences(app.err(),
                                "[tovren] SIGINT: quitting as the system asks; the focus session "
                                "ends through the page first\n"),
              1u)
        << app.err();
    EXPECT_EQ(app.err().find("the page's process ended"), std::string::npos) << app.err();
    EXPECT_EQ(app.err().find("did not end the focus session"), std::string::npos) << app.err();
    // The page told the engine of the end: neither the session nor the exit
    // recorded for it is left.
    const Json stored = json::parse(readWholeFile(state).bytes).value_or(Json());
    ASSERT_TRUE(stored.is_object()) << readWholeFile(state).bytes;
    EXPECT_FALSE(stored.contains("session")) << stored.dump();
    EXPECT_FALSE(stored.contains("pendingExit")) << stored.dump();
}

}  // namespace
}  // namespace tovren
