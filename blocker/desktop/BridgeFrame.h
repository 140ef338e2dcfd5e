#pragma once
// The frame that posted a message to the blocker bridge, and the page the
// web view shows at that moment.
#include <optional>
#include <string>

namespace tovren {

struct BridgeFrame {
    bool isMainFrame = false;
    // scheme "://" host, and ":" port when the origin has a port.
    std::string securityOrigin;
    // The web view's current URL; none without a web view or URL.
    std::optional<std::string> webViewURL;
};

}  // namespace tovren
