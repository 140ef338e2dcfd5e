#pragma once
// Whether the blocker bridge may be installed and whether enforcement runs.
#include <string_view>

#include "support/ServerOwnership.h"

namespace tovren {

struct BlockerInstallPolicy {
    // Only this copy's own loopback server at http://127.0.0.1:<listenerPort>
    // may host the blocker bridge.
    static bool allowsBridge(bool entitled, ServerOwnership ownership, std::string_view appURL,
                             int listenerPort);
    static bool allowsEnforcement(bool bridgeAllowed, bool developmentURL, bool sessionBlocking,
                                  bool windowBlocking);
};

}  // namespace tovren
