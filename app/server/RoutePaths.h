#pragma once
// Pure path tests shared by the route table and the agent-run gates. Every
// test works on the decoded path without its query and matches it whole.
#include <string>
#include <string_view>
#include <vector>

namespace tovren::routepaths {

// The path split at "/", empty pieces dropped.
std::vector<std::string_view> segments(std::string_view path);

// 6 to 64 characters, each an ASCII letter, digit, "_" or "-".
bool isRunId(std::string_view text);

// "/api/runs/<run id>/cancel".
bool isRunCancel(std::string_view path);
// "/api/workspace/<ws>/tasks/<id>/<leaf>" with non-empty <ws> and <id> free
// of "/" (leaf: "thread", "open-target", "opened-in").
bool isTaskLeaf(std::string_view path, std::string_view leaf);
// Route table form: "/api/workspace/<ws>/agent-connections",
// "/api/workspace/<ws>/agent-hosts" or "/api/workspace/<ws>/agent-hosts/<id>".
bool isAgentSettingsRoute(std::string_view path);
// Gate form: "/api/workspace/<ws>", "/api/workspace/<ws>/agent-connections"
// or "/api/workspace/<ws>/agent-hosts/<id>".
bool isAgentSettingsGate(std::string_view path);

// True when a raw request target (as received, query included) would reach
// another route once a peer decodes or normalises it: an encoded "/" or "\",
// a raw "\", a "#", or a path segment that is or decodes to "." or "..".
// Such targets are refused rather than forwarded to the agent daemon.
bool isAmbiguousTarget(std::string_view rawTarget);

}  // namespace tovren::routepaths
