/*
 * Holds two fixed tables, one of supported browsers found by kind and one of the others in a set
 * order. Both are built at the first call and live until the program ends, so callers may keep the
 * references they get.
 */
#include "blocker/desktop/DesktopBrowsers.h"

#include <array>

namespace tovren {

const DesktopBrowser& DesktopBrowsers::of(SupportedBrowser browser) {
    // Position is the key: row n must describe the browser whose kind has the value n. That is why
    // browsers without a Linux build keep an empty row; dropping one would shift every row after
    // it.
    static const std::array<DesktopBrowser, 8> table{{
        // Safari, Arc and Dia have no Linux build.
        {},
        {{"google-chrome.desktop", "com.google.Chrome.desktop"},
         {"chrome", "google-chrome"},
         {"google chrome", "chrome"},
         true},
        {},
        {{"brave-browser.desktop", "com.brave.Browser.desktop"},
         {"brave", "brave-browser"},
         {"brave", "brave browser"},
         true},
        {{"microsoft-edge.desktop", "com.microsoft.Edge.desktop"},
         {"msedge", "microsoft-edge"},
         {"microsoft edge", "msedge"},
         true},
        {},
        // Debian's and Ubuntu's own builds, Mozilla's and the Flatpak; the
        // accessible name is the brand, with "ESR" for the long-term build.
        {{"firefox.desktop", "firefox-esr.desktop", "org.mozilla.firefox.desktop"},
         {"firefox", "firefox-esr", "firefox-bin"},
         {"firefox", "firefox esr", "mozilla firefox"},
         false},
        {{"chromium.desktop", "chromium-browser.desktop", "org.chromium.Chromium.desktop"},
         {"chromium", "chromium-browser"},
         {"chromium"},
         true},
    }};
    // The index is not range-checked, so a new kind needs its row above before it can be asked
    // for.
    return table[static_cast<std::size_t>(browser.kind())];
}

const std::vector<OtherBrowser>& DesktopBrowsers::others() {
    // Orion stays listed without ids, so a search by desktop entry has nothing to match for it.
    static const std::vector<OtherBrowser> list = {
        {"Opera", {"opera.desktop", "com.opera.Opera.desktop"}},
        {"Vivaldi", {"vivaldi-stable.desktop", "com.vivaldi.Vivaldi.desktop"}},
        {"Orion", {}},
        {"Zen", {"zen.desktop", "app.zen_browser.zen.desktop"}},
    };
    return list;
}

}  // namespace tovren
