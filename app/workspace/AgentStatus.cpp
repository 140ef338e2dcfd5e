// The agent-status post: the door decides, the task update applies.
#include "app/workspace/AgentStatusDoor.h"
#include "app/workspace/LocalWorkspaceStore.h"
#include "app/workspace/StoreValues.h"

namespace tovren {

LocalWorkspaceStore::StatusAnswer LocalWorkspaceStore::agentStatus(const std::string& id,
                                                                   const std::string& taskId,
                                                                   const Json& body) {
    const Json list = tasks(id);
    auto index = store::findTask(list, taskId);
    auto verdict = AgentStatusDoor::decide(index ? &list[*index] : nullptr, body);
    if (verdict.kind == AgentStatusDoor::Verdict::Kind::refuse) {
        return StatusAnswer{verdict.status, Json{{"error", verdict.reason}, {"refused", true}}};
    }
    return StatusAnswer{200, updateTask(id, taskId, verdict.patch)};
}

}  // namespace tovren
