#pragma once
// The browsers as this desktop knows them: for each supported browser the
// desktop-entry ids it installs under, the names its processes run as, the
// name it gives itself on the accessibility bus and whether it belongs to
// the Chromium family (which exposes its address bar only when started with
// --force-renderer-accessibility); and the other browsers, whose tabs
// cannot be checked.
#include <optional>
#include <string>
#include <vector>

#include "blocker/core/SupportedBrowser.h"

namespace tovren {

struct DesktopBrowser {
    std::vector<std::string> desktopIDs;  // "google-chrome.desktop"
    std::vector<std::string> processNames;
    std::vector<std::string> accessibleNames;  // lower case, as the bus reports them
    bool chromiumFamily = false;
};

struct OtherBrowser {
    std::string name;
    std::vector<std::string> desktopIDs;
};

struct DesktopBrowsers {
    // Empty ids for a browser that has no Linux build.
    static const DesktopBrowser& of(SupportedBrowser browser);
    // Opera, Vivaldi, Orion, Zen, in that order.
    static const std::vector<OtherBrowser>& others();
    // The flag Chromium-family browsers need to expose their address bar.
    static constexpr const char* accessibilityFlag = "--force-renderer-accessibility";
};

}  // namespace tovren
