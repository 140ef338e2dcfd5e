/*
 * Maps supported browsers to their Linux application IDs and back. The reverse lookup walks the
 * same lists, so an ID added to one of them works in both directions.
 */
#include "app/blocker-host/LinuxBrowsers.h"

#include "support/Ascii.h"

namespace tovren::LinuxBrowsers {

namespace {

// Chromium is read as Chrome: the same engine, the same address bar.
const std::vector<std::string_view> chromeIDs{"google-chrome",        "com.google.Chrome",
                                              "google-chrome-stable", "chromium",
                                              "chromium-browser",     "org.chromium.Chromium"};
const std::vector<std::string_view> braveIDs{"brave-browser", "com.brave.Browser"};
const std::vector<std::string_view> edgeIDs{"microsoft-edge", "com.microsoft.Edge"};
// A named empty list, so that appIDs can return a reference that stays valid for kinds without
// IDs.
const std::vector<std::string_view> noIDs;

bool sameIgnoringCase(std::string_view a, std::string_view b) {
    // Also keeps b[i] within range below.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii::toLower(a[i]) != ascii::toLower(b[i])) return false;
    }
    return true;
}

}  // namespace

const std::vector<std::string_view>& appIDs(SupportedBrowser browser) {
    switch (browser.kind()) {
        case SupportedBrowser::chrome:
            return chromeIDs;
        case SupportedBrowser::brave:
            return braveIDs;
        case SupportedBrowser::edge:
            return edgeIDs;
        default:
            return noIDs;
    }
}

// Compares whole IDs, ignoring ASCII case: "Chromium" gives chrome, while "google-chrome-beta"
// gives nullopt. No ID stands in two lists, so the order of browsers does not matter.
std::optional<SupportedBrowser> browserFor(std::string_view appID) {
    for (auto browser : SupportedBrowser::allCases()) {
        for (auto id : appIDs(browser)) {
            if (sameIgnoringCase(id, appID)) return browser;
        }
    }
    return std::nullopt;
}

}  // namespace tovren::LinuxBrowsers
