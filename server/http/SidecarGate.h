#pragma once
// Who may act for an agent run, and which requests only the person at the
// page may make. Pure functions.
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "support/Json.h"

namespace tovren {

class SidecarGate {
public:
    // The one task a run asks to touch; `workspace` goes to the daemon as "user".
    struct TaskScope {
        std::string workspace;
        std::string task;
        bool operator==(const TaskScope&) const = default;
    };

    // The task a run-credential request touches: GET of one task, or POST of a
    // comment on one task whose body names no other run. nullopt otherwise.
    static std::optional<TaskScope> scope(std::string_view method, std::string_view path,
                                          std::string_view runId, const Json* body);

    // A run posting its own report: POST /api/runs/<runId>/report.
    static bool report(std::string_view method, std::string_view path, std::string_view runId);

    static bool validRunId(std::string_view text);

    using Headers = std::map<std::string, std::string>;

    // A person action (the route table's Door::person): the page of the copy
    // that owns the port, with its page secret, and no agent-run header at
    // all. The route table has already matched the method and the path.
    static bool fromPerson(std::string_view method, std::string_view path, const Headers& headers,
                           std::string_view secret, unsigned short port, bool ownsListener);
};

}  // namespace tovren
