/*
 * Appends one objective to a workspace document's "objectives" and writes the document through an
 * Edit. The title check comes first, so a refused title never takes the document out.
 */
#include "workspace/Objectives.h"

#include <nlohmann/json.hpp>

#include "workspace/LocalWorkspaceStore.h"
#include "workspace/StoreValues.h"
#include "workspace/TaskOperations.h"
#include "support/Text.h"

namespace tovren {

Json Objectives::append(const std::string& id, const Json& body,
                        const std::optional<std::string>& runId) {
    const std::string* title = json::stringOf(json::member(body, "title"));
    // A missing or non-string title is checked as an empty one. The dereference of `title` below
    // depends on this call throwing in that case.
    TaskOperations::checkTitle(title ? *title : std::string());

    Json objective{{"id", store::newShortId()},
                   {"title", text::trimWhitespaceAndLineBreaks(*title)},
                   {"done", false}};
    if (const std::string* channel = json::stringOf(json::member(body, "channelId"));
        channel && !channel->empty()) {
        objective["channelId"] = *channel;
    }
    if (runId) {
        objective["lastRunId"] = *runId;
        objective["lastRunAt"] = store_.nowMillis();
    }

    LocalWorkspaceStore::Edit edit(store_, id);
    Json document = edit.takeDocument();
    // A missing member is created here as null, which the check below turns into an empty list.
    Json& objectives = document["objectives"];
    // Only a value that is not a list is started afresh; a list keeps every
    // element it has.
    if (!objectives.is_array()) {
        objectives = Json::array();
    }
    // Copied rather than moved, because the same value is the answer.
    objectives.push_back(objective);
    edit.commit(std::move(document), LocalWorkspaceStore::TaskChanges{});  // no task changed
    return objective;
}

}  // namespace tovren
