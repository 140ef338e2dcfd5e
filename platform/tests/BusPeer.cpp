/*
 * Lets a test act as a service on a bus: connectToBus opens the connection, and ownBusName then
 * claims the name on it.
 */
#include "BusPeer.h"

#include <gtest/gtest.h>

namespace tovren::test {

GObjectPtr<GDBusConnection> connectToBus(const std::string& address) {
    GError* error = nullptr;
    // The message bus flag makes GIO say Hello to the bus, without which the bus would not accept
    // the later name request.
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!connection) {
        ADD_FAILURE() << error->message;
        g_error_free(error);
    }
    return GObjectPtr<GDBusConnection>(connection);
}

void ownBusName(GDBusConnection* connection, const char* name) {
    GVariantPtr reply(g_dbus_connection_call_sync(
        connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", name, 0u), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr));
    guint32 result = 0;
    ASSERT_TRUE(reply);
    g_variant_get(reply.get(), "(u)", &result);
    // A fatal assertion leaves only this function; the calling test runs on unless it checks for
    // failure.
    ASSERT_EQ(result, 1u);  // primary owner
}

}  // namespace tovren::test
