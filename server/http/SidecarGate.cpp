/*
 * Decides from the method, path, headers and body whether a request stays within one run's reach
 * or comes from the page. The class keeps no state. scope and report take the run id as given and
 * check no credential for it.
 */
#include "server/http/SidecarGate.h"

#include <nlohmann/json.hpp>

#include "server/http/RoutePaths.h"
#include "guards/RayPageGuard.h"

namespace tovren {

std::optional<SidecarGate::TaskScope> SidecarGate::scope(std::string_view method,
                                                         std::string_view path,
                                                         std::string_view runId, const Json* body) {
    auto pieces = routepaths::segments(path);
    // Guards the indexing below. "/api/workspace/w1/tasks/t1" has five pieces, with the workspace
    // at 2 and the task at 4.
    if (pieces.size() < 5) return std::nullopt;
    if (pieces[0] != "api" || pieces[1] != "workspace" || pieces[3] != "tasks") return std::nullopt;
    if (pieces.size() == 5) {
        if (method != "GET") return std::nullopt;
    } else if (pieces.size() == 6) {
        if (pieces[5] != "comments" || method != "POST") return std::nullopt;
        // A body that is not passed, or has no "runId", names no other run and is accepted.
        if (body) {
            if (const Json* claimed = json::member(*body, "runId")) {
                if (claimed->is_null()) {
                    // a null run id names no other run
                } else if (auto text = json::asString(*claimed)) {
                    // An empty text counts as no claim, like null; a value that is neither null
                    // nor text is refused.
                    if (!text->empty() && *text != runId) return std::nullopt;
                } else {
                    return std::nullopt;
                }
            }
        }
    } else {
        return std::nullopt;
    }
    return TaskScope{std::string(pieces[2]), std::string(pieces[4])};
}

bool SidecarGate::report(std::string_view method, std::string_view path, std::string_view runId) {
    constexpr std::string_view prefix = "/api/runs/";
    constexpr std::string_view suffix = "/report";
    // The length is compared first, so the three parts cover the path exactly: 10 + 6 + 7 = 23
    // characters for the run "abc123". Unlike scope, a doubled "/" is not skipped.
    return method == "POST" && path.size() == prefix.size() + runId.size() + suffix.size() &&
           path.substr(0, prefix.size()) == prefix &&
           path.substr(prefix.size(), runId.size()) == runId &&
           path.substr(prefix.size() + runId.size()) == suffix;
}

bool SidecarGate::fromPerson(std::string_view method, std::string_view path, const Headers& headers,
                             std::string_view secret, unsigned short port, bool ownsListener) {
    // Presence alone decides: a run header with an empty value also rules out the person.
    if (headers.count("x-tovren-run") || headers.count("x-tovren-run-token")) return false;
    return RayPageGuard::allowed(ownsListener ? ServerOwnership::own : ServerOwnership::foreign,
                                 method, path, headers, secret, port);
}

bool SidecarGate::validRunId(std::string_view text) { return routepaths::isRunId(text); }

}  // namespace tovren
