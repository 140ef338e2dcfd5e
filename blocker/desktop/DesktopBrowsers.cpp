#include "blocker/desktop/DesktopBrowsers.h"

#include <array>

namespace tovren {

const DesktopBrowser& DesktopBrowsers::of(SupportedBrowser browser) {
    static const std::array<DesktopBrowser, 6> table{{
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
    }};
    return table[static_cast<std::size_t>(browser.kind())];
}

const std::vector<OtherBrowser>& DesktopBrowsers::others() {
    static const std::vector<OtherBrowser> list = {
        {"Firefox", {"firefox.desktop", "firefox-esr.desktop", "org.mozilla.firefox.desktop"}},
        {"Opera", {"opera.desktop", "com.opera.Opera.desktop"}},
        {"Vivaldi", {"vivaldi-stable.desktop", "com.vivaldi.Vivaldi.desktop"}},
        {"Orion", {}},
        {"Zen", {"zen.desktop", "app.zen_browser.zen.desktop"}},
    };
    return list;
}

}  // namespace tovren
