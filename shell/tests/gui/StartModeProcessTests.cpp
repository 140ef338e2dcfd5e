// The built application's start modes as processes: what the command line
// alone answers, the bundle rename and relaunch, the development channel's
// one-time seeding, the self-checks, and a tovren:// link handed from a
// second process to the running copy.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "ShellTestSupport.h"
#include "X11Windows.h"
#include "testkit/desktop/PrivateDesktop.h"
#include "platform/Bundle.h"
#include "platform/LoginItem.h"
#include "shell/CommandLineHelp.h"
#include "shell/LinkForwarding.h"
#include "support/AtomicFile.h"

namespace tovren {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Environment;

const fs::path kStartModeBundle = TOVREN_TEST_BUNDLE;

fs::path startModeExecutable(const fs::path& bundle) { return bundle / "Contents" / "MacOS" / "Tovren"; }

// A copy of the built bundle at `bundle`, with its Info.plist made of
// `entries` (plist XML of keys and values).
void copyBundle(const fs::path& bundle, const std::string& entries) {
    fs::create_directories(bundle.parent_path());
    fs::copy(kStartModeBundle, bundle, fs::copy_options::recursive);
    std::ofstream(bundle / "Contents" / "Info.plist", std::ios::trunc)
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" << entries
        << "</dict></plist>\n";
}

std::string key(const std::string& name, const std::string& text) {
    return "<key>" + name + "</key><string>" + text + "</string>";
}

std::string readText(const fs::path& file) { return readWholeFile(file).bytes; }

test::ChildOutcome runCopy(const fs::path& executable, const std::vector<std::string>& arguments,
                       const Environment& environment) {
    return test::runChild(executable, arguments, environment, test::kStartLimit);
}

// A private home folder with nothing of the XDG variables of this machine.
Environment homeEnvironment(const fs::path& home) {
    // No accessibility bus: a bus another test started and ended can leave
    // its address on the display, and GTK's complaint about it would land in
    // the standard error these tests compare.
    return {{"HOME", home.string()},
            {"XDG_CONFIG_HOME", std::nullopt},
            {"XDG_DATA_HOME", std::nullopt},
            {"XDG_STATE_HOME", std::nullopt},
            {"TOVREN_WEB_URL", std::nullopt},
            {"TOVREN_DATA_DIR", std::nullopt},
            {"TOVREN_PORT", std::nullopt},
            {"TMPDIR", std::nullopt},
            {"GTK_A11Y", "none"}};
}

// A bundle identifier no other running Tovren has.
std::string privateIdentifier() {
    return "com.quelvarion.TovrenWeb.test" + std::to_string(::getpid());
}

// --help and --version print and end with status 0, an option start-up does
// not know is refused with status 2 in one line naming it, and none of them
// touches anything: no folder in the home, no server, window or bus name
// (there is neither a display nor a session bus to reach: a run that went
// on would say so).
TEST(CommandLineProcess, HelpVersionAndUnknownOptionsTouchNothing) {
    const auto bundle = Bundle::containing(startModeExecutable(kStartModeBundle));
    ASSERT_TRUE(bundle);
    const std::string version = bundle->info.string("CFBundleShortVersionString").value_or("");
    ASSERT_FALSE(version.empty());
    const std::string help = CommandLineHelp::options();
    const auto refused = [](const std::string& option) {
        return "tovren: unknown option '" + option + "'; 'tovren --help' lists the options\n";
    };
    struct Case {
        std::vector<std::string> arguments;
        int status;
        std::string out;
        std::string err;
    };
    const std::vector<Case> cases = {
        {{"--help"}, 0, help, ""},
        {{"-h"}, 0, help, ""},
        {{"--version"}, 0, "tovren " + version + "\n", ""},
        {{"--help", "--version"}, 0, help, ""},
        // Before the gates: a test flag without its test run is no refusal
        // here.
        {{"--qa-agentd", "--help"}, 0, help, ""},
        {{"--qa-isolate"}, 2, "", refused("--qa-isolate")},
        {{"--qa-isolated=1"}, 2, "", refused("--qa-isolated=1")},
        {{"--qa-bogus"}, 2, "", refused("--qa-bogus")},
        {{"tovren://s/abc", "-x", "--qa-bogus"}, 2, "", refused("-x")},
        {{"--qa-bogus", "--help"}, 2, "", refused("--qa-bogus")},
        {{"--gapplication-service"}, 2, "", refused("--gapplication-service")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.arguments));
        testkit::TempFolder home("tovren-command-line-");
        auto environment = homeEnvironment(home.path());
        // Should the run go on after all, it binds no port of a person's copy.
        environment["TOVREN_PORT"] = std::to_string(testkit::freePort());
        environment["DISPLAY"] = std::nullopt;
        environment["WAYLAND_DISPLAY"] = std::nullopt;
        environment["DBUS_SESSION_BUS_ADDRESS"] =
            "unix:path=" + (home.path() / "no-bus").string();
        const auto outcome =
            runCopy(startModeExecutable(kStartModeBundle), c.arguments, environment);
        EXPECT_EQ(outcome.status, c.status) << outcome.err;
        EXPECT_EQ(outcome.out, c.out);
        EXPECT_EQ(outcome.err, c.err);
        EXPECT_TRUE(fs::is_empty(home.path())) << "the home folder holds "
                                               << fs::directory_iterator(home.path())->path();
    }
}

class BundleRenameProcess : public ::testing::Test {
protected:
    testkit::TempFolder home{"tovren-rename-"};
    const fs::path legacy = home.path() / "Applications" / "TovrenWeb.app";
    const fs::path final = home.path() / "Applications" / "Tovren.app";
    const fs::path record = home.path() / "relaunched.txt";

    // The moved bundle "starts" a script that records its command line.
    void makeLegacyBundle(const std::string& executableName, const std::string& extra = "") {
        copyBundle(legacy, key("CFBundleIdentifier", privateIdentifier()) +
                               key("CFBundleExecutable", executableName) + extra);
        const fs::path script = legacy / "Contents" / "MacOS" / "record";
        std::ofstream(script)
            << "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > \"$TOVREN_TEST_RECORD.part\" && "
               "mv \"$TOVREN_TEST_RECORD.part\" \"$TOVREN_TEST_RECORD\"\n";
        fs::permissions(script, fs::perms(0755));
    }
    Environment environment() {
        auto variables = homeEnvironment(home.path());
        variables["TOVREN_TEST_RECORD"] = record.string();
        return variables;
    }
    LoginItem loginItem() {
        return LoginItem(home.path() / ".config" / "autostart" /
                         (privateIdentifier() + ".desktop"));
    }
};

TEST_F(BundleRenameProcess, MovesRelaunchesAndCarriesTheLoginItem) {
    for (const bool loginOn : {true, false}) {
        fs::remove_all(home.path() / "Applications");
        fs::remove(record);
        if (loginOn) {
            loginItem().registerExecutable(startModeExecutable(legacy));
        } else {
            loginItem().unregister();
        }
        makeLegacyBundle("record");

        const auto outcome = runCopy(startModeExecutable(legacy), {}, environment());
        EXPECT_EQ(outcome.status, 0) << outcome.err;
        EXPECT_EQ(outcome.err,
                  "[tovren] renamed " + legacy.string() + " to " + final.string() + "\n");
        EXPECT_FALSE(fs::exists(legacy));
        EXPECT_TRUE(fs::is_regular_file(startModeExecutable(final)));

        ASSERT_TRUE(test::waitForFileText(record, "\n", 20s));
        const std::string started = (final / "Contents" / "MacOS" / "record").string() + "\n";
        EXPECT_EQ(readText(record), loginOn ? started + "--tovren-renamed-login-on\n" : started)
            << loginOn;
    }
}

TEST_F(BundleRenameProcess, TheRelaunchedCopyRegistersItselfForLogin) {
    copyBundle(final, key("CFBundleIdentifier", privateIdentifier()));
    loginItem().registerExecutable(startModeExecutable(legacy));  // the entry still names the old place
    // The weather self-check ends the run right after start-up's first steps.
    const auto outcome =
        runCopy(startModeExecutable(final), {"--tovren-renamed-login-on", "--sky-selfcheck"}, environment());
    EXPECT_EQ(outcome.status, 2) << outcome.err;
    EXPECT_EQ(outcome.err,
              "WeatherKit entitlement missing\n");  // nothing logged for the final name
    EXPECT_EQ(loginItem().status(), LoginItem::Status::enabled);
    const std::string entry = readText(loginItem().entryFile());
    EXPECT_NE(entry.find("Exec=\"" + startModeExecutable(final).string() + "\"\n"), std::string::npos)
        << entry;
}

// A development bundle whose data folder cannot be made ends with status 8
// right after the rename step: the tests see the rename's outcome and the
// process ends before any window.
const std::string kDevChannel = key("TovrenChannel", "dev");

Environment withoutDataFolder(Environment environment, const fs::path& home) {
    std::ofstream(home / "not-a-folder") << "x";
    environment["XDG_DATA_HOME"] = (home / "not-a-folder").string();
    return environment;
}

TEST_F(BundleRenameProcess, AFailedRelaunchMovesTheBundleBack) {
    makeLegacyBundle("missing", kDevChannel);
    const auto outcome =
        runCopy(startModeExecutable(legacy), {}, withoutDataFolder(environment(), home.path()));
    EXPECT_EQ(outcome.status, 8) << outcome.err;
    EXPECT_TRUE(outcome.err.starts_with(
        "[tovren] renamed " + legacy.string() + " to " + final.string() + "\n" +
        "[tovren] relaunch of " + final.string() + " failed: No such file or directory\n" +
        "[tovren] relaunch failed; moved the bundle back to TovrenWeb.app\n" +
        "Tovren DEV could not prepare its data folder: "))
        << outcome.err;
    EXPECT_TRUE(fs::is_regular_file(startModeExecutable(legacy)));
    EXPECT_FALSE(fs::exists(final));
}

TEST_F(BundleRenameProcess, RefusalsKeepTheBundleWhereItIs) {
    makeLegacyBundle("record", kDevChannel);
    fs::create_directory(final);
    auto outcome = runCopy(startModeExecutable(legacy), {}, withoutDataFolder(environment(), home.path()));
    EXPECT_EQ(outcome.status, 8);
    EXPECT_TRUE(outcome.err.starts_with(
        "[tovren] rename to Tovren.app skipped: Tovren.app already exists there\n"))
        << outcome.err;
    EXPECT_TRUE(fs::is_directory(legacy));

    const fs::path elsewhere = home.path() / "Applications" / "Utilities" / "TovrenWeb.app";
    fs::create_directories(elsewhere.parent_path());
    fs::rename(legacy, elsewhere);
    outcome = runCopy(startModeExecutable(elsewhere), {}, withoutDataFolder(environment(), home.path()));
    EXPECT_EQ(outcome.status, 8);
    EXPECT_TRUE(
        outcome.err.starts_with("[tovren] rename to Tovren.app skipped: the bundle is not in "
                                "/Applications or ~/Applications\n"))
        << outcome.err;
    EXPECT_TRUE(fs::is_directory(elsewhere));
    EXPECT_FALSE(fs::exists(record));
}

TEST(DevChannelProcess, SeedsItsDataFolderOnce) {
    testkit::TempFolder home("tovren-devchannel-");
    const fs::path bundle = home.path() / "Tovren.app";
    copyBundle(bundle, key("CFBundleIdentifier", privateIdentifier()) + kDevChannel);
    const fs::path data = home.path() / "data";
    const fs::path production = data / "Tovren";
    fs::create_directories(production / "workspaces");
    std::ofstream(production / "workspaces" / "a.json") << "{}";
    std::ofstream(production / "workspaces" / "a.quarantine-1.json") << "{";
    std::ofstream(production / "sky.json") << "{}";
    auto environment = homeEnvironment(home.path());
    environment["XDG_DATA_HOME"] = data.string();

    const fs::path development = data / "Tovren DEV";
    auto outcome = runCopy(startModeExecutable(bundle), {"--sky-selfcheck"}, environment);
    EXPECT_EQ(outcome.status, 2);
    EXPECT_EQ(outcome.err, "[tovren] DEV data folder created (copied): " + development.string() +
                               "\nWeatherKit entitlement missing\n");
    EXPECT_TRUE(fs::is_regular_file(development / "a.json"));
    EXPECT_FALSE(fs::exists(development / "a.quarantine-1.json"));
    EXPECT_TRUE(fs::is_regular_file(development / "sky" / "sky.json"));
    EXPECT_TRUE(readText(development / ".tovren-dev-seed")
                    .starts_with("tovren-dev-seed v1\nfrom " + production.string()));

    // Once: the second start copies and logs nothing.
    std::ofstream(production / "workspaces" / "b.json") << "{}";
    outcome = runCopy(startModeExecutable(bundle), {"--sky-selfcheck"}, environment);
    EXPECT_EQ(outcome.status, 2);
    EXPECT_EQ(outcome.err, "WeatherKit entitlement missing\n");
    EXPECT_FALSE(fs::exists(development / "b.json"));

    // A copy that fails half-way leaves no folder and ends the start.
    fs::remove_all(development);
    fs::create_directory(production / "workspaces" / "c.json");
    outcome = runCopy(startModeExecutable(bundle), {"--sky-selfcheck"}, environment);
    EXPECT_EQ(outcome.status, 8);
    EXPECT_TRUE(outcome.err.starts_with("Tovren DEV could not prepare its data folder: "))
        << outcome.err;
    EXPECT_EQ(outcome.err.find("WeatherKit"), std::string::npos);
    std::vector<std::string> beside;
    for (const auto& entry : fs::directory_iterator(data))
        beside.push_back(entry.path().filename());
    EXPECT_EQ(beside, std::vector<std::string>{"Tovren"});
}

TEST(SelfCheckProcess, OutcomesStatusesAndStreams) {
    testkit::TempFolder home("tovren-selfcheck-");
    struct Case {
        std::string plist;
        std::vector<std::string> arguments;
        int status;
        std::string err;
        bool wholeErr = true;  // else: the standard error begins with `err`
    };
    const std::string weather = "WeatherKit entitlement missing\n";
    // No session bus to reach: the calendar store cannot be asked.
    const std::string calendar =
        "EventKit selfcheck: Calendar access status 2\n"
        "EventKit calendar selfcheck failed: cannot reach the calendar sources: ";
    const std::string calendarBundle = "<key>TovrenCalendarSelfcheck</key><true/>";
    const std::vector<Case> cases = {
        {"", {"--sky-selfcheck"}, 2, weather},
        {"", {"--calendar-selfcheck", "--sky-selfcheck"}, 2, weather},
        {"", {"--calendar-selfcheck"}, 5, calendar, false},
        {calendarBundle, {}, 5, calendar, false},
        {"<key>TovrenQAOnly</key><true/>", {"--sky-selfcheck"}, 2, weather},
        {calendarBundle,
         {"--qa-isolated"},
         7,
         "Tovren QA isolation refused: selfcheck modes cannot be combined\n"},
    };
    auto environment = homeEnvironment(home.path());
    environment["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (home.path() / "no-bus").string();
    int index = 0;
    for (const auto& c : cases) {
        const fs::path bundle = home.path() / ("case" + std::to_string(index++)) / "Tovren.app";
        copyBundle(bundle, key("CFBundleIdentifier", privateIdentifier()) + c.plist);
        const auto outcome = runCopy(startModeExecutable(bundle), c.arguments, environment);
        EXPECT_EQ(outcome.status, c.status) << c.err;
        if (c.wholeErr) {
            EXPECT_EQ(outcome.err, c.err);
        } else {
            EXPECT_TRUE(outcome.err.starts_with(c.err)) << outcome.err;
            EXPECT_TRUE(outcome.err.ends_with("\n")) << outcome.err;
        }
        EXPECT_EQ(outcome.out, "");
    }
}

// The lines of `text` that begin with `prefix`.
std::vector<std::string> linesStartingWith(const std::string& text, const std::string& prefix) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);)
        if (line.starts_with(prefix)) lines.push_back(line);
    return lines;
}

// The whole calendar check against a real Evolution Data Server on a
// private session bus, in a home of its own, with a QA calendar left by an
// earlier run that must be counted and left alone.
TEST(SelfCheckProcess, CalendarCheckPassesAgainstEvolutionDataServerAndLeavesNothing) {
    if (!fs::exists("/usr/libexec/evolution-source-registry"))
        TOVREN_SKIP_MISSING("evolution-data-server is not installed");
    testkit::TempFolder home("tovren-calendar-check-");
    for (const char* folder : {"config", "data", "cache", "runtime", "tmp"})
        fs::create_directories(home.path() / folder);
    fs::permissions(home.path() / "runtime", fs::perms::owner_all);
    const fs::path sources = home.path() / "config" / "evolution" / "sources";
    fs::create_directories(sources);
    std::ofstream(sources / "tovren-qa-leftover.source")
        << "[Data Source]\nDisplayName=Tovren QA leftover\nEnabled=true\nParent=local-stub\n\n"
           "[Calendar]\nBackendName=local\n";

    // The bus hands its environment to the services it starts.
    auto environment = homeEnvironment(home.path());
    environment["XDG_CONFIG_HOME"] = (home.path() / "config").string();
    environment["XDG_DATA_HOME"] = (home.path() / "data").string();
    environment["XDG_CACHE_HOME"] = (home.path() / "cache").string();
    environment["XDG_RUNTIME_DIR"] = (home.path() / "runtime").string();
    environment["TMPDIR"] = (home.path() / "tmp").string();
    environment["GSETTINGS_BACKEND"] = "memory";
    const test::SessionBus bus(environment);
    ASSERT_FALSE(bus.address.empty()) << bus.daemon.err();
    environment["DBUS_SESSION_BUS_ADDRESS"] = bus.address;

    const auto outcome = runCopy(startModeExecutable(kStartModeBundle), {"--calendar-selfcheck"}, environment);
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.out, "EventKit calendar selfcheck OK\n");
    const std::string flags = "rules=true detached=false occurrenceDatePresent=true";
    EXPECT_EQ(linesStartingWith(outcome.err, "EventKit"),
              (std::vector<std::string>{
                  "EventKit selfcheck: Calendar access status 3",
                  "EventKit selfcheck: access granted; checking isolated calendar",
                  "EventKit selfcheck: preexisting QA calendars 1",
                  "EventKit selfcheck: isolated calendar created",
                  "EventKit selfcheck: short recurrence count 2 of 2",
                  "EventKit selfcheck: recurring occurrence " + flags,
                  "EventKit selfcheck: recurring occurrence " + flags,
                  "EventKit selfcheck: edited single event recurrenceRules=false detached=false "
                  "occurrenceDatePresent=true",
                  "EventKit selfcheck: isolated calendar removed",
              }))
        << outcome.err;

    // Nothing of the run is left: no other calendar source, no state folder;
    // the earlier run's calendar is still there.
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(sources)) {
        if (readText(entry.path()).find("Tovren QA") != std::string::npos)
            left.push_back(entry.path().filename());
    }
    EXPECT_EQ(left, std::vector<std::string>{"tovren-qa-leftover.source"});
    EXPECT_TRUE(fs::is_empty(home.path() / "tmp"));
}

// A first copy of the application, a test run on a session bus of the
// test's own, and the second copies the tests start against it.
class IncomingLinksProcess : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::haveDisplay()) TOVREN_SKIP_MISSING("needs a display (run under xvfb-run)");
        bus_ = std::make_unique<test::SessionBus>();
        ASSERT_FALSE(bus_->address.empty()) << bus_->daemon.err();
    }

    // Starts the first copy with `arguments`; it ends with the test.
    test::Child& startFirst(const std::vector<std::string>& arguments) {
        Environment environment = places_.into(homeEnvironment(temp_.path()));
        environment["DBUS_SESSION_BUS_ADDRESS"] = bus_->address;
        first_ = std::make_unique<test::Child>(startModeExecutable(kStartModeBundle), arguments, environment);
        return *first_;
    }
    // What a second copy started on the first one's port and bus is given
    // (the desktop starting one for a link, say).
    // The first copy has registered on the test's bus under the id a second
    // copy looks for. It says it serves its page before that: a second copy
    // started on that line alone may find nobody on the bus yet.
    bool firstIsOnTheBus() const {
        return test::waitForBusName(
            bus_->address, LinkForwarding::applicationId("com.quelvarion.TovrenWeb", places_.port),
            30s);
    }
    Environment secondCopy() const {
        Environment environment = homeEnvironment(temp_.path());
        environment["TOVREN_PORT"] = std::to_string(places_.port);
        environment["DBUS_SESSION_BUS_ADDRESS"] = bus_->address;
        return environment;
    }

    testkit::TempFolder temp_{"tovren-links-"};
    test::TestRunPlaces places_{temp_.path(), "tovren-qa-links"};
    std::unique_ptr<test::SessionBus> bus_;
    std::unique_ptr<test::Child> first_;
};

TEST_F(IncomingLinksProcess, ALinkOpenedWhileTovrenRunsReachesTheRunningCopy) {
    test::Child& running = startFirst({"--qa-isolated", "--qa-partner-links"});
    ASSERT_TRUE(running.waitForError("[tovren] serving the web application at", test::kStartLimit))
        << running.err();
    ASSERT_TRUE(firstIsOnTheBus()) << running.err();

    // What the desktop starts for the link: the executable with the URL.
    const auto opened =
        runCopy(startModeExecutable(kStartModeBundle), {"tovren://trelmar?link=abc_DEF-123"}, secondCopy());
    EXPECT_EQ(opened.status, 0) << opened.err;
    EXPECT_EQ(opened.err, "[tovren] handed 1 link(s) to the running copy\n");
    EXPECT_TRUE(running.waitForError("QA partner link: 1 url(s), delivered false, queued 0\n", 20s))
        << running.err();

    // A copy on another port is another application: nothing takes the link
    // there, so that process would start a copy of its own.
    EXPECT_EQ(running.err().find("QA partner link: 2"), std::string::npos);

    running.signal(SIGTERM);
    EXPECT_EQ(running.waitForExit(test::kStartLimit), 0) << running.err();
}

// The number of viewable top-level windows titled "Tovren" on the display.
int viewableTovrenWindows() {
    test::Child tree("/usr/bin/xwininfo", {"-root", "-tree"}, {});
    if (tree.waitForExit(10s) != 0) return -1;
    int count = 0;
    std::istringstream lines(tree.out());
    for (std::string line; std::getline(lines, line);) {
        if (line.find("\"Tovren\": (") == std::string::npos) continue;
        std::istringstream words(line);
        std::string id;
        words >> id;
        test::Child window("/usr/bin/xwininfo", {"-id", id}, {});
        if (window.waitForExit(10s) == 0 &&
            window.out().find("Map State: IsViewable") != std::string::npos)
            ++count;
    }
    return count;
}

TEST_F(IncomingLinksProcess, PartnerLinksReachTheOwningCopyAndWaitInAnyOther) {
    test::Child& running = startFirst({"--qa-isolated", "--qa-partner-links"});
    ASSERT_TRUE(running.waitForError("[tovren] serving the web application at", test::kStartLimit))
        << running.err();
    ASSERT_TRUE(firstIsOnTheBus()) << running.err();

    Environment second = secondCopy();
    const auto opened = runCopy(startModeExecutable(kStartModeBundle), {"tovren://s/s_ABCDEFGHJKLMNPQR"}, second);
    EXPECT_EQ(opened.status, 0) << opened.err;
    EXPECT_TRUE(running.waitForError("QA partner link: 1 url(s), delivered true, queued 0\n", 20s))
        << running.err();

    // A copy that cannot reach the owner on the bus starts as a copy of its
    // own against the owner's server: the link waits there and says so, and
    // that copy keeps running with its window hidden.
    const int windowsBefore = viewableTovrenWindows();
    EXPECT_GE(windowsBefore, 1);
    second["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (temp_.path() / "no-bus").string();
    test::Child other(startModeExecutable(kStartModeBundle), {"tovren://i/p_ABCD2345"}, second);
    EXPECT_TRUE(
        other.waitForError("Partner links queued: this app does not own the local server\n", test::kStartLimit))
        << other.err();
    EXPECT_NE(other.err().find("Partner link queued until this app owns the local server\n"),
              std::string::npos);
    EXPECT_EQ(other.err().find("QA partner link"), std::string::npos);  // not a test run
    EXPECT_EQ(other.waitForExit(1s), std::nullopt);
    EXPECT_EQ(viewableTovrenWindows(), windowsBefore);
    other.signal(SIGTERM);
    EXPECT_EQ(other.waitForExit(test::kStartLimit), 0) << other.err();

    running.signal(SIGTERM);
    EXPECT_EQ(running.waitForExit(test::kStartLimit), 0) << running.err();
}

// Links on the owning copy's own command line are opened before its page
// exists: they wait for the page, and the log says so rather than blaming the
// server's ownership.
TEST_F(IncomingLinksProcess, TheOwningCopysLaunchLinksWaitForItsPage) {
    test::Child& running =
        startFirst({"--qa-isolated", "--qa-partner-links", "tovren://s/s_ABCDEFGHJKLMNPQR"});
    ASSERT_TRUE(running.waitForError("[tovren] serving the web application at", test::kStartLimit))
        << running.err();
    EXPECT_TRUE(running.waitForError("Partner link queued until the page is ready\n", 20s))
        << running.err();
    EXPECT_EQ(running.err().find("until this app owns the local server"), std::string::npos)
        << running.err();
    running.signal(SIGTERM);
    EXPECT_EQ(running.waitForExit(test::kStartLimit), 0) << running.err();
}

TEST(PartnerKeychainProcess, AnUnreachableKeychainIsReportedAndTheAppRuns) {
    if (!test::haveDisplay()) TOVREN_SKIP_MISSING("needs a display (run under xvfb-run)");
    testkit::TempFolder temp("tovren-partner-keychain-");
    const test::TestRunPlaces places(temp.path(), "tovren-qa-keychain");
    Environment environment = places.into(homeEnvironment(temp.path()));
    // No session bus, so no Secret Service.
    environment["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (temp.path() / "no-bus").string();
    test::Child running(startModeExecutable(kStartModeBundle), {"--qa-isolated", "--qa-keychain"}, environment);
    EXPECT_TRUE(running.waitForError("Partner keychain unavailable; identity stays closed\n", test::kStartLimit))
        << running.err();
    EXPECT_EQ(running.waitForExit(1s), std::nullopt);
    running.signal(SIGTERM);
    EXPECT_EQ(running.waitForExit(test::kStartLimit), 0) << running.err();
}

TEST_F(IncomingLinksProcess, StartingAgainBringsTheRunningCopysWindowBack) {
    // Minimizing needs a window manager: one for the test's display, unless
    // the display has one already. A minimize asked before it manages the
    // display is lost.
    ASSERT_NO_THROW(testkit::PrivateDesktop::shared().startWindowManager());

    const int windowsBefore = viewableTovrenWindows();
    test::Child& running = startFirst({"--qa-isolated"});
    ASSERT_TRUE(test::waitForFileText(places_.data / "Library" / "Logs" / "Tovren" / "agentd.log",
                                      " ms after launch\n", test::kStartLimit))
        << running.err();
    ASSERT_TRUE(test::runUntil([&] { return viewableTovrenWindows() == windowsBefore + 1; }, 10s));

    // Out of sight, as a window closed during a focus session is.
    ASSERT_GE(test::minimizeWindowsTitled("Tovren"), 1);
    ASSERT_TRUE(test::runUntil([&] { return viewableTovrenWindows() == windowsBefore; }, 10s));

    // What the desktop entry, a launcher or a terminal starts: no arguments.
    const auto again = runCopy(startModeExecutable(kStartModeBundle), {}, secondCopy());
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.err, "[tovren] brought the running copy's window back\n");
    // The one window is back; no second one opened.
    EXPECT_TRUE(test::runUntil([&] { return viewableTovrenWindows() == windowsBefore + 1; }, 10s))
        << viewableTovrenWindows();

    running.signal(SIGTERM);
    EXPECT_EQ(running.waitForExit(test::kStartLimit), 0) << running.err();
}

}  // namespace
}  // namespace tovren
