/*
 * Probes the session and builds the desktop back-end that fits it. The facts come from environment
 * variables, a trial X connection, the session bus and the back-ends' own checks;
 * chooseDesktopBackend turns them into a kind, and the kind into a session object. The caller gets
 * a session in each case, since a kind without a back-end yields NoDesktopSession.
 */
#include "blocker/host/DesktopSessionFactory.h"

#include <gio/gio.h>
#include <xcb/xcb.h>

#include <cstdlib>

#include "blocker/host/NoDesktopSession.h"
#include "blocker/host/gnome/GnomeShellDesktop.h"
#include "blocker/host/gnome/GnomeShellExtension.h"
#include "blocker/host/kwin/KwinDesktop.h"
#include "blocker/host/wlroots/SwayDesktop.h"
#include "blocker/host/wlroots/WlrootsDesktop.h"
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
    // DISPLAY may name a server that is gone or refuses us, so a connection is really tried.
    // xcb_connect returns an object even on failure, which is why the error is asked for
    // separately and the disconnect is done either way.
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    const bool usable = !xcb_connection_has_error(connection);
    xcb_disconnect(connection);
    return usable;
}

bool factoryNameHasOwner(GDBusConnection* bus, const char* name) {
    if (!bus) return false;
    // Asks the bus itself who owns the name, so the service behind it is neither called nor
    // started. The call blocks the caller for at most 2000 ms.
    GVariantPtr reply(g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"),
        G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr));
    // An error or a timeout counts as "no owner", as a missing bus does.
    if (!reply) return false;
    gboolean owned = FALSE;
    g_variant_get(reply.get(), "(b)", &owned);
    return owned;
}

}  // namespace

DesktopFacts gatherDesktopFacts() {
    DesktopFacts facts;
    facts.sessionType = factoryEnv("XDG_SESSION_TYPE");
    facts.currentDesktop = factoryEnv("XDG_CURRENT_DESKTOP");
    facts.xDisplayUsable = factoryXDisplayUsable();
    // One connection serves both bus checks below; it may be null when there is no session bus.
    GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
    facts.gnomeExtensionAnswers = factoryNameHasOwner(bus.get(), GnomeShellExtension::busName);
    facts.kwinScriptingAnswers = KwinDesktop::answersOn(bus.get());
    facts.swayIpcAnswers = SwayDesktop::answersOn();
    // The compositor is asked for the protocol only when WAYLAND_DISPLAY is set; otherwise the
    // fact is false without a connection attempt.
    facts.wlrForeignToplevel =
        !factoryEnv("WAYLAND_DISPLAY").empty() && WlrootsDesktop::offeredOn();
    return facts;
}

std::unique_ptr<DesktopSession> makeDesktopSessionFor(DesktopBackend backend) {
    switch (backend) {
        case DesktopBackend::x11:
            return std::make_unique<X11Desktop>();
        case DesktopBackend::gnomeShell:
            // The shipped source may be none when this copy carries no extension; the session is
            // made all the same.
            return std::make_unique<GnomeShellDesktop>(
                GnomeShellDesktop::Options{GnomeShellExtension::shippedSource(), std::nullopt});
        case DesktopBackend::kwin:
            return std::make_unique<KwinDesktop>();
        case DesktopBackend::sway:
            return std::make_unique<SwayDesktop>();
        case DesktopBackend::wlroots:
            return std::make_unique<WlrootsDesktop>();
        case DesktopBackend::none:
            break;
    }
    return std::make_unique<NoDesktopSession>();
}

std::unique_ptr<DesktopSession> makeDesktopSession() {
    const DesktopFacts facts = gatherDesktopFacts();
    const DesktopBackend backend = chooseDesktopBackend(facts);
    auto session = makeDesktopSessionFor(backend);
    // Logs both the session's own name and the kind chosen, with the two facts from the
    // environment. The closing warning hangs on the session's name, not on the kind, so it also
    // appears if another kind ends up with a session named "none".
    logLine("blocker: desktop back-end " + session->name() + " (chosen " +
            std::string(desktopBackendName(backend)) + "; session type '" + facts.sessionType +
            "', desktop '" + facts.currentDesktop + "')" +
            (session->name() == "none"
                 ? ": other apps are neither seen nor hidden and sites are not covered here"
                 : ""));
    return session;
}

}  // namespace tovren
