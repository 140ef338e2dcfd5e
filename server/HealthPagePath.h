#pragma once
// What the page's request under /api/health-data/ asks for, read from the
// raw request target. Only a canonical path is accepted: the sidecar behind
// the server resolves paths by its own rules, so anything it could read
// differently from this check (dot segments, empty segments, encoded
// separators or dots, backslashes, fragments) is refused before the
// deny-list is applied and before anything is forwarded.
#include <string>
#include <string_view>

namespace tovren {

struct HealthPagePath {
    enum class Kind {
        refused,  // not canonical, or a sidecar path the page may not reach
        native,   // connect, cancel or disconnect of a vendor
        forward,  // anything else: forwarded to the sidecar
    };
    Kind kind = Kind::refused;
    // For native: "connect", "cancel" or "disconnect", and the vendor
    // segment as written.
    std::string action;
    std::string vendor;
    // For forward: the target to send on, path and query.
    std::string target;

    static HealthPagePath read(std::string_view rawTarget);
};

}  // namespace tovren
