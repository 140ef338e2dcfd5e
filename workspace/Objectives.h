#pragma once
// The workspace's objectives: new ones are appended to the list.
#include <optional>
#include "workspace/WorkspaceOperation.h"

namespace tovren {

class Objectives : public WorkspaceOperation {
public:
    using WorkspaceOperation::WorkspaceOperation;

    // Appends an open objective with the body's title (and channel); answers
    // it as stored.
    Json append(const std::string& id, const Json& body, const std::optional<std::string>& runId);
};

}  // namespace tovren
