// The built application on a desktop without its optional services: it runs,
// and says once, in one plain line, what is off.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "ShellTestSupport.h"
#include "shell/MissingServices.h"
#include "testkit/PrivateBus.h"

namespace tovren {
namespace {

namespace fs = std::filesystem;

// The built application on `places`, on buses that can start nothing but
// what the service file `calendarStore` names (session) and nothing at all
// (system), with the buses' data folder among those it looks in.
struct RunOnBareBuses {
    testkit::PrivateBus session;
    testkit::PrivateBus system{std::vector<std::string>{}};
    test::Child app;

    RunOnBareBuses(const test::TestRunPlaces& places, const fs::path& calendarStore,
                   const std::vector<std::string>& arguments)
        : session(std::vector<std::string>{calendarStore.string()}),
          app(fs::path(TOVREN_TEST_BUNDLE) / "Contents" / "MacOS" / "Tovren", arguments,
              environment(places)) {}

private:
    test::Environment environment(const test::TestRunPlaces& places) const {
        const char* dataFolders = std::getenv("XDG_DATA_DIRS");
        return places.into(
            {{"TOVREN_WEB_URL", std::nullopt},
             {"TMPDIR", std::nullopt},
             {"DBUS_SESSION_BUS_ADDRESS", session.address()},
             {"DBUS_SYSTEM_BUS_ADDRESS", system.address()},
             {"XDG_DATA_DIRS",
              session.dataFolder() + ":" +
                  (dataFolders && *dataFolders ? dataFolders : "/usr/local/share:/usr/share")}});
    }
};

TEST(MissingServicesProcess, SaysOnceWhatIsOffWithoutTheDesktopsServices) {
    if (!test::haveDisplay()) GTEST_SKIP() << "needs a display (run under xvfb-run)";
    if (!testkit::PrivateBus::available()) GTEST_SKIP() << "dbus-daemon is not installed";
    testkit::TempFolder temp("tovren-missing-services-");
    test::TestRunPlaces places(temp.path(), "tovren-qa-run");
    // Buses that can start nothing: no calendar store, accessibility bus,
    // Secret Service or GeoClue. The session bus still lists the calendar
    // store, from a service file whose daemon is not installed (what
    // removing evolution-data-server leaves), in a data folder the copy
    // looks in. gapplication is on the PATH.
    const auto calendarStore = temp / "org.gnome.evolution.dataserver.Sources5.service";
    std::ofstream(calendarStore)
        << "[D-BUS Service]\nName=org.gnome.evolution.dataserver.Sources5\n"
           "Exec="
        << (temp / "removed" / "evolution-source-registry").string() << "\n";
    RunOnBareBuses run(places, calendarStore, {"--qa-isolated"});
    test::Child& app = run.app;
    const auto note = MissingServices::note({false, false, false, false, true});
    ASSERT_TRUE(note);
    ASSERT_TRUE(app.waitForError("[tovren] " + *note + "\n", test::kStartLimit)) << app.err();
    const auto log = places.data / "Library" / "Logs" / "Tovren" / "agentd.log";
    ASSERT_TRUE(test::waitForFileText(log, " ms after launch\n", test::kStartLimit)) << app.err();
    // Told once the system bus has answered that logind is not there, which
    // a loaded machine passes on after the lines above.
    ASSERT_TRUE(app.waitForError("power-off and sleep do not wait for the page",
                                 test::kStartLimit))
        << app.err();

    app.signal(SIGTERM);
    EXPECT_EQ(app.waitForExit(test::kStartLimit), 0) << app.err();
    EXPECT_EQ(test::occurrences(app.err(), "without some of the desktop's services"), 1u)
        << app.err();
    // Each line of its own says whose it is, the one on power-off without
    // logind among them; the toolkit's warnings carry GLib's mark (an empty
    // line, then "(program:pid): ", or "** (program:pid): " for a message of
    // no domain, as the page's process gives when it finds no accessibility
    // bus).
    EXPECT_EQ(test::occurrences(app.err(), "power-off and sleep do not wait for the page"), 1u)
        << app.err();
    std::istringstream lines(app.err());
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line.starts_with("(") || line.starts_with("** (")) continue;
        EXPECT_TRUE(line.starts_with("[tovren] ")) << line;
    }
}

// A test run that mirrors the calendar watches the store's changes from its
// start. A store the bus cannot start, since the program its service file
// names is not installed, is told once, by the line on what is off; a store
// whose program is there but fails as it starts gets a line of its own, once.
TEST(MissingServicesProcess, ACalendarStoreThatCannotStartIsToldInOneLine) {
    if (!test::haveDisplay()) GTEST_SKIP() << "needs a display (run under xvfb-run)";
    if (!testkit::PrivateBus::available()) GTEST_SKIP() << "dbus-daemon is not installed";
    struct Case {
        const char* name;
        bool installed;  // the program the service file names
        const char* line;  // the one line that tells of the calendar store
    };
    const auto off = MissingServices::note({false, false, false, false, true});
    const auto onlyTheCalendarRuns = MissingServices::note({true, false, false, false, true});
    ASSERT_TRUE(off && onlyTheCalendarRuns);
    const Case cases[] = {
        {"a program that is not installed", false, off->c_str()},
        {"a program that fails as it starts", true, "calendar changes are not watched: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testkit::TempFolder temp("tovren-missing-calendar-");
        test::TestRunPlaces places(temp.path(), "tovren-qa-run");
        const auto calendarStore = temp / "org.gnome.evolution.dataserver.Sources5.service";
        std::ofstream(calendarStore)
            << "[D-BUS Service]\nName=org.gnome.evolution.dataserver.Sources5\nExec="
            << (c.installed ? std::string("/bin/sh -c \"exit 3\"")
                            : (temp / "removed" / "evolution-source-registry").string())
            << "\n";
        RunOnBareBuses run(places, calendarStore, {"--qa-isolated", "--qa-calendar"});
        test::Child& app = run.app;
        // The note comes from a thread of its own; the calendar's watch is
        // set up before the window shows.
        ASSERT_TRUE(app.waitForError(
            "[tovren] " + (c.installed ? *onlyTheCalendarRuns : *off) + "\n", test::kStartLimit))
            << app.err();
        const auto log = places.data / "Library" / "Logs" / "Tovren" / "agentd.log";
        ASSERT_TRUE(test::waitForFileText(log, " ms after launch\n", test::kStartLimit))
            << app.err();
        app.signal(SIGTERM);
        EXPECT_EQ(app.waitForExit(test::kStartLimit), 0) << app.err();

        std::vector<std::string> told;
        std::istringstream lines(app.err());
        for (std::string line; std::getline(lines, line);) {
            if (line.find("calendar") != std::string::npos ||
                line.find("evolution") != std::string::npos)
                told.push_back(line);
        }
        ASSERT_EQ(told.size(), 1u) << app.err();
        EXPECT_EQ(told[0].rfind(std::string("[tovren] ") + c.line, 0), 0u) << told[0];
    }
}

}  // namespace
}  // namespace tovren
