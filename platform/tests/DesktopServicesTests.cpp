// Which optional services a session offers, read from real buses of the
// test's own: a name counts when someone holds it, or when the bus can start
// it and what its service file starts is installed.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "BusPeer.h"
#include "platform/DesktopServices.h"
#include "testkit/PrivateBus.h"
#include "testkit/TempFolder.h"

namespace tovren {
namespace {

// The service files the buses copy: from evolution-data-server, at-spi2-core
// and gnome-keyring.
constexpr const char* kCalendarStore = "org.gnome.evolution.dataserver.Sources5";
constexpr const char* kAccessibilityBus = "org.a11y.Bus";
constexpr const char* kSecretService = "org.freedesktop.secrets";

// Gives the folder below the bus's data folder that holds its service files, in the layout D-Bus
// expects (dbus-1/services). probe() gets it beside the bus address, because a bus lists the names
// it can start but not the Exec lines behind them.
std::string servicesOf(const testkit::PrivateBus& bus) {
    return (std::filesystem::path(bus.dataFolder()) / "dbus-1" / "services").string();
}

TEST(DesktopServices, ANameCountsWhenTheBusCanStartItOrSomeoneHoldsIt) {
    if (!testkit::PrivateBus::available()) GTEST_SKIP() << "dbus-daemon is not installed";
    for (const char* name : {kCalendarStore, kAccessibilityBus, kSecretService}) {
        const auto file =
            std::filesystem::path("/usr/share/dbus-1/services") / (std::string(name) + ".service");
        if (!std::filesystem::exists(file))
            GTEST_SKIP() << file << " is missing: run scripts/install-deps.sh";
    }
    // The values of `expected` are positional, so they follow the order in which DesktopServices
    // takes its flags; reordering the flags there shifts the meaning of both rows below.
    struct Case {
        const char* label;
        std::vector<std::string> startable;  // on the session bus
        bool geoClueRuns;                    // on the system bus
        DesktopServices expected;
    };
    const Case cases[] = {
        {"only the accessibility bus",
         {kAccessibilityBus},
         false,
         {false, true, false, false, true}},
        {"the calendar store, a Secret Service and GeoClue",
         {kCalendarStore, kSecretService},
         true,
         {true, false, true, true, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        testkit::PrivateBus session(c.startable);
        // The system bus gets no service files, so GeoClue can count here only because a
        // connection owns its name, while the session names count only because the bus could start
        // them.
        testkit::PrivateBus system(std::vector<std::string>{});
        // The bus drops a name once its owner disconnects, so this connection has to stay open
        // until probe() has returned.
        const auto geoClue = test::connectToBus(system.address());
        ASSERT_TRUE(geoClue);
        if (c.geoClueRuns) test::ownBusName(geoClue.get(), "org.freedesktop.GeoClue2");
        // A fatal assertion inside a helper leaves only that helper; without this check the case
        // would go on with a name that may not be owned.
        if (HasFatalFailure()) return;

        const DesktopServices found = DesktopServices::probe(
            {{session.address(), {servicesOf(session)}, {}}, {system.address(), {}, {}}, true});
        EXPECT_EQ(found.calendarStore, c.expected.calendarStore);
        EXPECT_EQ(found.accessibilityBus, c.expected.accessibilityBus);
        EXPECT_EQ(found.secretService, c.expected.secretService);
        EXPECT_EQ(found.location, c.expected.location);
        EXPECT_TRUE(found.applicationTool);
    }
}

// A package's service file left behind without its daemon (EDS's, from
// evolution-data-server-common, once evolution-data-server is removed): the
// bus still lists the name, but what the file starts is not there.
TEST(DesktopServices, ANameTheBusCouldStartCountsOnlyWhenItsDaemonIsInstalled) {
    if (!testkit::PrivateBus::available()) GTEST_SKIP() << "dbus-daemon is not installed";
    testkit::TempFolder folder;
    const auto program = folder / "daemon";
    // The temporary stream closes at the end of the statement, so the script is on disk before its
    // mode changes. The second script below gets no chmod and so stays without execute permission.
    std::ofstream(program) << "#!/bin/sh\n";
    ::chmod(program.c_str(), 0755);
    const auto notExecutable = folder / "not-executable";
    std::ofstream(notExecutable) << "#!/bin/sh\n";
    const auto units = folder / "units";
    std::filesystem::create_directories(units);
    std::ofstream(units / "present.service") << "[Service]\nExecStart=/bin/true\n";

    struct Case {
        const char* label;
        const char* name;
        std::string exec;
        const char* systemdService;  // empty: none
        bool expected;
    };
    // Exec is judged by its first word: "daemon --with argument" counts because the path before
    // the blank is executable, and plain "sh" is looked up on the PATH. Naming a unit adds a
    // condition and replaces none: a missing launcher fails even with present.service, and
    // /bin/false, which exists, counts with present.service but not with absent.service.
    const Case cases[] = {
        {"its program is gone", kCalendarStore,
         (folder / "gone" / "evolution-source-registry").string(), "", false},
        {"its program is installed", kCalendarStore, program.string() + " --with argument", "",
         true},
        {"its program is not executable", kSecretService, notExecutable.string(), "", false},
        {"its program is found on the PATH", kSecretService, "sh -c true", "", true},
        {"its program is gone, though it names a unit", kAccessibilityBus,
         (folder / "gone" / "launcher").string(), "present.service", false},
        {"systemd starts it, from an installed unit", kAccessibilityBus, "/bin/false",
         "present.service", true},
        {"systemd starts it, from a unit that is gone", kAccessibilityBus, "/bin/false",
         "absent.service", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const auto file = folder / (std::string(c.name) + ".service");
        {
            // The inner block closes the stream, which flushes the text, before the bus is given
            // the file.
            std::ofstream out(file, std::ios::trunc);
            out << "[D-BUS Service]\nName=" << c.name << "\nExec=" << c.exec << "\n";
            if (*c.systemdService) out << "SystemdService=" << c.systemdService << "\n";
        }
        testkit::PrivateBus session(std::vector<std::string>{file.string()});
        const DesktopServices found = DesktopServices::probe(
            {{session.address(), {servicesOf(session)}, {units.string()}}, {}, false});
        // Picks the one flag this case is about. Comparing with a std::string compares the
        // characters; two const char* would compare addresses. Any name other than the first two
        // falls through to accessibilityBus, so a case with a further name needs a branch of its
        // own.
        const bool DesktopServices::*asked =
            c.name == std::string(kCalendarStore)   ? &DesktopServices::calendarStore
            : c.name == std::string(kSecretService) ? &DesktopServices::secretService
                                                    : &DesktopServices::accessibilityBus;
        EXPECT_EQ(found.*asked, c.expected);
        std::filesystem::remove(file);
    }
}

// The socket path lies in a fresh folder where nothing listens, so connecting has to fail. probe()
// must then still return, with each flag false; the joined condition fails if even one is set.
TEST(DesktopServices, ABusThatIsNotThereOffersNothing) {
    testkit::TempFolder folder;
    const std::string nowhere = "unix:path=" + (folder / "no-bus").string();
    const DesktopServices found = DesktopServices::probe({{nowhere, {}, {}}, {}, false});
    EXPECT_FALSE(found.calendarStore || found.accessibilityBus || found.secretService ||
                 found.location || found.applicationTool);
}

}  // namespace
}  // namespace tovren
