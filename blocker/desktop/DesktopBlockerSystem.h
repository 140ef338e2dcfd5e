#pragma once
// The blocker's desktop services: a supported browser is installed when its
// desktop entry exists; its access word says whether its address bar can be
// read over the accessibility bus ("granted"; "denied" while the browser
// shows nothing there, or while accessibility is off once the person asked;
// "not-asked" before that; "error" when the bus cannot be asked); asking switches the
// desktop's accessibility on, prepares a Chromium-family browser to expose
// its address bar, starts the browser if needed and asks again for at most
// 5 seconds, and as long for it to show itself on the accessibility bus. A
// browser that stays away ("denied": a Chromium-family browser started
// without its flag or before accessibility was on, a Firefox that looks for
// the setting only when it starts) must be restarted once. The last word per
// browser is remembered in the settings file; a browser granted before whose
// desktop finds accessibility off (a session where nothing kept the switch)
// has it switched on again when the browsers are listed.
// Installed applications come from the app scanner, opening at login from
// the login item.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "blocker/desktop/BlockerSystem.h"
#include "blocker/desktop/BrowserAccess.h"

namespace tovren {

class KeyValueSettings;
class LoginItemService;
class SerialQueue;

class DesktopBlockerSystem final : public BlockerSystem {
public:
    struct Desktop {
        // Whether a desktop entry with this id ("firefox.desktop") exists.
        std::function<bool(const std::string& desktopID)> installed;
        std::shared_ptr<BrowserAccess> access;
        // Starts the entry's program without bringing it forward; false
        // when it could not be started.
        std::function<bool(const std::string& desktopID)> launch;
        // Makes the person's launcher start the browser so that it exposes
        // its address bar (only ever for the browser asked about).
        std::function<void(const DesktopBrowser& browser, const std::string& desktopID)> prepare;
        // Whether the browser runs now.
        std::function<bool(const DesktopBrowser& browser)> running;
        // The installed applications.
        std::function<void(std::function<void(std::vector<ScannedApp>)>)> scanApps;
        // Waits between the checks of a request.
        std::function<void(std::chrono::milliseconds)> sleep;
        // The piece of Tovren inside the desktop, where blocking needs one
        // (the blocker host tells it); none: the desktop needs none.
        std::function<std::optional<DesktopHelperReport>()> helper;
    };

    // The desktop itself: GIO's desktop entries, the session's
    // accessibility bus, the app scanner.
    static Desktop systemDesktop();

    DesktopBlockerSystem(Desktop desktop, std::shared_ptr<KeyValueSettings> settings,
                         std::shared_ptr<LoginItemService> loginItem);
    ~DesktopBlockerSystem() override;

    void browsers(std::function<void(std::vector<BrowserPermission>)> completion) override;
    std::vector<std::string> otherBrowsers() override;
    void requestPermission(SupportedBrowser browser,
                           std::function<void(std::string)> completion) override;
    void scanApps(std::function<void(std::vector<ScannedApp>)> completion) override;
    std::string openAtLoginStatus() override;
    std::string setOpenAtLogin(bool on) override;
    void openLoginItems() override;
    std::optional<DesktopHelperReport> desktopHelper() override;

    // The access word now; with `ask`, a browser that is not running yet is
    // waited for (5 seconds in steps of 0.2).
    std::string permission(SupportedBrowser browser, bool ask);
    // The browser's first installed desktop entry id, or empty.
    std::string installedID(SupportedBrowser browser) const;

    static constexpr std::chrono::milliseconds launchLimit{5000};
    static constexpr std::chrono::milliseconds step{200};
    static constexpr int steps = static_cast<int>(launchLimit / step);

private:
    Desktop desktop_;
    std::shared_ptr<KeyValueSettings> settings_;
    std::shared_ptr<LoginItemService> loginItem_;
    std::unique_ptr<SerialQueue> queue_;
};

}  // namespace tovren
