#pragma once
// The mirrored agent thread on a task: who owns it (the dispatcher or the
// person), and the review or close a finished thread raises.
#include "workspace/WorkspaceOperation.h"

namespace tovren {

class ThreadMirror : public WorkspaceOperation {
public:
    using WorkspaceOperation::WorkspaceOperation;

    // Mirrors the posted thread state onto the task; answers the task as
    // written (closed when the finished thread closes it).
    Json mirror(const std::string& id, const std::string& taskId, const Json& body);
    // The person takes the thread of `sessionId` over from the dispatcher.
    Json takeOwner(const std::string& id, const std::string& taskId, const std::string& sessionId);
};

}  // namespace tovren
