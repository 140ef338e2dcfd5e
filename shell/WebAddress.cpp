/*
 * Tries the sources in order and starts the server only when no usable web URL is given, a URL
 * that is also accepted in an isolated run. Missing resources or a server that cannot be built end
 * in fallback(), which refuses an isolated run and gives others the development address.
 */
#include "shell/WebAddress.h"

#include "support/Url.h"

namespace tovren::WebAddressChoice {
namespace {

std::variant<WebAddress, StartupRefusal> fallback(bool isolated) {
    if (isolated) {
        return StartupRefusal{"Tovren QA isolation refused: bundled web app is unavailable",
                              StartupGate::unavailableStatus};
    }
    return WebAddress{std::string(developmentServer), ServerOwnership::failed};
}

}  // namespace

std::variant<WebAddress, StartupRefusal> choose(
    const std::optional<std::string>& webURL, const std::optional<std::filesystem::path>& resources,
    bool isolated, unsigned short port, const ServerStart& start) {
    // A value that does not parse as a URL is ignored.
    if (webURL && splitUrl(*webURL)) return WebAddress{*webURL, ServerOwnership::failed};
    if (!resources) return fallback(isolated);
    const auto ownership = start(*resources / "dist");
    if (!ownership) return fallback(isolated);
    // Tested before the general failure below, so an isolated run whose server start failed is
    // refused with the port message rather than the one from fallback().
    if (isolated && *ownership != ServerOwnership::own) {
        return StartupRefusal{"Tovren QA isolation refused: private loopback port is unavailable",
                              StartupGate::unavailableStatus};
    }
    if (*ownership == ServerOwnership::failed) return fallback(isolated);
    return WebAddress{"http://127.0.0.1:" + std::to_string(port), *ownership};
}

}  // namespace tovren::WebAddressChoice
