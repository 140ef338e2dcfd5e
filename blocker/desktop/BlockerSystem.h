#pragma once
// What the blocker's page bridge asks of the desktop: the supported browsers
// and whether their tabs can be read, the other browsers, asking for that
// access, the installed applications, opening at login, and the piece of
// Tovren inside the desktop that blocking needs there.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "blocker/core/SupportedBrowser.h"
#include "blocker/desktop/ScannedApp.h"

namespace tovren {

struct BrowserPermission {
    SupportedBrowser browser;
    bool installed = false;
    // "granted", "denied", "not-asked" or "error".
    std::string permission;

    friend bool operator==(const BrowserPermission&, const BrowserPermission&) = default;
};

// The piece of Tovren that runs inside the desktop (GNOME Shell's
// extension) as the page shows it: whether it runs and, when not, why and
// what the person can do.
struct DesktopHelperReport {
    // The desktop's back-end ("gnome-shell").
    std::string desktop;
    // "running", "starting", "not-installed", "needs-log-out",
    // "out-of-date", "disabled", "failed" or "unreachable".
    std::string state;
    // The desktop's own words, when it gave any.
    std::string detail;
    // The reason and what mends it, for the person; empty while it runs.
    std::string advice;

    friend bool operator==(const DesktopHelperReport&, const DesktopHelperReport&) = default;
};

class BlockerSystem {
public:
    virtual ~BlockerSystem() = default;

    // Supported browsers, at most one entry each, in SupportedBrowser order.
    // The completion runs once, on any thread.
    virtual void browsers(std::function<void(std::vector<BrowserPermission>)> completion) = 0;
    // Display names of installed browsers whose tabs cannot be checked.
    virtual std::vector<std::string> otherBrowsers() = 0;
    // Asks for access to the browser; the completion runs once, on any
    // thread, with the permission word after asking.
    virtual void requestPermission(SupportedBrowser browser,
                                   std::function<void(std::string)> completion) = 0;
    // The installed applications; the completion runs once, on any thread.
    virtual void scanApps(std::function<void(std::vector<ScannedApp>)> completion) = 0;
    // "on", "off", "needs-approval" or "unavailable".
    virtual std::string openAtLoginStatus() = 0;
    // Switches opening at login and answers the resulting word.
    virtual std::string setOpenAtLogin(bool on) = 0;
    // Shows where the person manages the programs started at login.
    virtual void openLoginItems() = 0;
    // The desktop's helper; none where blocking needs none.
    virtual std::optional<DesktopHelperReport> desktopHelper() { return std::nullopt; }
};

}  // namespace tovren
