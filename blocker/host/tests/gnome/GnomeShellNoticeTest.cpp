// The blocker's notices reach a real headless GNOME Shell from a copy on
// another port: that copy registers under an application id of its own, for
// which no desktop entry exists, and GNOME Shell shows GTK's notifications
// only for an application it has an entry for.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>

#include "NotificationWatch.h"
#include "PrivateGnomeShell.h"
#include "blocker/host/DesktopNotification.h"
#include "platform/GObjectPtr.h"

namespace tovren {
namespace {

using gnometest::PrivateGnomeShell;
using gnometest::runGnomeUntil;

TEST(GnomeShellNotice, ACopyOnAnotherPortIsShownItsNotices) {
    auto& shell = PrivateGnomeShell::prepared();
    std::string why;
    if (!shell.startShell(why)) FAIL() << "GNOME Shell cannot start here: " << why;
    const char* address = getenv("DBUS_SESSION_BUS_ADDRESS");
    ASSERT_TRUE(address);
    GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
    ASSERT_TRUE(bus);
    // Both of the shell's notification services answer.
    ASSERT_TRUE(runGnomeUntil([&] {
        return hosttest::nameOwned(bus.get(), "org.gtk.Notifications") &&
               hosttest::nameOwned(bus.get(), "org.freedesktop.Notifications");
    })) << "GNOME Shell took no notification service";

    // As a copy on another port registers: the installed id and the port.
    const std::string portId = std::string(TOVREN_TEST_APP_ID) + ".port56789";
    // GNOME Shell refuses GTK's notifications of that id, as it refuses
    // those of any application without a desktop entry. A shell still
    // starting up on a busy machine may not answer at once: asked again
    // until it does.
    GError* error = nullptr;
    GVariantPtr taken;
    const auto givingUp = std::chrono::steady_clock::now() + std::chrono::minutes(4);
    do {
        if (error) g_clear_error(&error);
        taken.reset(g_dbus_connection_call_sync(
            bus.get(), "org.gtk.Notifications", "/org/gtk/Notifications",
            "org.gtk.Notifications", "AddNotification",
            g_variant_new_parsed("(%s, 'tovren-test-premise', {'title': <'premise'>})",
                                 portId.c_str()),
            nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error));
    } while (!taken && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT) &&
             std::chrono::steady_clock::now() < givingUp);
    ASSERT_FALSE(taken) << "GNOME Shell took GTK's notification of " << portId;
    ASSERT_TRUE(error);
    const GCharPtr refusal(g_dbus_error_get_remote_error(error));
    const std::string message = error->message;
    g_error_free(error);
    EXPECT_STREQ(refusal.get(), "org.gtk.Notifications.InvalidApp") << message;

    hosttest::NotificationWatch notices(address);
    hosttest::RegisteredApplication application(portId);
    ASSERT_TRUE(application.registered());
    sendDesktopNotification("tovren-test-notice", "Tovren cannot hide apps",
                            "GNOME Shell's extension is off.");
    EXPECT_TRUE(runGnomeUntil([&] {
        return !notices.accepted().empty() || !notices.refused().empty();
    })) << "the shell did not answer";
    EXPECT_EQ(notices.refused(), std::vector<std::string>{});
    EXPECT_EQ(notices.accepted(), std::vector<std::string>{"Tovren cannot hide apps"});
}

}  // namespace
}  // namespace tovren
