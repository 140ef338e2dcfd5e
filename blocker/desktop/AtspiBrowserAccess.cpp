/*
 * Asks the desktop's accessibility service over D-Bus whether a browser exposes its contents, and
 * can switch that service on. A check starts on the session bus, where it reads the enabled flag,
 * then looks through /proc for the browser's process, fetches the address of the separate
 * accessibility bus and walks the applications registered there. The first step that fails decides
 * the status, so their order matters. Calls block the calling thread, and connections and replies
 * are released when the method that opened them returns.
 */
#include "blocker/desktop/BrowserAccess.h"

#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "platform/GObjectPtr.h"
#include "support/AtomicFile.h"

namespace tovren {
namespace {

// Applies to one call, not to a whole check: a check makes several calls in a row and can block
// for longer than this.
constexpr int kCallLimitMs = 2000;

// One D-Bus call; nullptr on any failure.
GVariantPtr call(GDBusConnection* bus, const char* name, const char* path, const char* interface,
                 const char* method, GVariant* parameters, const char* replyType) {
    // GLib treats a reply of another type than replyType as a failure, so callers that pass a type
    // can unpack the reply with the matching format string.
    GVariant* reply =
        g_dbus_connection_call_sync(bus, name, path, interface, method, parameters,
                                    replyType ? G_VARIANT_TYPE(replyType) : nullptr,
                                    G_DBUS_CALL_FLAGS_NONE, kCallLimitMs, nullptr, nullptr);
    return GVariantPtr(reply);
}

// The reply type only proves that some variant came back. The value inside can be of any type, so
// callers test it before reading it.
GVariantPtr property(GDBusConnection* bus, const char* name, const char* path,
                     const char* interface, const char* key) {
    GVariantPtr reply = call(bus, name, path, "org.freedesktop.DBus.Properties", "Get",
                             g_variant_new("(ss)", interface, key), "(v)");
    if (!reply) return nullptr;
    GVariant* value = nullptr;
    // Unpacking "v" yields a new reference, which the returned pointer takes over; the value
    // therefore outlives the reply.
    g_variant_get(reply.get(), "(v)", &value);
    return GVariantPtr(value);
}

std::string lowered(const char* text) {
    const GCharPtr down(g_utf8_strdown(text ? text : "", -1));
    return down.get();
}

GObjectPtr<GDBusConnection> connect(const char* address) {
    return GObjectPtr<GDBusConnection>(g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr));
}

// A connection of its own to the session bus: checks run on a worker
// thread, and a bus that goes away must not end the process (as losing the
// shared session connection would).
GObjectPtr<GDBusConnection> sessionBus() {
    const GCharPtr address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
    if (!address) return nullptr;
    return connect(address.get());
}

}  // namespace

// Only processes of the current user count. Both names are compared because the kernel cuts comm
// to 15 characters, so a longer process name can match only through the exe link.
bool AtspiBrowserAccess::running(const std::vector<std::string>& processNames) {
    std::error_code error;
    const uid_t me = getuid();
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string pid = entry.path().filename().string();
        if (pid.empty() || !std::all_of(pid.begin(), pid.end(), ::isdigit)) continue;
        struct stat info {};
        // A process can end between the listing and this call; it is then passed over.
        if (stat(entry.path().c_str(), &info) != 0 || info.st_uid != me) continue;
        // Read through a close-on-exec descriptor, unlike a file stream's.
        std::string comm = readWholeFile(entry.path() / "comm").bytes;
        if (const auto end = comm.find('\n'); end != std::string::npos) comm.resize(end);
        const auto exe = std::filesystem::read_symlink(entry.path() / "exe", error);
        const std::string exeName = error ? std::string() : exe.filename().string();
        for (const auto& name : processNames) {
            if (comm == name || exeName == name) return true;
        }
    }
    return false;
}

BrowserAccess::Status AtspiBrowserAccess::check(const DesktopBrowser& browser) {
    const auto session = sessionBus();
    if (!session) return Status::error;
    const GVariantPtr enabled =
        property(session.get(), "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Status", "IsEnabled");
    if (!enabled || !g_variant_is_of_type(enabled.get(), G_VARIANT_TYPE_BOOLEAN))
        return Status::error;
    // Answered before the process search, so a switched-off service is reported even when the
    // browser is not running.
    if (!g_variant_get_boolean(enabled.get())) return Status::accessibilityOff;
    if (!running(browser.processNames)) return Status::notRunning;

    const GVariantPtr address = call(session.get(), "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus",
                                     "GetAddress", nullptr, "(s)");
    if (!address) return Status::error;
    const char* text = nullptr;
    // "&s" borrows the string from the reply, which has to stay alive until the connection is
    // made.
    g_variant_get(address.get(), "(&s)", &text);
    const GObjectPtr<GDBusConnection> bus = connect(text);
    if (!bus) return Status::error;
    const GVariantPtr children =
        call(bus.get(), "org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root",
             "org.a11y.atspi.Accessible", "GetChildren", nullptr, "(a(so))");
    if (!children) return Status::error;
    GVariantIter* iter = nullptr;
    g_variant_get(children.get(), "(a(so))", &iter);
    const char* name = nullptr;
    const char* path = nullptr;
    Status status = Status::notExposed;
    // Name and path are borrowed from the children reply, so leaving the loop early leaks nothing.
    // One matching application with children is enough; further matches are not asked.
    while (status != Status::granted && g_variant_iter_next(iter, "(&s&o)", &name, &path)) {
        const GVariantPtr appName =
            property(bus.get(), name, path, "org.a11y.atspi.Accessible", "Name");
        // An application that does not answer, or answers with another type, is skipped without
        // failing the check.
        if (!appName || !g_variant_is_of_type(appName.get(), G_VARIANT_TYPE_STRING)) continue;
        const std::string label = lowered(g_variant_get_string(appName.get(), nullptr));
        // The label is lowercased first, so an entry of accessibleNames matches only if it is
        // written in lower case.
        if (std::find(browser.accessibleNames.begin(), browser.accessibleNames.end(), label) ==
            browser.accessibleNames.end())
            continue;
        const GVariantPtr count =
            property(bus.get(), name, path, "org.a11y.atspi.Accessible", "ChildCount");
        // A browser can be registered yet show no children; with a count of 0 the status stays
        // notExposed.
        if (count && g_variant_is_of_type(count.get(), G_VARIANT_TYPE_INT32) &&
            g_variant_get_int32(count.get()) > 0)
            status = Status::granted;
    }
    g_variant_iter_free(iter);
    return status;
}

// Works in two ways, each tried whether or not the other succeeds: the desktop setting, which is
// stored, and the flag on the running accessibility service. No result is reported; a later check
// shows the effect.
void AtspiBrowserAccess::enable() {
    if (GSettingsSchemaSource* source = g_settings_schema_source_get_default()) {
        // GSettings aborts the process on a missing schema or key, so both are looked up before
        // the settings object is used.
        if (GSettingsSchema* schema =
                g_settings_schema_source_lookup(source, "org.gnome.desktop.interface", TRUE)) {
            if (g_settings_schema_has_key(schema, "toolkit-accessibility")) {
                const GObjectPtr<GSettings> settings(g_settings_new("org.gnome.desktop.interface"));
                g_settings_set_boolean(settings.get(), "toolkit-accessibility", TRUE);
                // Writes are queued, so this waits until they have reached the settings back-end.
                g_settings_sync();
            }
            g_settings_schema_unref(schema);
        }
    }
    if (const auto session = sessionBus()) {
        call(session.get(), "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties",
             "Set",
             g_variant_new("(ssv)", "org.a11y.Status", "IsEnabled", g_variant_new_boolean(TRUE)),
             nullptr);
    }
}

}  // namespace tovren
