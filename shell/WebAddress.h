#pragma once
// The choice of the web address that the window loads: a development URL from
// the environment; else the local server on the bundle's web application,
// started now; else the address of a development server of the web
// application. Test runs never fall back: they end instead.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "shell/StartupGate.h"
#include "support/ServerOwnership.h"

namespace tovren {

struct WebAddress {
    std::string appURL;
    ServerOwnership ownership = ServerOwnership::failed;
};

namespace WebAddressChoice {

inline constexpr std::string_view developmentServer = "http://localhost:5180";

// Builds the local server on a web-application folder and starts it; nullopt
// when the server cannot be built. The caller keeps the server when it owns
// the port.
using ServerStart =
    std::function<std::optional<ServerOwnership>(const std::filesystem::path& root)>;

// `webURL`: TOVREN_WEB_URL when set; `resources`: the bundle's resources
// folder when it has one; `port`: the local server's port.
std::variant<WebAddress, StartupRefusal> choose(
    const std::optional<std::string>& webURL, const std::optional<std::filesystem::path>& resources,
    bool isolated, unsigned short port, const ServerStart& start);

}  // namespace WebAddressChoice
}  // namespace tovren
