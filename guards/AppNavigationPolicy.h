#pragma once
// What the application's web view may load in place, what it hands to the
// system to open elsewhere, what it may download, when a failed load shows the
// waiting page, the application-origin test, and the page-secret user script.
// Pure functions of the URLs (as text) and values passed in.
#include <optional>
#include <string>
#include <string_view>

#include "guards/PageMessage.h"

namespace tovren {

class AppNavigationPolicy {
public:
    struct Decision {
        enum class Kind { openExternally, allow, cancel };
        Kind kind = Kind::cancel;
        std::string url;  // the URL to open, for openExternally only

        static Decision openExternally(std::string url) {
            return {Kind::openExternally, std::move(url)};
        }
        static Decision allow() { return {Kind::allow, {}}; }
        static Decision cancel() { return {Kind::cancel, {}}; }
        bool operator==(const Decision&) const = default;
    };

    // Schemes of desktop applications the page may open.
    static bool isAppScheme(std::string_view lowerScheme);
    // The one settings pane the page may open, compared as the whole text.
    static constexpr std::string_view calendarsSettingsPane =
        "x-apple.systempreferences:com.apple.preference.security?Privacy_Calendars";

    // "scheme://host:port" of an http or https URL, lower-cased, the port
    // always written (80 or 443 when the URL names none).
    static std::optional<std::string> origin(std::string_view url);
    // The origin as a page's window.location.origin spells it: the port only
    // when written and not the scheme's default.
    static std::optional<std::string> locationOrigin(std::string_view url);
    static bool isAppOrigin(const std::optional<std::string>& url, std::string_view appURL);

    // A navigation action; topLevel: whether its target is the main frame.
    static Decision decide(const std::optional<std::string>& url, std::string_view appURL,
                           bool topLevel);
    // A navigation response or a server redirect, by the same rules.
    static Decision decideResponse(const std::optional<std::string>& url, std::string_view appURL,
                                   bool isMainFrame);
    // A request for a new window: never allowed in place.
    static Decision decideNewWindow(const std::optional<std::string>& url, std::string_view appURL);
    // Only the application's own files and blob URLs its own page made.
    static bool mayDownload(const std::optional<std::string>& url, std::string_view appURL);
    // A failed provisional load shows the waiting page unless the load was
    // cancelled (WebKitNetworkError 302) or interrupted by a policy decision
    // (WebKitPolicyError 102).
    static bool showsOfflinePage(std::string_view errorDomain, int code);
    // Sets window.__TOVREN_PAGE_SECRET__ and window.__tovrenPage in a page of
    // the application's origin only; none for an empty secret or an
    // application URL without an http(s) origin.
    static std::optional<std::string> pageSecretScript(std::string_view secret,
                                                       std::string_view appURL);
    // The text as a JSON string literal (quotes included), "/" written as
    // "\/"; none for text that is not valid UTF-8.
    static std::optional<std::string> jsString(std::string_view text);
};

// Whether the frame that sent a message or asked for a panel is the main
// frame of the application's origin; default ports compare equal whether
// written or not.
bool isAppMainFrame(const PageFrame& frame, std::string_view appURL);

}  // namespace tovren
