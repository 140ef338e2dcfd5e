/*
 * Answers a posted agent status: it finds the task in the stored list, lets the door judge the
 * body, and either returns the refusal or writes the verdict's patch.
 */
#include "app/workspace/AgentStatus.h"

#include "app/workspace/AgentStatusDoor.h"
#include "app/workspace/LocalWorkspaceStore.h"
#include "app/workspace/StoreAnswers.h"
#include "app/workspace/StoreValues.h"
#include "app/workspace/TaskOperations.h"

namespace tovren {

AgentStatusAnswer AgentStatus::post(const std::string& id, const std::string& taskId,
                                    const Json& body) {
    const Json list = store_.tasks(id);
    auto index = store::findTask(list, taskId);
    // The pointer goes into `list`, so `list` must outlive this call; null means no such task.
    auto verdict = AgentStatusDoor::decide(index ? &list[*index] : nullptr, body);
    if (verdict.kind == AgentStatusDoor::Verdict::Kind::refuse) {
        return AgentStatusAnswer{verdict.status,
                                 Json{{"error", verdict.reason}, {"refused", true}}};
    }
    return AgentStatusAnswer{200, TaskOperations(store_).update(id, taskId, verdict.patch)};
}

}  // namespace tovren
