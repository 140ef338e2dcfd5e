/*
 * Recognises pack paths by their exact shape: a path is split at its slashes, then the number of
 * parts, the fixed words and the PackNames checks decide together. What does not fit gives an
 * empty optional, so callers receive names that passed those checks.
 */
#include "packs/core/stream/PackHostPaths.h"

#include <nlohmann/json.hpp>
#include <vector>

#include "packs/core/catalogue/PackNames.h"
#include "support/Json.h"

namespace tovren::PackHost {

namespace {

// Every part between slashes, empty ones included.
std::vector<std::string> split(std::string_view text) {
    std::vector<std::string> out;
    std::size_t from = 0;
    while (true) {
        auto at = text.find('/', from);
        // With no slash left, npos takes the rest: "a//b" gives "a", "" and "b".
        out.emplace_back(text.substr(from, at == std::string_view::npos ? at : at - from));
        if (at == std::string_view::npos) return out;
        from = at + 1;
    }
}

constexpr std::string_view audioRoot = "/audio/produced/";

}  // namespace

std::optional<Request> request(std::string_view path) {
    if (!path.starts_with(audioRoot)) return std::nullopt;
    auto parts = split(path.substr(audioRoot.size()));
    if (parts.size() == 2 && parts[1] == "packs.json" && PackNames::isSlug(parts[0])) {
        return Listing{parts[0]};
    }
    if (parts.size() == 3 && PackNames::isSlug(parts[0]) && PackNames::isSlug(parts[1]) &&
        PackNames::isFile(parts[2])) {
        return File{parts[0], parts[1], parts[2]};
    }
    return std::nullopt;
}

std::optional<std::pair<std::string, std::string>> modeRoute(std::string_view path) {
    auto parts = split(path);
    // The leading slash yields an empty first part, so "/api/packs/x/ensure" has five; a trailing
    // slash would make six.
    if (parts.size() != 5 || !parts[0].empty() || parts[1] != "api" || parts[2] != "packs")
        return std::nullopt;
    if (parts[4] != "ensure" && parts[4] != "cached") return std::nullopt;
    if (!PackNames::isSlug(parts[3])) return std::nullopt;
    return std::pair{parts[3], parts[4]};
}

bool isRetry(std::string_view body) {
    auto parsed = json::parseObject(body);
    if (!parsed) return false;
    auto retry = parsed->find("retry");
    // The type is tested first because get<bool>() throws on a string or number.
    return retry != parsed->end() && retry->is_boolean() && retry->get<bool>();
}

}  // namespace tovren::PackHost
