#pragma once
// How the local server reads the pack paths: the audio paths under
// "/audio/produced/" and the mode routes of the JSON API, and the retry flag
// of a build request's body. Pure functions, any thread.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace tovren::PackHost {

// "/audio/produced/<mode>/packs.json".
struct Listing {
    std::string mode;
    friend bool operator==(const Listing&, const Listing&) = default;
};
// "/audio/produced/<mode>/<pack>/<name>".
struct File {
    std::string mode;
    std::string pack;
    std::string name;
    friend bool operator==(const File&, const File&) = default;
};
using Request = std::variant<Listing, File>;

std::optional<Request> request(std::string_view path);

// "/api/packs/<mode>/ensure" or "/api/packs/<mode>/cached": (mode, action).
std::optional<std::pair<std::string, std::string>> modeRoute(std::string_view path);

// The body is a JSON object whose "retry" member is the Boolean true.
bool isRetry(std::string_view body);

}  // namespace tovren::PackHost
