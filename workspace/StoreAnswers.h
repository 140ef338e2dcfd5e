#pragma once
// The small records the workspace operations answer with, where one JSON
// value is not the whole answer. Kept apart from the operations' headers so
// that those stay light: only the callers that read an answer include the
// JSON library through this header.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>

#include "support/Json.h"

namespace tovren {

// A whole-document body that passed WorkspaceDocument::checkedWorkspaceBody.
struct CheckedWorkspaceBody {
    Json body;                              // without its "rev" key
    std::optional<std::int64_t> expectRev;  // the "rev" it carried
};

struct TaskUpsert {
    Json task;
    bool created = false;
};

struct MailOpResult {
    Json task;
    bool appliedBefore = false;  // the operation had landed already
};

struct CommentResult {
    Json comment;
    bool created = false;
};

struct AgentStatusAnswer {
    int status = 200;
    Json body;
};

}  // namespace tovren
