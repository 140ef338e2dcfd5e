#pragma once
// The workspace document as a whole: its template, the schema rules, the
// check of a whole-document body, the file name of a workspace id, and the
// operations on the whole document (the page's replace, the agent
// connection switches).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "workspace/WorkspaceOperation.h"

namespace tovren {

struct CheckedWorkspaceBody;

class WorkspaceDocument : public WorkspaceOperation {
public:
    using WorkspaceOperation::WorkspaceOperation;

    // Replaces the whole document (the body comes from checkedWorkspaceBody)
    // and answers the written document. The stored agent-owned task fields,
    // mail origins and, unless `allowAgentPrefs`, the "agent." preferences
    // stay; a mail task the body leaves out is remembered as deleted.
    Json putWorkspace(const std::string& id, const Json& body, bool allowAgentPrefs,
                      std::optional<std::int64_t> expectRev);
    // Sets the preference "agent.connections"; answers the written document.
    Json setAgentConnections(const std::string& id, const Json& switches);

    static Json emptyWorkspace();
    static Json mergedWorkspace(const Json& stored);
    // Absent (nullptr) or an integral 1 gives 1; anything else throws
    // schemaUnsupported carrying the value.
    static std::int64_t storedSchemaVersion(const Json* value);
    static std::string schemaRefusal(const Json& value);
    static CheckedWorkspaceBody checkedWorkspaceBody(const Json& body);
    // The document's "mailTaskState", or an empty one.
    static Json mailGuard(const Json& document);
    // The file name (with ".json") a workspace id is stored under.
    static std::string workspaceFileName(std::string_view id);
};

}  // namespace tovren
