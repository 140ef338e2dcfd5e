#pragma once
// Single-task operations: create (or replace), patch, read, delete, and the
// upsert by an agent session's ledger key; with the title and notes limits
// every task write checks.
#include <string>
#include <string_view>

#include "workspace/WorkspaceOperation.h"

namespace tovren {

struct TaskUpsert;

class TaskOperations : public WorkspaceOperation {
public:
    using WorkspaceOperation::WorkspaceOperation;

    // Stores the task (the body with the defaults it lacks) at the end of the
    // list, in place of any stored task with its id; answers it as written.
    Json create(const std::string& id, const Json& body);
    // Applies the patch's members (never "id") to the task; completing a
    // recurring task adds the series' next occurrence.
    Json update(const std::string& id, const std::string& taskId, const Json& patch);
    Json task(const std::string& id, const std::string& taskId);
    // Deleting a mail task remembers it as deleted, so mail never brings it
    // back.
    void remove(const std::string& id, const std::string& taskId);
    // The task holding the body's agent session ledger key takes the session
    // (and the run, when the body names one); without one the body is created.
    TaskUpsert upsertByLedgerKey(const std::string& id, const Json& body);

    static void checkTitle(std::string_view title);
    static void checkNotes(const Json* notes);
};

}  // namespace tovren
