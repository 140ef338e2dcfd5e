#include "platform/DesktopServices.h"

#include <gio/gio.h>

#include <set>

#include "platform/GObjectPtr.h"

namespace tovren {
namespace {

constexpr int kCallLimitMs = 2000;

std::optional<std::string> busAddress(GBusType bus) {
    const GCharPtr address(g_dbus_address_get_for_bus_sync(bus, nullptr, nullptr));
    if (!address) return std::nullopt;
    return std::string(address.get());
}

void addNames(GDBusConnection* bus, const char* method, std::set<std::string>& names) {
    const GVariantPtr reply(g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method,
        nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, kCallLimitMs, nullptr, nullptr));
    if (!reply) return;
    GVariantIter* iter = nullptr;
    g_variant_get(reply.get(), "(as)", &iter);
    const char* name = nullptr;
    while (g_variant_iter_next(iter, "&s", &name)) names.insert(name);
    g_variant_iter_free(iter);
}

// The names on the bus that run now or can be started. A connection of its
// own: losing it must not end the process, as losing a shared one would.
std::set<std::string> namesOn(const std::optional<std::string>& address) {
    std::set<std::string> names;
    if (!address) return names;
    const GObjectPtr<GDBusConnection> bus(g_dbus_connection_new_for_address_sync(
        address->c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr));
    if (!bus) return names;
    addNames(bus.get(), "ListNames", names);
    addNames(bus.get(), "ListActivatableNames", names);
    g_dbus_connection_close_sync(bus.get(), nullptr, nullptr);
    return names;
}

bool hasNameStartingWith(const std::set<std::string>& names, const std::string& prefix) {
    const auto found = names.lower_bound(prefix);
    return found != names.end() && found->starts_with(prefix);
}

}  // namespace

DesktopServices::Where DesktopServices::Where::thisSession() {
    Where where;
    where.sessionBus = busAddress(G_BUS_TYPE_SESSION);
    where.systemBus = busAddress(G_BUS_TYPE_SYSTEM);
    const GCharPtr tool(g_find_program_in_path("gapplication"));
    where.applicationTool = tool != nullptr;
    return where;
}

DesktopServices DesktopServices::probe(const Where& where) {
    const std::set<std::string> session = namesOn(where.sessionBus);
    const std::set<std::string> system = namesOn(where.systemBus);
    DesktopServices services;
    // The interface's version is part of the name: Sources5 today.
    services.calendarStore = hasNameStartingWith(session, "org.gnome.evolution.dataserver.Sources");
    services.accessibilityBus = session.contains("org.a11y.Bus");
    services.secretService = session.contains("org.freedesktop.secrets");
    services.location = system.contains("org.freedesktop.GeoClue2");
    services.applicationTool = where.applicationTool;
    return services;
}

}  // namespace tovren
