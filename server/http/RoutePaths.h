#pragma once
// Path helpers shared by the routing frame, the agent-run gates and the
// relays to the agent daemon. Route shapes themselves are the route table's
// patterns (RoutePattern.h).
#include <string_view>
#include <vector>

namespace tovren::routepaths {

// The path split at "/", empty pieces dropped.
std::vector<std::string_view> segments(std::string_view path);

// The path of a whole workspace document, as the route table writes it: the
// workspace's rows serve it, and the server's person check knows its PUT.
inline constexpr std::string_view workspaceDocument = "/api/workspace/{ws}";

// 6 to 64 characters, each an ASCII letter, digit, "_" or "-".
bool isRunId(std::string_view text);

// True when a raw request target (as received, query included) would reach
// another route once a peer decodes or normalises it: an encoded "/" or "\",
// a raw "\", a "#", or a path segment that is or decodes to "." or "..".
// Such targets are refused rather than forwarded to the agent daemon.
bool isAmbiguousTarget(std::string_view rawTarget);

}  // namespace tovren::routepaths
