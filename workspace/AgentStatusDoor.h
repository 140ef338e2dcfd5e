#pragma once
// Whether an agent session's status post may change a task, and what it
// changes; and whether a finished thread hands the task to the person for
// review or closes it. Pure functions over the workspace's JSON records.
#include <optional>
#include <string>

#include "support/JsonValue.h"

namespace tovren {

class AgentStatusDoor {
public:
    struct Verdict {
        enum class Kind { apply, refuse };
        Kind kind = Kind::refuse;
        JsonValue patch;     // apply: the task fields to set
        int status = 0;      // refuse: HTTP status
        std::string reason;  // refuse: why

        static Verdict apply(Json patch);
        static Verdict refuse(int status, std::string reason);
    };

    struct ThreadTurn {
        enum class Kind { none, review, close };
        Kind kind = Kind::none;
        double at = 0;  // review and close: the turn time
        JsonValue record;  // close: the close record

        static ThreadTurn none() { return {}; }
        static ThreadTurn review(double at) { return {Kind::review, at, {}}; }
        static ThreadTurn close(double at, JsonValue record) {
            return {Kind::close, at, std::move(record)};
        }
    };

    // task: nullptr when no task was found.
    static Verdict decide(const Json* task, const Json& body);

    // The session record built from a posted session, or nullopt.
    static std::optional<Json> session(const Json* value);
    // The close record built from a posted close object, or nullopt.
    static std::optional<Json> done(const Json* value);
    // The sessions already on a task (nullptr: none).
    static Json sessions(const Json* task);
    // The task's new session list: the incoming record in place of its
    // namesake, newest first by endedAt, at most 10.
    static Json merge(const Json& existing, const Json& incoming);

    static ThreadTurn threadTurn(const Json& task, const Json& thread,
                                 std::optional<double> endedAt, const Json* branch);
};

}  // namespace tovren
