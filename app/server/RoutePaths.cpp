/*
 * Recognises request paths by taking them apart as string views. The workspace tests share one
 * scheme: check the prefix, let takeSegment consume the variable piece, then compare what is left,
 * which still begins with its slash. Because the remainder must be used up or equal a fixed text,
 * a longer path with a matching start is refused. isAmbiguousTarget instead takes the target
 * before decoding, since an encoded separator can no longer be told from a real one afterwards.
 */
#include "app/server/RoutePaths.h"

#include "support/Url.h"

namespace tovren::routepaths {
namespace {

constexpr std::string_view workspacePrefix = "/api/workspace/";

bool startsWith(std::string_view text, std::string_view prefix) {
    // substr clamps the length, so a text shorter than the prefix compares unequal instead of
    // being read past its end.
    return text.substr(0, prefix.size()) == prefix;
}

// Consumes one non-empty segment free of "/" from the front of `rest`.
bool takeSegment(std::string_view& rest, std::string_view& segment) {
    auto slash = rest.find('/');
    segment = rest.substr(0, slash);
    if (segment.empty()) return false;
    // The slash stays in the remainder: "ab/tasks/x" gives "ab" and leaves "/tasks/x", which the
    // callers' next comparison relies on.
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    return true;
}

bool isRunIdChar(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

}  // namespace

// The views point into the caller's text and must not outlive it. "/a//b/" gives "a" and "b".
std::vector<std::string_view> segments(std::string_view path) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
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
        if (!isRunIdChar(c)) return false;
    return true;
}

bool isRunCancel(std::string_view path) {
    constexpr std::string_view prefix = "/api/runs/";
    constexpr std::string_view suffix = "/cancel";
    // Keeps prefix and suffix from sharing a slash: "/api/runs/cancel" has 16 characters, one
    // short of the 17 both need. Without this the length passed to isRunId's substr would wrap
    // round, and "cancel", six letters, would pass as a run id.
    if (!startsWith(path, prefix) || path.size() < prefix.size() + suffix.size()) return false;
    if (path.substr(path.size() - suffix.size()) != suffix) return false;
    return isRunId(path.substr(prefix.size(), path.size() - prefix.size() - suffix.size()));
}

bool isTaskLeaf(std::string_view path, std::string_view leaf) {
    if (!startsWith(path, workspacePrefix)) return false;
    std::string_view rest = path.substr(workspacePrefix.size());
    std::string_view piece;
    if (!takeSegment(rest, piece)) return false;  // workspace
    if (!startsWith(rest, "/tasks/")) return false;
    rest.remove_prefix(7);
    if (!takeSegment(rest, piece)) return false;  // task
    // The size is tested first so that rest[0] is not read from an empty view.
    return rest.size() == leaf.size() + 1 && rest[0] == '/' && rest.substr(1) == leaf;
}

bool isAgentSettingsRoute(std::string_view path) {
    if (!startsWith(path, workspacePrefix)) return false;
    std::string_view rest = path.substr(workspacePrefix.size());
    std::string_view piece;
    if (!takeSegment(rest, piece)) return false;
    if (rest == "/agent-connections" || rest == "/agent-hosts") return true;
    if (!startsWith(rest, "/agent-hosts/")) return false;
    rest.remove_prefix(13);
    return takeSegment(rest, piece) && rest.empty();
}

bool isAgentSettingsGate(std::string_view path) {
    if (!startsWith(path, workspacePrefix)) return false;
    std::string_view rest = path.substr(workspacePrefix.size());
    std::string_view piece;
    if (!takeSegment(rest, piece)) return false;
    // Unlike the route form, this accepts the bare workspace path and refuses "/agent-hosts"
    // without an id.
    if (rest.empty() || rest == "/agent-connections") return true;
    if (!startsWith(rest, "/agent-hosts/")) return false;
    rest.remove_prefix(13);
    return takeSegment(rest, piece) && rest.empty();
}

bool isAmbiguousTarget(std::string_view rawTarget) {
    // The query is cut off because slashes, escapes and dots in it do not select a route; only "#"
    // is searched for in the whole target.
    std::string_view path = rawTarget.substr(0, rawTarget.find('?'));
    if (path.find('#') != std::string_view::npos || rawTarget.find('#') != std::string_view::npos)
        return true;
    if (path.find('\\') != std::string_view::npos) return true;
    for (std::size_t i = 0; i + 2 < path.size(); ++i) {
        if (path[i] != '%') continue;
        auto escape = path.substr(i, 3);
        if (equalsIgnoringCase(escape, "%2f") || equalsIgnoringCase(escape, "%5c")) return true;
    }
    std::size_t start = 0;
    while (start <= path.size()) {
        auto slash = path.find('/', start);
        auto end = slash == std::string_view::npos ? path.size() : slash;
        std::string_view segment = path.substr(start, end - start);
        // "%2e" is a dot to URL parsers that normalise paths.
        if (segment.size() <= 6) {
            // Six characters is the longest spelling of two dots, "%2e%2e", so longer segments
            // need no decoding. Mixed forms such as ".%2e" are caught too, and a segment that
            // yields no decoded text is compared as received.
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
