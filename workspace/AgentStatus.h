#pragma once
// The agent-status post on a task: AgentStatusDoor decides, the task update
// applies.
#include "workspace/WorkspaceOperation.h"

namespace tovren {

struct AgentStatusAnswer;

class AgentStatus : public WorkspaceOperation {
public:
    using WorkspaceOperation::WorkspaceOperation;

    AgentStatusAnswer post(const std::string& id, const std::string& taskId, const Json& body);
};

}  // namespace tovren
