#pragma once
// Recaps: the page's day and week summaries, all workspaces' in one map in
// "recaps.json" in the store's folder, apart from the workspace documents
// (no revision, not part of the whole-document replace).
#include "workspace/WorkspaceOperation.h"

namespace tovren {

class Recaps : public WorkspaceOperation {
public:
    using WorkspaceOperation::WorkspaceOperation;

    // Stores the body as a new recap of `ownerId`; answers it with its id.
    Json create(const std::string& ownerId, const Json& body);
    Json recap(const std::string& recapId);
    // Only the recap's owner deletes it; to anyone else it is not found.
    void remove(const std::string& ownerId, const std::string& recapId);

private:
    // The recap map; `foreign` tells that the file holds JSON that is not an
    // object (read as no recaps).
    Json readMap(bool* foreign = nullptr);
    void writeMap(const Json& map);
};

}  // namespace tovren
