#pragma once
// The loopback ports an installed copy uses when no setting says otherwise.
// Every default port and the installed page's origin come from here.
#include <string_view>

namespace tovren {

// The local server: the web application and its JSON API.
inline constexpr unsigned short installedServerPort = 55180;
// The agent daemon.
inline constexpr unsigned short installedAgentPort = 55181;
// The health sidecar's port.
inline constexpr unsigned short installedHealthPort = 55182;
// The origin of the installed copy's own page.
inline constexpr std::string_view installedServerOrigin = "http://127.0.0.1:55180";

namespace localports {
constexpr unsigned trailingNumber(std::string_view text) {
    unsigned value = 0, scale = 1;
    for (auto i = text.size(); i > 0 && text[i - 1] >= '0' && text[i - 1] <= '9'; --i) {
        value += unsigned(text[i - 1] - '0') * scale;
        scale *= 10;
    }
    return value;
}
}  // namespace localports

static_assert(localports::trailingNumber(installedServerOrigin) == installedServerPort,
              "the installed origin names the installed server port");

}  // namespace tovren
