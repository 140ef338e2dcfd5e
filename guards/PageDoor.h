#pragma once
// The one check behind every page door of the loopback server: the request
// names this server's numeric host, comes from no other origin or site, and
// carries the page secret. The doors differ only in the rules passed in.
#include <optional>
#include <string_view>

namespace tovren {

// What a request shows at a page door; each header as received, none when
// absent.
struct PageDoorRequest {
    std::optional<std::string_view> host;
    std::optional<std::string_view> origin;
    std::optional<std::string_view> fetchSite;
    std::optional<std::string_view> secret;
};

struct PageDoorRules {
    enum class Host {
        exact,           // "127.0.0.1:<port>" as written
        trimmedAnyCase,  // the same after trimming spaces and tabs, any letter case
        unchecked,       // the routing frame's host check is enough
    };
    Host host = Host::exact;
    // An Origin, when sent, must be this server's own; a fetch site, when
    // sent, must be "same-origin". Off: neither is looked at.
    bool checkOriginAndSite = true;
    // An empty Origin or fetch site counts as not sent.
    bool blankMeansAbsent = false;
};

// Whether the request passes; an empty expected secret never does.
bool pageDoorOpen(const PageDoorRequest& request, std::string_view expectedSecret,
                  unsigned short port, const PageDoorRules& rules);

// Constant-time comparison of a supplied secret with the expected one; an
// absent or empty text on either side is never equal.
bool secretsEqual(std::optional<std::string_view> supplied, std::string_view expected);

}  // namespace tovren
