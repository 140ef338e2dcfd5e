#pragma once
// Comments on tasks: idempotent per agent run and kind, with the artifacts a
// run produced.
#include <optional>
#include <string>
#include <string_view>

#include "workspace/WorkspaceOperation.h"

namespace tovren {

struct CommentResult;

class TaskComments : public WorkspaceOperation {
public:
    using WorkspaceOperation::WorkspaceOperation;

    // Appends a comment to the task's thread; a run that already left a
    // comment of the same kind gets that one back. A comment from a run
    // stamps the task with the run.
    CommentResult append(const std::string& id, const std::string& taskId, std::string_view text,
                         const std::optional<std::string>& runId,
                         const std::optional<std::string>& engine,
                         const std::optional<std::string>& sessionId, const Json* artifacts,
                         const std::optional<std::string>& kind);
    // The artifacts worth keeping from a posted list (trimmed, bounded), or
    // nullopt when none is.
    static std::optional<Json> sanitizedArtifacts(const Json* value);
};

}  // namespace tovren
