/*
 * Takes an agent's status post from the stored task to the door's verdict and, if accepted, on to
 * the task update. A refusal returns before anything is written.
 */
#include "workspace/AgentStatus.h"

#include <nlohmann/json.hpp>

#include "workspace/AgentStatusDoor.h"
#include "workspace/LocalWorkspaceStore.h"
#include "workspace/StoreAnswers.h"
#include "workspace/StoreValues.h"
#include "workspace/TaskOperations.h"

namespace tovren {

AgentStatusAnswer AgentStatus::post(const std::string& id, const std::string& taskId,
                                    const Json& body) {
    const Json list = store_.tasks(id);
    auto index = store::findTask(list, taskId);
    // An unknown task goes in as nullptr, so a malformed body is answered with 400 before the
    // missing task gives 404.
    auto verdict = AgentStatusDoor::decide(index ? &list[*index] : nullptr, body);
    if (verdict.kind == AgentStatusDoor::Verdict::Kind::refuse) {
        return AgentStatusAnswer{verdict.status,
                                 Json{{"error", verdict.reason}, {"refused", true}}};
    }
    return AgentStatusAnswer{200, TaskOperations(store_).update(id, taskId, verdict.patch)};
}

}  // namespace tovren
