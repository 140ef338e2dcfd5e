#include "blocker/host/DesktopSessionFactory.h"

#include <gio/gio.h>
#include <wayland-client.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>

#include "blocker/host/NoDesktopSession.h"
#include "blocker/host/x11/X11Desktop.h"
#include "platform/GObjectPtr.h"
#include "support/Log.h"

namespace tovren {

namespace {

std::string factoryEnv(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

bool factoryXDisplayUsable() {
    if (factoryEnv("DISPLAY").empty()) return false;
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    const bool usable = !xcb_connection_has_error(connection);
    xcb_disconnect(connection);
    return usable;
}

bool factoryNameHasOwner(GDBusConnection* bus, const char* name) {
    if (!bus) return false;
    GVariantPtr reply(g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"),
        G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr));
    if (!reply) return false;
    gboolean owned = FALSE;
    g_variant_get(reply.get(), "(b)", &owned);
    return owned;
}

// The Wayland display lists the wlr foreign-toplevel manager among its
// globals (sway and other wlroots compositors do).
bool factoryOffersWlrToplevels() {
    if (factoryEnv("WAYLAND_DISPLAY").empty()) return false;
    wl_display* display = wl_display_connect(nullptr);
    if (!display) return false;
    bool offered = false;
    static const wl_registry_listener listener{
        [](void* data, wl_registry*, uint32_t, const char* interface, uint32_t) {
            if (std::strcmp(interface, "zwlr_foreign_toplevel_manager_v1") == 0)
                *static_cast<bool*>(data) = true;
        },
        [](void*, wl_registry*, uint32_t) {}};
    wl_registry* registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &listener, &offered);
    wl_display_roundtrip(display);
    wl_registry_destroy(registry);
    wl_display_disconnect(display);
    return offered;
}

}  // namespace

DesktopFacts gatherDesktopFacts() {
    DesktopFacts facts;
    facts.sessionType = factoryEnv("XDG_SESSION_TYPE");
    facts.currentDesktop = factoryEnv("XDG_CURRENT_DESKTOP");
    facts.xDisplayUsable = factoryXDisplayUsable();
    GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
    facts.gnomeExtensionAnswers = factoryNameHasOwner(bus.get(), "com.quelvarion.tovren.ShellWindows");
    facts.kwinScriptingAnswers = factoryNameHasOwner(bus.get(), "org.kde.KWin");
    facts.wlrForeignToplevel = factoryOffersWlrToplevels();
    return facts;
}

std::unique_ptr<DesktopSession> makeDesktopSessionFor(DesktopBackend backend) {
    // One case per back-end built here; the others see nothing.
    switch (backend) {
        case DesktopBackend::x11:
            return std::make_unique<X11Desktop>();
        case DesktopBackend::gnomeShell:
        case DesktopBackend::kwin:
        case DesktopBackend::wlroots:
        case DesktopBackend::none:
            break;
    }
    return std::make_unique<NoDesktopSession>();
}

std::unique_ptr<DesktopSession> makeDesktopSession() {
    const DesktopFacts facts = gatherDesktopFacts();
    const DesktopBackend backend = chooseDesktopBackend(facts);
    auto session = makeDesktopSessionFor(backend);
    logLine("blocker: desktop back-end " + session->name() + " (chosen " +
            std::string(desktopBackendName(backend)) + "; session type '" + facts.sessionType +
            "', desktop '" + facts.currentDesktop + "')" +
            (session->name() == "none"
                 ? ": other apps are neither seen nor hidden and sites are not covered here"
                 : ""));
    return session;
}

}  // namespace tovren
