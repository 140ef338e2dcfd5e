#pragma once
// The person's reservation of a task for a desktop agent app: while current
// (a day at most) no automated run starts and no other app opens the task;
// a reservation id that has been closed is never reserved again.
#include "app/workspace/WorkspaceOperation.h"

namespace tovren {

class OpenReservations : public WorkspaceOperation {
public:
    using WorkspaceOperation::WorkspaceOperation;

    // Both answer the task as stored.
    Json reserve(const std::string& id, const std::string& taskId, const Json& body);
    Json release(const std::string& id, const std::string& taskId, const Json& body);
};

}  // namespace tovren
