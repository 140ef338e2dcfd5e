// Which optional services a session offers, read from real buses of the
// test's own: a name counts when the bus can start it or someone holds it.
#include <gtest/gtest.h>

#include <filesystem>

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

TEST(DesktopServices, ANameCountsWhenTheBusCanStartItOrSomeoneHoldsIt) {
    if (!testkit::PrivateBus::available()) GTEST_SKIP() << "dbus-daemon is not installed";
    for (const char* name : {kCalendarStore, kAccessibilityBus, kSecretService}) {
        const auto file =
            std::filesystem::path("/usr/share/dbus-1/services") / (std::string(name) + ".service");
        if (!std::filesystem::exists(file))
            GTEST_SKIP() << file << " is missing: run scripts/install-deps.sh";
    }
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
        testkit::PrivateBus system(std::vector<std::string>{});
        const auto geoClue = test::connectToBus(system.address());
        ASSERT_TRUE(geoClue);
        if (c.geoClueRuns) test::ownBusName(geoClue.get(), "org.freedesktop.GeoClue2");
        if (HasFatalFailure()) return;

        const DesktopServices found =
            DesktopServices::probe({session.address(), system.address(), true});
        EXPECT_EQ(found.calendarStore, c.expected.calendarStore);
        EXPECT_EQ(found.accessibilityBus, c.expected.accessibilityBus);
        EXPECT_EQ(found.secretService, c.expected.secretService);
        EXPECT_EQ(found.location, c.expected.location);
        EXPECT_TRUE(found.applicationTool);
    }
}

TEST(DesktopServices, ABusThatIsNotThereOffersNothing) {
    testkit::TempFolder folder;
    const std::string nowhere = "unix:path=" + (folder / "no-bus").string();
    const DesktopServices found = DesktopServices::probe({nowhere, std::nullopt, false});
    EXPECT_FALSE(found.calendarStore || found.accessibilityBus || found.secretService ||
                 found.location || found.applicationTool);
}

}  // namespace
}  // namespace tovren
