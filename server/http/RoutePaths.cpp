/*
 * Splits paths and judges ids and raw targets as plain text, keeping no state. The pieces returned
 * are views, so the caller's path text must outlive them.
 */
#include "server/http/RoutePaths.h"

#include "support/Ascii.h"
#include "support/Url.h"

namespace tovren::routepaths {

std::vector<std::string_view> segments(std::string_view path) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    // The "<=" admits an empty path or one ending in "/": the search from the end finds nothing
    // and the loop stops.
    while (start <= path.size()) {
        auto slash = path.find('/', start);
        auto end = slash == std::string_view::npos ? path.size() : slash;
        if (end > start) pieces.push_back(path.substr(start, end - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return pieces;
}

bool isRunId(std::string_view text) {
    if (text.size() < 6 || text.size() > 64) return false;
    for (char c : text)
        if (!ascii::isAlphanumeric(c) && c != '_' && c != '-') return false;
    return true;
}

bool isAmbiguousTarget(std::string_view rawTarget) {
    // Without a "?" the search gives npos and the whole target counts as path.
    std::string_view path = rawTarget.substr(0, rawTarget.find('?'));
    if (path.find('#') != std::string_view::npos || rawTarget.find('#') != std::string_view::npos)
        return true;
    if (path.find('\\') != std::string_view::npos) return true;
    // Only a full three-character escape is looked at; a "%" in the last two places cannot start
    // one.
    for (std::size_t i = 0; i + 2 < path.size(); ++i) {
        if (path[i] != '%') continue;
        auto escape = path.substr(i, 3);
        if (ascii::equalsIgnoringCase(escape, "%2f") || ascii::equalsIgnoringCase(escape, "%5c"))
            return true;
    }
    std::size_t start = 0;
    while (start <= path.size()) {
        auto slash = path.find('/', start);
        auto end = slash == std::string_view::npos ? path.size() : slash;
        std::string_view segment = path.substr(start, end - start);
        // "%2e" is a dot to URL parsers that normalise paths.
        if (segment.size() <= 6) {
            // Six characters suffice, since "%2e%2e" is the longest single encoding of "..". A
            // segment that does not decode is compared as it stands.
            auto decoded = percentDecode(segment);
            std::string_view seen = decoded ? std::string_view(*decoded) : segment;
            if (seen == "." || seen == "..") return true;
        }
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return false;
}

}  // namespace tovren::routepaths
