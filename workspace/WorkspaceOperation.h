#pragma once
// The base of each group of operations on the workspace store (TaskOperations,
// LaunchPlans, ThreadMirror, ...): the store it works on, and what the
// groups' headers declare without the JSON library. A group is made on the
// spot over the store, for one call or many.
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace tovren {

using Json = nlohmann::json;

class LocalWorkspaceStore;

class WorkspaceOperation {
public:
    explicit WorkspaceOperation(LocalWorkspaceStore& store) : store_(store) {}

protected:
    LocalWorkspaceStore& store_;
};

}  // namespace tovren
