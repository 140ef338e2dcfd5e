#include "calendar/engine/CalendarTrust.h"

#include "support/Url.h"

namespace tovren::CalendarTrust {
namespace {

// The URL splitter lower-cases the scheme; the test is on the scheme as
// written, so check the text itself too.
bool isLoopbackHttp(std::string_view text, const UrlParts& parts) {
    return text.starts_with("http:") && parts.scheme == "http" && parts.hasAuthority &&
           parts.host == "127.0.0.1";
}

}  // namespace

bool allows(bool mainFrame, std::string_view securityOrigin,
            std::optional<std::string_view> webViewUrl, std::string_view trustedOrigin) {
    if (!mainFrame) return false;
    if (securityOrigin != trustedOrigin) return false;
    if (!webViewUrl) return false;

    auto trusted = splitUrl(trustedOrigin);
    if (!trusted || !isLoopbackHttp(trustedOrigin, *trusted) || !trusted->port) return false;

    auto shown = splitUrl(*webViewUrl);
    if (!shown || !isLoopbackHttp(*webViewUrl, *shown)) return false;
    return shown->port == trusted->port;
}

}  // namespace tovren::CalendarTrust
