#pragma once
// Whether a calendar message may be served: only the main frame of the
// application's own page on the loopback server, while the web view shows a
// page of that origin.
#include <optional>
#include <string_view>

#include "support/LocalPorts.h"

namespace tovren::CalendarTrust {

// The origin trusted in a normal run.
inline constexpr std::string_view origin = installedServerOrigin;

// mainFrame: the message comes from the web view's main frame.
// securityOrigin: the sending frame's origin, "scheme://host:port".
// webViewUrl: what the web view shows now (nullopt: nothing loaded).
// trustedOrigin: the origin the host was set up to trust.
// Comparisons are exact: neither "localhost" nor "https" passes, and a URL
// without an explicit port never does.
bool allows(bool mainFrame, std::string_view securityOrigin,
            std::optional<std::string_view> webViewUrl, std::string_view trustedOrigin);

}  // namespace tovren::CalendarTrust
