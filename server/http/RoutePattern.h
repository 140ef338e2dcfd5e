#pragma once
// Path patterns of the route table and the one function that matches them.
//
// A pattern is literal text with two kinds of placeholder:
//   {name}  one non-empty path segment (no "/"), captured under `name`;
//   *       any text, empty or not, "/" included (in segment mode: any number
//           of trailing segments, and only as the last segment).
// Exact patterns match the decoded path character for character. Segment
// patterns compare segment by segment and skip empty segments of the path,
// so "//api/workspace/w/" reads as "/api/workspace/w".
//
// Matching allocates nothing: captures are views into the path.
#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace tovren {

enum class Slashes { exact, segments };

class RouteMatch {
public:
    static constexpr std::size_t maxCaptures = 4;

    // The segment captured as {name}; empty when the pattern has no such name.
    std::string_view operator[](std::string_view name) const;

private:
    friend bool matchRoutePattern(std::string_view, std::string_view, Slashes, RouteMatch&);
    struct Capture {
        std::string_view name;
        std::string_view value;
    };
    std::array<Capture, maxCaptures> captures_{};
    std::size_t count_ = 0;
};

// True when `path` has the shape of `pattern`; `match` then holds the
// captures.
bool matchRoutePattern(std::string_view pattern, std::string_view path, Slashes slashes,
                       RouteMatch& match);
// The same when the captures are not needed.
bool matchesRoutePattern(std::string_view pattern, std::string_view path,
                         Slashes slashes = Slashes::exact);

}  // namespace tovren
