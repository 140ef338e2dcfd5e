// The built application on a desktop without its optional services: it runs,
// and says once, in one plain line, what is off.
#include <gtest/gtest.h>

#include <signal.h>

#include "ShellTestSupport.h"
#include "shell/MissingServices.h"
#include "testkit/PrivateBus.h"

namespace tovren {
namespace {

namespace fs = std::filesystem;

std::size_t occurrences(const std::string& text, const std::string& needle) {
    std::size_t count = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++count;
    return count;
}

TEST(MissingServicesProcess, SaysOnceWhatIsOffWithoutTheDesktopsServices) {
    if (!test::haveDisplay()) GTEST_SKIP() << "needs a display (run under xvfb-run)";
    if (!testkit::PrivateBus::available()) GTEST_SKIP() << "dbus-daemon is not installed";
    testkit::TempFolder temp("tovren-missing-services-");
    test::TestRunPlaces places(temp.path(), "tovren-qa-run");
    // Buses that can start nothing: no calendar store, accessibility bus,
    // Secret Service or GeoClue. gapplication is on the PATH.
    testkit::PrivateBus session(std::vector<std::string>{});
    testkit::PrivateBus system(std::vector<std::string>{});
    auto environment = places.into({{"TOVREN_WEB_URL", std::nullopt},
                                    {"TMPDIR", std::nullopt},
                                    {"DBUS_SESSION_BUS_ADDRESS", session.address()},
                                    {"DBUS_SYSTEM_BUS_ADDRESS", system.address()}});
    test::Child app(fs::path(TOVREN_TEST_BUNDLE) / "Contents" / "MacOS" / "Tovren",
                    {"--qa-isolated"}, environment);
    const auto note = MissingServices::note({false, false, false, false, true});
    ASSERT_TRUE(note);
    ASSERT_TRUE(app.waitForError("[tovren] " + *note + "\n", test::kStartLimit)) << app.err();
    const auto log = places.data / "Library" / "Logs" / "Tovren" / "agentd.log";
    ASSERT_TRUE(test::waitForFileText(log, " ms after launch\n", test::kStartLimit)) << app.err();

    app.signal(SIGTERM);
    EXPECT_EQ(app.waitForExit(test::kStartLimit), 0) << app.err();
    EXPECT_EQ(occurrences(app.err(), "without some of the desktop's services"), 1u) << app.err();
}

}  // namespace
}  // namespace tovren
