#pragma once
// Launch plans saved on a task, and the daemon's report on a pending launch.
#include "workspace/WorkspaceOperation.h"

namespace tovren {

class LaunchPlans : public WorkspaceOperation {
public:
    using WorkspaceOperation::WorkspaceOperation;

    // Saves the body's plan as the task's launch; answers the plan stored.
    Json save(const std::string& id, const std::string& taskId, const Json& body);
    // Applies the daemon's report ("started", "settled", "refused") on the
    // task's pending launch; answers the task.
    Json applyPending(const std::string& id, const std::string& taskId, const Json& body);
};

}  // namespace tovren
