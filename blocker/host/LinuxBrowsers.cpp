/*
 * Matches app ids to the supported browsers through one table of desktop-entry ids, built from
 * DesktopBrowsers on first use and kept for the life of the program. browserFor walks the browsers
 * in allCases order, so an id listed under two of them goes to the earlier one.
 */
#include "blocker/host/LinuxBrowsers.h"

#include <string>

#include "blocker/desktop/DesktopBrowsers.h"
#include "support/Ascii.h"

namespace tovren::LinuxBrowsers {

namespace {

bool sameIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii::toLower(a[i]) != ascii::toLower(b[i])) return false;
    }
    return true;
}

std::vector<std::string> idsOf(SupportedBrowser browser) {
    std::vector<std::string> ids;
    for (const auto& entry : DesktopBrowsers::of(browser).desktopIDs) {
        std::string_view id = entry;
        // Eight is the length of ".desktop": "firefox.desktop" becomes "firefox".
        if (id.ends_with(".desktop")) id.remove_suffix(8);
        ids.emplace_back(id);
    }
    return ids;
}

}  // namespace

const std::vector<std::string>& appIDs(SupportedBrowser browser) {
    static const auto table = [] {
        std::vector<std::vector<std::string>> all;
        for (auto b : SupportedBrowser::allCases()) all.push_back(idsOf(b));
        return all;
    }();
    // The kind's number is the index, so allCases must list the browsers in the order of those
    // numbers, starting at 0.
    return table[static_cast<std::size_t>(browser.kind())];
}

std::optional<SupportedBrowser> browserFor(std::string_view appID) {
    for (auto browser : SupportedBrowser::allCases()) {
        for (const auto& id : appIDs(browser)) {
            if (sameIgnoringCase(id, appID)) return browser;
        }
    }
    return std::nullopt;
}

}  // namespace tovren::LinuxBrowsers
