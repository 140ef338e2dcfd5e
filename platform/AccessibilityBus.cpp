/*
 * Looks up the accessibility bus address, from the environment or by asking org.a11y.Bus over the
 * session bus, then opens a connection there, giving back either that connection or a text saying
 * which step failed.
 */
#include "platform/AccessibilityBus.h"

#include <gio/gio.h>

#include "platform/GObjectPtr.h"

namespace tovren::AccessibilityBus {
namespace {

// Takes over the GError: its message is copied into the text before the error is freed, so callers
// must not touch it afterwards.
std::string failure(const std::string& what, GError* error) {
    std::string text = what + ": " + (error ? error->message : "unknown");
    if (error) g_error_free(error);
    return text;
}

}  // namespace

std::variant<GDBusConnection*, std::string> connect() {
    std::string address;
    if (const char* given = g_getenv("AT_SPI_BUS_ADDRESS"); given && *given) {
        address = given;
    } else {
        GError* error = nullptr;
        const GObjectPtr<GDBusConnection> session(
            g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
        if (!session) return failure("no session bus", error);
        GVariant* reply = g_dbus_connection_call_sync(
            session.get(), "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", nullptr,
            G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
        if (!reply) return failure("no accessibility bus", error);
        const GVariantPtr held(reply);
        const char* value = nullptr;
        // "&s" lends a pointer into the reply instead of a copy, so the text must reach address
        // while held still keeps the reply alive.
        g_variant_get(reply, "(&s)", &value);
        address = value ? value : "";
    }
    GError* error = nullptr;
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!connection) return failure("cannot join the accessibility bus", error);
    return connection;
}

}  // namespace tovren::AccessibilityBus
