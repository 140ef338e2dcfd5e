#include "shell/LinkForwarding.h"

#include <gio/gio.h>

#include "platform/GObjectPtr.h"
#include "support/LocalPorts.h"
#include "support/Url.h"

namespace tovren::LinkForwarding {

namespace {

// How long a copy that owns the name may take to answer. A copy still
// starting (or on a busy machine) answers late, not never; giving up sooner
// started a second, hidden copy and left the link waiting in it.
constexpr int kAnswerLimitMs = 25000;

}  // namespace

std::vector<std::string> openedLinks(const std::vector<std::string>& arguments) {
    std::vector<std::string> links;
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        const auto parts = splitUrl(arguments[i]);
        if (parts && parts->scheme == "tovren") links.push_back(arguments[i]);
    }
    return links;
}

std::string applicationId(std::string_view bundleIdentifier, unsigned short port) {
    std::string id(bundleIdentifier);
    if (port != installedServerPort) id += ".port" + std::to_string(port);
    return id;
}

std::string objectPath(std::string_view applicationId) {
    std::string path = "/";
    for (const char c : applicationId) {
        if (c == '.') {
            path += '/';
        } else if (c == '-') {
            path += '_';
        } else {
            path += c;
        }
    }
    return path;
}

bool forward(const std::string& applicationId, const std::vector<std::string>& links) {
    if (links.empty() || !g_application_id_is_valid(applicationId.c_str())) return false;
    const GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
    if (!bus) return false;
    GVariantBuilder uris;
    g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
    for (const auto& link : links) g_variant_builder_add(&uris, "s", link.c_str());
    GVariantBuilder platformData;
    g_variant_builder_init(&platformData, G_VARIANT_TYPE("a{sv}"));
    // Nothing is started for the name: only a running copy may take links.
    const GVariantPtr reply(g_dbus_connection_call_sync(
        bus.get(), applicationId.c_str(), objectPath(applicationId).c_str(), "org.gtk.Application",
        "Open", g_variant_new("(assa{sv})", &uris, "", &platformData), nullptr,
        G_DBUS_CALL_FLAGS_NO_AUTO_START, kAnswerLimitMs, nullptr, nullptr));
    return reply != nullptr;
}

bool activate(const std::string& applicationId) {
    if (!g_application_id_is_valid(applicationId.c_str())) return false;
    const GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
    if (!bus) return false;
    GVariantBuilder platformData;
    g_variant_builder_init(&platformData, G_VARIANT_TYPE("a{sv}"));
    const GVariantPtr reply(g_dbus_connection_call_sync(
        bus.get(), applicationId.c_str(), objectPath(applicationId).c_str(), "org.gtk.Application",
        "Activate", g_variant_new("(a{sv})", &platformData), nullptr,
        G_DBUS_CALL_FLAGS_NO_AUTO_START, kAnswerLimitMs, nullptr, nullptr));
    return reply != nullptr;
}

}  // namespace tovren::LinkForwarding
