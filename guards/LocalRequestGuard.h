#pragma once
// Host, origin and page-secret rules for requests to the loopback server.
// Pure functions of the texts passed in.
#include <optional>
#include <string_view>

namespace tovren {

class LocalRequestGuard {
public:
    // The Host must name this server: "127.0.0.1:<port>" or
    // "localhost:<port>", any letter case.
    static bool hostAllowed(std::optional<std::string_view> host, unsigned short port);
    // No Origin (or a blank one), or exactly this server's own origin.
    static bool originAllowed(std::optional<std::string_view> origin, unsigned short port);
    // The strict page door: the numeric host, no foreign origin or fetch site,
    // and the supplied secret equal to the expected one (never both empty).
    static bool pageSecretAllowed(std::optional<std::string_view> host,
                                  std::optional<std::string_view> origin,
                                  std::optional<std::string_view> fetchSite,
                                  std::optional<std::string_view> supplied,
                                  std::string_view expected, unsigned short port);
};

}  // namespace tovren
