#pragma once
// The facts about the frame that sent a partner message, as the bridge's
// trust test reads them.
#include <cstdint>
#include <optional>
#include <string>

namespace tovren {

struct PartnerFrame {
    bool isMainFrame = false;
    // protocol "://" host, and ":" port when the port is not 0
    std::string securityOrigin;
    // The URL of the frame's request, when known.
    std::optional<std::string> webViewURL;
    // The bridge's generation when the message arrived.
    std::uint64_t documentGeneration = 0;
};

}  // namespace tovren
