/*
 * Keeps a daemon answer whose body parses, or an empty 204; an empty 200, for example, becomes the
 * 502.
 */
#include "guards/ProxyJSON.h"

#include <nlohmann/json.hpp>

#include "support/Json.h"

namespace tovren {

std::pair<int, std::string> ProxyJSON::response(int status, std::string body) {
    if (status == 204 && body.empty()) return {204, std::string()};
    if (!body.empty() && json::parse(body)) return {status, std::move(body)};
    return {502, std::string(invalidBody)};
}

}  // namespace tovren
