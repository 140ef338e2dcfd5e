#pragma once
// Which desktop apps are the supported browsers whose tabs the host reads:
// the desktop-entry ids each browser installs under (without ".desktop").
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "blocker/core/SupportedBrowser.h"

namespace tovren::LinuxBrowsers {

// The browser whose tabs are read for this app id, compared without regard
// to letter case; none for every other app.
std::optional<SupportedBrowser> browserFor(std::string_view appID);

// The app ids a browser runs under on Linux; empty for browsers that have no
// Linux build.
const std::vector<std::string>& appIDs(SupportedBrowser browser);

}  // namespace tovren::LinuxBrowsers
