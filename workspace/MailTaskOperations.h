#pragma once
// Tasks made from mail by numbered operations: each operation lands at most
// once, an older sequence never overwrites a newer one, a cancelled operation
// never lands and a deleted mail task never comes back.
#include "workspace/WorkspaceOperation.h"

namespace tovren {

struct MailOpResult;

class MailTaskOperations : public WorkspaceOperation {
public:
    using WorkspaceOperation::WorkspaceOperation;

    // Creates (`create`) or updates the mail task `taskId` by the body's
    // operation ("opId", "seq"); an operation that landed before answers the
    // stored task.
    MailOpResult apply(const std::string& id, const std::string& taskId, const Json& body,
                       bool create);
    // Records the operation as cancelled; one that landed already is refused.
    void cancel(const std::string& id, const std::string& opId);
    bool isTombstone(const std::string& id, const std::string& taskId);
};

}  // namespace tovren
