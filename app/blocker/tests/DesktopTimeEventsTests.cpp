// Wake notifications from logind on a private bus standing in for the
// system bus, and the next local midnight across a daylight-saving change.
#include <gtest/gtest.h>

#include <gio/gio.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>

#include "app/blocker/DesktopTimeEvents.h"
#include "platform/GObjectPtr.h"
#include "testkit/ScopedVariable.h"

namespace tovren {
namespace {

bool runUntil(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done() && std::chrono::steady_clock::now() < until)
        g_main_context_iteration(nullptr, FALSE);
    return done();
}

// A private message bus; stopped at the end.
class PrivateBus {
public:
    PrivateBus() {
        FILE* out = popen("dbus-daemon --session --fork --print-address=1 --print-pid=1", "r");
        if (!out) return;
        char line[512] = {};
        if (fgets(line, sizeof line, out)) address_ = line;
        if (fgets(line, sizeof line, out)) pid_ = std::atoi(line);
        pclose(out);
        while (!address_.empty() && (address_.back() == '\n')) address_.pop_back();
    }
    ~PrivateBus() {
        if (pid_ > 0) kill(pid_, SIGTERM);
    }
    const std::string& address() const { return address_; }

private:
    std::string address_;
    int pid_ = 0;
};

TEST(DesktopTimeEvents, LogindWakeReachesTheHook) {
    PrivateBus bus;
    if (bus.address().empty()) GTEST_SKIP() << "dbus-daemon is not installed";
    testkit::ScopedVariable system("DBUS_SYSTEM_BUS_ADDRESS", bus.address());
    int woke = 0;
    DesktopTimeEvents events({[&] { ++woke; }, [] {}});

    // logind's stand-in owns its name and announces sleep, then the wake.
    const GObjectPtr<GDBusConnection> logind(g_dbus_connection_new_for_address_sync(
        bus.address().c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr));
    ASSERT_TRUE(logind);
    const GVariantPtr owned(g_dbus_connection_call_sync(
        logind.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", "org.freedesktop.login1", 0u), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr));
    ASSERT_TRUE(owned);
    const auto announce = [&](bool sleeping) {
        g_dbus_connection_emit_signal(logind.get(), nullptr, "/org/freedesktop/login1",
                                      "org.freedesktop.login1.Manager", "PrepareForSleep",
                                      g_variant_new("(b)", sleeping), nullptr);
        g_dbus_connection_flush_sync(logind.get(), nullptr, nullptr);
    };
    // The subscription is made once the bus connection is ready: announce
    // until one wake arrives.
    ASSERT_TRUE(runUntil([&] {
        announce(true);
        announce(false);
        g_main_context_iteration(nullptr, FALSE);
        return woke > 0;
    }));
    // Let the announcements still on their way arrive.
    for (int i = 0; i < 100; ++i) {
        g_dbus_connection_flush_sync(logind.get(), nullptr, nullptr);
        g_main_context_iteration(nullptr, FALSE);
    }
    const int before = woke;
    announce(true);
    for (int i = 0; i < 50; ++i) g_main_context_iteration(nullptr, FALSE);
    EXPECT_EQ(woke, before);  // going to sleep is no wake
}

TEST(DesktopTimeEvents, NextMidnightFollowsTheLocalDay) {
    testkit::ScopedVariable zone("TZ", "Europe/Berlin");
    tzset();
    // 2024-03-30 23:30 in Berlin (UTC+1): half an hour to midnight.
    EXPECT_EQ(DesktopTimeEvents::untilNextMidnight(1711837800), 30 * 60 * 1000);
    // 2024-03-31 12:00 CEST: the day is 23 hours long, 12 of them left.
    EXPECT_EQ(DesktopTimeEvents::untilNextMidnight(1711879200), 12LL * 3600 * 1000);
    testkit::ScopedVariable utc("TZ", "UTC");
    tzset();
    EXPECT_EQ(DesktopTimeEvents::untilNextMidnight(86400 * 10 + 1), 86399LL * 1000);
}

}  // namespace
}  // namespace tovren
