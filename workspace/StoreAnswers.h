#pragma once
// The small records the workspace operations answer with, where one JSON
// value is not the whole answer. Kept apart from the operations' headers so
// that those stay light.
#include <cstdint>
#include <optional>

#include "support/JsonValue.h"

namespace tovren {

// A whole-document body that passed WorkspaceDocument::checkedWorkspaceBody.
struct CheckedWorkspaceBody {
    JsonValue body;                         // without its "rev" key
    std::optional<std::int64_t> expectRev;  // the "rev" it carried
};

struct TaskUpsert {
    JsonValue task;
    bool created = false;
};

struct MailOpResult {
    JsonValue task;
    bool appliedBefore = false;  // the operation had landed already
};

struct CommentResult {
    JsonValue comment;
    bool created = false;
};

struct AgentStatusAnswer {
    int status = 200;
    JsonValue body;
};

}  // namespace tovren
