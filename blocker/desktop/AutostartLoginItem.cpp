/*
 * Adapts the optional login item to the login-item service: status, registering and unregistering
 * go to the item, and a missing item means notFound or an exception. Opening the settings tries
 * known desktop tools in turn and falls back to the folder of the entry file.
 */
#include "blocker/desktop/AutostartLoginItem.h"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include <stdexcept>

#include "platform/GObjectPtr.h"

namespace tovren {

AutostartLoginItem::AutostartLoginItem(std::optional<LoginItem> item,
                                       std::filesystem::path executable)
    : item_(std::move(item)), executable_(std::move(executable)) {}

LoginItemStatus AutostartLoginItem::status() const {
    if (!item_) return LoginItemStatus::notFound;
    // Every item status other than enabled is reported as notRegistered.
    return item_->status() == LoginItem::Status::enabled ? LoginItemStatus::enabled
                                                         : LoginItemStatus::notRegistered;
}

void AutostartLoginItem::registerItem() {
    if (!item_) throw std::runtime_error("no home folder");
    item_->registerExecutable(executable_);
}

void AutostartLoginItem::unregisterItem() {
    if (!item_) throw std::runtime_error("no home folder");
    item_->unregister();
}

void AutostartLoginItem::openSystemSettingsLoginItems() {
    for (const char* id : {"gnome-session-properties.desktop", "org.gnome.tweaks.desktop",
                           "xfce4-session-settings.desktop"}) {
        const GObjectPtr<GDesktopAppInfo> tool(g_desktop_app_info_new(id));
        // A tool that is installed but fails to launch does not end the search; the next one is
        // tried.
        if (tool && g_app_info_launch(G_APP_INFO(tool.get()), nullptr, nullptr, nullptr)) return;
    }
    if (!item_) return;
    const auto folder = item_->entryFile().parent_path();
    std::error_code error;
    // The folder may not exist before the first registration. A failure here is ignored and
    // opening it is still attempted.
    std::filesystem::create_directories(folder, error);
    const GCharPtr uri(g_filename_to_uri(folder.c_str(), nullptr, nullptr));
    if (uri) g_app_info_launch_default_for_uri(uri.get(), nullptr, nullptr);
}

}  // namespace tovren
