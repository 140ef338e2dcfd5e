#pragma once
// How an answer of the agent daemon reaches the page: a JSON body (any JSON
// value) or a bodiless 204 passes; anything else becomes a 502.
#include <string>
#include <string_view>
#include <utility>

namespace tovren {

struct ProxyJSON {
    static constexpr std::string_view invalidBody = "{\"error\":\"invalid engine response\"}";

    // The status and body to pass on for the daemon's status and body.
    static std::pair<int, std::string> response(int status, std::string body);
};

}  // namespace tovren
