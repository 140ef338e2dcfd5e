#pragma once
// The members of a task's "agent" object that only the agent-side operations
// write, and the rule that keeps them through the page's whole-task writes.
#include <cstdint>

#include <nlohmann/json_fwd.hpp>

namespace tovren {

using Json = nlohmann::json;

// The incoming task with the stored task's agent-owned members (thread,
// openedIn, closedOpenIds, launch, launches, launchLog) put back. A lapsed
// reservation (older than a day, or the task is being completed or
// archived) is dropped with its opened thread and its id recorded as
// closed; a closing task also loses its pending launch. `stored` is nullptr
// for a new task, whose own agent-owned members are dropped.
Json preserveOwnedAgentFields(const Json* stored, Json incoming, std::int64_t nowMillis);

}  // namespace tovren
