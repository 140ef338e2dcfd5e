/*
 * Drives a virtual keyboard through blocking D-Bus calls that all pass through one helper. Opening
 * creates a session, keeps its object path and starts it; key events and the final stop are then
 * sent to that path. A failed call comes back as a null reply, with its reason in the caller's
 * string.
 */
#include "MutterRemoteKeyboard.h"

#include <gio/gio.h>

#include "platform/GObjectPtr.h"

namespace tovren::gnometest {

namespace {

constexpr const char* mutterRemoteName = "org.gnome.Mutter.RemoteDesktop";
constexpr const char* mutterSessionInterface = "org.gnome.Mutter.RemoteDesktop.Session";

// One call on the session bus; nullptr with the reason when it failed.
GVariantPtr mutterRemoteCall(const char* path, const char* interface, const char* method,
                             GVariant* parameters, std::string& why) {
    GError* error = nullptr;
    GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
    GVariantPtr reply;
    if (bus) {
        // The call takes over the floating parameters and blocks for at most 5000 ms.
        reply.reset(g_dbus_connection_call_sync(bus.get(), mutterRemoteName, path, interface,
                                                method, parameters, nullptr, G_DBUS_CALL_FLAGS_NONE,
                                                5000, nullptr, &error));
    } else if (parameters) {
        // With no bus nothing consumes the floating parameters, so they are sunk and released
        // here.
        g_variant_unref(g_variant_ref_sink(parameters));
    }
    if (error) {
        why = std::string(method) + ": " + error->message;
        g_error_free(error);
    }
    return reply;
}

}  // namespace

std::unique_ptr<MutterRemoteKeyboard> MutterRemoteKeyboard::open(std::string& why) {
    auto created = mutterRemoteCall("/org/gnome/Mutter/RemoteDesktop", mutterRemoteName,
                                    "CreateSession", nullptr, why);
    if (!created) return nullptr;
    // Borrowed from the reply, so `created` must stay alive until Start has used it.
    const char* path = nullptr;
    g_variant_get(created.get(), "(&o)", &path);
    // Owned before Start, so a refused start still sends Stop through the destructor.
    std::unique_ptr<MutterRemoteKeyboard> keyboard(new MutterRemoteKeyboard(path));
    if (!mutterRemoteCall(path, mutterSessionInterface, "Start", nullptr, why)) return nullptr;
    return keyboard;
}

MutterRemoteKeyboard::MutterRemoteKeyboard(std::string session) : session_(std::move(session)) {}

MutterRemoteKeyboard::~MutterRemoteKeyboard() {
    // Kept apart so that a failing Stop cannot overwrite the reason open() reports.
    std::string ignored;
    mutterRemoteCall(session_.c_str(), mutterSessionInterface, "Stop", nullptr, ignored);
}

bool MutterRemoteKeyboard::tap(unsigned keysym, std::string& why) { return chord({keysym}, why); }

bool MutterRemoteKeyboard::chord(const std::vector<unsigned>& keysyms, std::string& why) {
    const auto key = [&](unsigned keysym, bool pressed) {
        // A success carries a non-null reply even when it holds no values.
        return mutterRemoteCall(session_.c_str(), mutterSessionInterface, "NotifyKeyboardKeysym",
                                g_variant_new("(ub)", keysym, gboolean(pressed)), why) != nullptr;
    };
    for (unsigned keysym : keysyms)
        if (!key(keysym, true)) return false;
    for (auto keysym = keysyms.rbegin(); keysym != keysyms.rend(); ++keysym)
        if (!key(*keysym, false)) return false;
    return true;
}

}  // namespace tovren::gnometest
