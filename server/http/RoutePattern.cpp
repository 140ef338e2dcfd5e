/*
 * Matches a path against a pattern in one of two ways and records captures as views. Segment mode
 * starts its captures afresh and compares piece by piece. Exact mode goes character by character
 * and calls itself after a "*", so it adds to the captures already present and puts the count back
 * on failure. A first call in exact mode therefore needs a fresh RouteMatch.
 */
#include "server/http/RoutePattern.h"

#include <algorithm>

namespace tovren {
namespace {

// The next non-empty segment of `rest`, consumed; empty when none is left.
std::string_view nextSegment(std::string_view& rest) {
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    // With no further "/" this is npos, and substr then takes all that is left.
    const std::size_t end = rest.find('/');
    std::string_view segment = rest.substr(0, end);
    rest.remove_prefix(segment.size());
    return segment;
}

}  // namespace

std::string_view RouteMatch::operator[](std::string_view name) const {
    for (std::size_t i = 0; i < count_; ++i)
        if (captures_[i].name == name) return captures_[i].value;
    // Neither mode captures an empty value, so an empty view means that the name is absent.
    return {};
}

bool matchRoutePattern(std::string_view pattern, std::string_view path, Slashes slashes,
                       RouteMatch& match) {
    auto capture = [&match](std::string_view name, std::string_view value) {
        // A fifth capture fails the match instead of being dropped.
        if (match.count_ == RouteMatch::maxCaptures) return false;
        match.captures_[match.count_++] = {name, value};
        return true;
    };
    // "{name}" at the front of `pattern`: the name, with the pattern moved past it.
    auto placeholder = [](std::string_view& pattern) {
        const std::size_t close = pattern.find('}');
        // For "{ws}/x" close is 3, the name is "ws" and the pattern becomes "/x". Without a "}"
        // the name runs to the end and the pattern is used up.
        std::string_view name = pattern.substr(1, close - 1);
        pattern.remove_prefix(close == std::string_view::npos ? pattern.size() : close + 1);
        return name;
    };

    if (slashes == Slashes::segments) {
        match.count_ = 0;
        std::string_view rest = path;
        for (;;) {
            std::string_view expected = nextSegment(pattern);
            std::string_view segment = nextSegment(rest);
            if (expected.empty()) return segment.empty();
            if (expected == "*") return true;
            if (segment.empty()) return false;
            if (expected.front() == '{') {
                if (!capture(placeholder(expected), segment)) return false;
            } else if (expected != segment) {
                return false;
            }
        }
    }

    const std::size_t captured = match.count_;
    while (!pattern.empty()) {
        const char next = pattern.front();
        if (next == '*') {
            pattern.remove_prefix(1);
            if (pattern.empty()) return true;
            // Tries every split: the first that lets the rest match wins.
            for (std::size_t skip = 0; skip <= path.size(); ++skip) {
                // For "/a*c" on "/abc", skip 0 tries "c" on "bc" and fails; skip 1 tries it on "c"
                // and matches.
                if (matchRoutePattern(pattern, path.substr(skip), slashes, match)) return true;
                match.count_ = captured;
            }
            return false;
        }
        if (next == '{') {
            const std::string_view name = placeholder(pattern);
            // The capture runs up to the next "/", so "{a}.json" cannot match "x.json": the name
            // takes all of it and nothing is left for ".json".
            const std::size_t end = std::min(path.find('/'), path.size());
            if (end == 0 || !capture(name, path.substr(0, end))) {
                match.count_ = captured;
                return false;
            }
            path.remove_prefix(end);
            continue;
        }
        if (path.empty() || path.front() != next) {
            match.count_ = captured;
            return false;
        }
        pattern.remove_prefix(1);
        path.remove_prefix(1);
    }
    if (!path.empty()) match.count_ = captured;
    return path.empty();
}

bool matchesRoutePattern(std::string_view pattern, std::string_view path, Slashes slashes) {
    RouteMatch ignored;
    return matchRoutePattern(pattern, path, slashes, ignored);
}

}  // namespace tovren
