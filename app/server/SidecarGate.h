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

    static bool validRunID(std::string_view text);

    using Headers = std::map<std::string, std::string>;

    // Person actions: the page of the copy that owns the port, with its page
    // secret, and no agent-run header at all. Each also has its path test.
    // Starting ("/api/runs") and cancelling runs.
    static bool personRunAction(std::string_view path, const Headers& headers,
                                std::string_view secret, unsigned short port, bool ownsListener);
    // Taking over a task's thread ("/api/workspace/.../thread/owner").
    static bool personThreadAction(std::string_view path, const Headers& headers,
                                   std::string_view secret, unsigned short port, bool ownsListener);
    // Agent connection and host settings, and agent preferences of a
    // workspace write.
    static bool personSettingsAction(std::string_view path, const Headers& headers,
                                     std::string_view secret, unsigned short port,
                                     bool ownsListener);
    // Recording or clearing where a task was opened (PUT or DELETE only).
    static bool personOpenAction(std::string_view method, std::string_view path,
                                 const Headers& headers, std::string_view secret,
                                 unsigned short port, bool ownsListener);
    // Wiping everything.
    static bool personWipeAction(std::string_view path, const Headers& headers,
                                 std::string_view secret, unsigned short port, bool ownsListener);

    // Constant-time equality of a secret; absent or empty texts never match.
    static bool sameToken(std::optional<std::string_view> supplied, std::string_view expected);
};

}  // namespace tovren
