/*
 * Two stateless gates, one for hosting the bridge and one for running enforcement, the second
 * taking a bridge answer as an input.
 */
#include "blocker/core/BlockerInstallPolicy.h"

#include "support/Url.h"

namespace tovren {

bool BlockerInstallPolicy::allowsBridge(bool entitled, ServerOwnership ownership,
                                        std::string_view appURL, int listenerPort) {
    if (!entitled || ownership != ServerOwnership::own) return false;
    // The scheme must be written exactly "http" (the splitter lower-cases it).
    if (appURL.substr(0, 5) != "http:") return false;
    auto parts = splitUrl(appURL);
    // The host must be this literal: "localhost" is refused too.
    if (!parts || !parts->hasAuthority || parts->host != "127.0.0.1") return false;
    return parts->port && static_cast<int>(*parts->port) == listenerPort;
}

bool BlockerInstallPolicy::allowsEnforcement(bool bridgeAllowed, bool developmentURL,
                                             bool sessionBlocking, bool windowBlocking) {
    // A development address switches enforcement off whatever is blocking; otherwise either source
    // of blocking is enough.
    return bridgeAllowed && !developmentURL && (sessionBlocking || windowBlocking);
}

}  // namespace tovren
