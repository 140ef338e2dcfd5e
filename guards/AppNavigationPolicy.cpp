/*
 * Sorts URLs into load here, open elsewhere or drop, by comparing normalised origins with the
 * application's own. The decide functions settle the application's origin and the about pages
 * first, and pass what remains to one shared rule for outside URLs. Downloads and the main-frame
 * test rest on the same origin comparison. The page-secret script uses the browser's spelling of
 * the origin instead, because its comparison runs inside the page.
 */
#include "guards/AppNavigationPolicy.h"

#include <nlohmann/json.hpp>

#include "support/Json.h"
#include "support/Url.h"

namespace tovren {
namespace {

using Decision = AppNavigationPolicy::Decision;

// Callers have already limited the scheme to http or https, so anything but https is http here.
unsigned short defaultPort(std::string_view scheme) { return scheme == "https" ? 443 : 80; }

// The gate for both origin forms: a URL of another scheme or without a host has no origin, and so
// can never equal the application's.
std::optional<UrlParts> httpParts(std::string_view url) {
    auto parts = splitUrl(url);
    if (!parts || (parts->scheme != "http" && parts->scheme != "https") || parts->host.empty()) {
        return std::nullopt;
    }
    return parts;
}

// Matches the whole text, so "about:blank#x" is not included and a main-frame navigation to it is
// cancelled.
bool isAboutPage(std::string_view url) { return url == "about:blank" || url == "about:srcdoc"; }

// Rules 5 to 9 of a main-frame navigation and rules 4 to 8 of a new window:
// what leaves the application opens elsewhere, everything else is dropped.
Decision outsideDecision(const std::string& url) {
    const auto parts = splitUrl(url);
    if (!parts) return Decision::cancel();
    // Callers must deal with the application's own origin before this point, because here any http
    // or https URL is sent outside.
    if (parts->scheme == "http" || parts->scheme == "https") return Decision::openExternally(url);
    if (AppNavigationPolicy::isAppScheme(parts->scheme)) return Decision::openExternally(url);
    if (url == AppNavigationPolicy::calendarsSettingsPane) return Decision::openExternally(url);
    return Decision::cancel();
}

}  // namespace

bool AppNavigationPolicy::isAppScheme(std::string_view lowerScheme) {
    return lowerScheme == "claude" || lowerScheme == "codex";
}

std::optional<std::string> AppNavigationPolicy::origin(std::string_view url) {
    const auto parts = httpParts(url);
    if (!parts) return std::nullopt;
    const unsigned short port = parts->port.value_or(defaultPort(parts->scheme));
    return parts->scheme + "://" + parts->host + ":" + std::to_string(port);
}

std::optional<std::string> AppNavigationPolicy::locationOrigin(std::string_view url) {
    const auto parts = httpParts(url);
    if (!parts) return std::nullopt;
    std::string out = parts->scheme + "://" + parts->host;
    if (parts->port && *parts->port != defaultPort(parts->scheme))
        out += ":" + std::to_string(*parts->port);
    return out;
}

bool AppNavigationPolicy::isAppOrigin(const std::optional<std::string>& url,
                                      std::string_view appURL) {
    if (!url) return false;
    const auto mine = origin(*url);
    const auto app = origin(appURL);
    // Both origins must exist; two URLs without one do not count as a match.
    return mine && app && *mine == *app;
}

Decision AppNavigationPolicy::decide(const std::optional<std::string>& url, std::string_view appURL,
                                     bool topLevel) {
    // Subframes are allowed before the URL is looked at, even when there is none; the rules below
    // concern the main frame only.
    if (!topLevel) return Decision::allow();
    if (!url) return Decision::cancel();
    if (isAppOrigin(url, appURL)) return Decision::allow();
    if (isAboutPage(*url)) return Decision::allow();
    return outsideDecision(*url);
}

Decision AppNavigationPolicy::decideResponse(const std::optional<std::string>& url,
                                             std::string_view appURL, bool isMainFrame) {
    return decide(url, appURL, isMainFrame);
}

Decision AppNavigationPolicy::decideNewWindow(const std::optional<std::string>& url,
                                              std::string_view appURL) {
    // Has to come before the outside rule, which would otherwise open the application's own pages
    // externally.
    if (isAppOrigin(url, appURL)) return Decision::cancel();
    if (!url) return Decision::cancel();
    if (url->empty() || isAboutPage(*url)) return Decision::cancel();
    return outsideDecision(*url);
}

bool AppNavigationPolicy::mayDownload(const std::optional<std::string>& url,
                                      std::string_view appURL) {
    if (!url) return false;
    if (isAppOrigin(url, appURL)) return true;
    const auto parts = splitUrl(*url);
    if (!parts || parts->scheme != "blob") return false;
    const std::string inner = url->substr(5);  // after "blob:"
    if (!splitUrl(inner)) return false;
    return isAppOrigin(inner, appURL);
}

bool AppNavigationPolicy::showsOfflinePage(std::string_view errorDomain, int code) {
    if (errorDomain == "WebKitNetworkError" && code == 302) return false;
    if (errorDomain == "WebKitPolicyError" && code == 102) return false;
    return true;
}

std::optional<std::string> AppNavigationPolicy::jsString(std::string_view text) {
    // The text is written as a one-element array and the brackets are cut off: ["a"] has 5
    // characters, and the 3 from index 1 are "a" with its quotes. The length check keeps the
    // subtraction from wrapping around.
    auto written = json::compact(Json::array({std::string(text)}));
    if (!written || written->size() < 2) return std::nullopt;
    return written->substr(1, written->size() - 2);
}

std::optional<std::string> AppNavigationPolicy::pageSecretScript(std::string_view secret,
                                                                 std::string_view appURL) {
    if (secret.empty()) return std::nullopt;
    const auto location = locationOrigin(appURL);
    if (!location) return std::nullopt;
    const auto encodedOrigin = jsString(*location);
    const auto encodedSecret = jsString(secret);
    if (!encodedOrigin || !encodedSecret) return std::nullopt;
    // Both values go in as string literals, so a quote inside them cannot end the string early.
    // The origin test runs when the script does, so a page from elsewhere in the same view gets
    // neither variable.
    return "if (window.location.origin === " + *encodedOrigin +
           ") { window.__TOVREN_PAGE_SECRET__ = " + *encodedSecret +
           "; window.__tovrenPage = " + *encodedSecret + "; }";
}

bool isAppMainFrame(const PageFrame& frame, std::string_view appURL) {
    if (!frame.isMainFrame) return false;
    const auto parts = splitUrl(frame.origin);
    // A frame whose origin is empty or lacks a scheme or host is refused before any comparison.
    if (!parts || parts->scheme.empty() || parts->host.empty()) return false;
    const auto mine = AppNavigationPolicy::origin(frame.origin);
    const auto app = AppNavigationPolicy::origin(appURL);
    return mine && app && *mine == *app;
}

}  // namespace tovren
