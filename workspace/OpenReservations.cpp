/*
 * Reserves a task for a desktop app and releases it again, with the state kept in the task's
 * "agent" member. reserve() writes the reservation to "openedIn"; release() clears it and adds its
 * id to "closedOpenIds", which reserve() consults before accepting an id. Both change a copy of
 * the task and write it with commitTask() as the last step, so a refusal leaves the stored task
 * alone.
 */
#include "workspace/OpenReservations.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "workspace/LocalStoreError.h"
#include "workspace/LocalWorkspaceStore.h"
#include "workspace/StoreValues.h"

namespace tovren {

namespace {

std::string stringOrEmpty(const Json& body, const char* key) {
    const std::string* text = json::stringOf(json::member(body, key));
    return text ? *text : std::string();
}

// A value that is not a list of strings counts as an empty list, and the next write puts the new
// list in its place.
Json closedIdsOf(const Json& agent) {
    const Json* ids = json::member(agent, "closedOpenIds");
    return ids && json::isArrayOfStrings(*ids) ? *ids : Json::array();
}

bool containsId(const Json& ids, const std::string& id) {
    return std::find(ids.begin(), ids.end(), Json(id)) != ids.end();
}

bool present(const Json* value) { return value && !value->is_null(); }

}  // namespace

Json OpenReservations::reserve(const std::string& id, const std::string& taskId, const Json& body) {
    const std::string openId = stringOrEmpty(body, "openId");
    const std::string app = stringOrEmpty(body, "app");
    const std::string dir = stringOrEmpty(body, "dir");
    if (!store::matchesIdPattern(openId, 6, 100) || (app != "claude" && app != "codex") ||
        !dir.starts_with("/")) {
        throw LocalStoreError::invalidOpen("invalid open");
    }

    LocalWorkspaceStore::Edit edit(store_, id);
    const std::size_t index = edit.taskIndex(taskId);
    Json task = edit.task(index);
    if (json::isTrue(json::member(task, "done")) || json::isTrue(json::member(task, "archived"))) {
        throw LocalStoreError::launchConflict("task-closed");
    }
    Json agent = store::objectOrEmpty(json::member(task, "agent"));
    Json closedIds = closedIdsOf(agent);
    if (containsId(closedIds, openId)) {
        throw LocalStoreError::launchConflict("closed");
    }

    const std::int64_t now = store_.nowMillis();
    const Json* previous = json::member(agent, "openedIn");
    if (json::isObject(previous)) {
        if (auto at = json::truncatedInteger(json::member(*previous, "at"))) {
            auto age = store::elapsedMillis(now, *at);
            // An age of 86,399,999 ms is still current and 86,400,000 is not. A reservation
            // without a readable "at" does not count as current either.
            if (age && *age <= lifeMillis) {
                // Repeating the current id answers the stored task without a write, so it does not
                // extend the reservation: "at" keeps its first value.
                if (json::isString(json::member(*previous, "openId"), openId)) {
                    return task;
                }
                throw LocalStoreError::launchConflict("opened");
            }
        }
    }

    // A launch with a run id counts as busy until the first "launchLog" entry for that run has
    // "settledAt". With no entry for the run, or no usable log, it stays busy.
    bool busy = false;
    const Json* launch = json::member(agent, "launch");
    if (const std::string* launchRun =
            launch ? json::stringOf(json::member(*launch, "runId")) : nullptr) {
        busy = true;
        if (const Json* log = json::member(agent, "launchLog");
            log && json::isArrayOfObjects(*log)) {
            for (const Json& entry : *log) {
                if (json::isString(json::member(entry, "runId"), *launchRun)) {
                    busy = !entry.contains("settledAt");
                    break;
                }
            }
        }
    }
    if (present(json::member(task, "assignee")) || present(json::member(agent, "pendingLaunch")) ||
        busy) {
        throw LocalStoreError::launchConflict("agent");
    }

    // Closes the id of the lapsed reservation being replaced: when "open-b2" takes over from
    // "open-a1", "open-a1" joins the closed ids. `previous` points into `agent`, so this has to
    // run before "openedIn" is overwritten below.
    if (present(previous)) {
        if (const std::string* previousId = json::stringOf(json::member(*previous, "openId"));
            previousId && !containsId(closedIds, *previousId)) {
            closedIds.push_back(*previousId);
        }
    }
    agent["closedOpenIds"] = std::move(closedIds);
    agent["openedIn"] = Json{{"openId", openId}, {"app", app}, {"dir", dir}, {"at", now}};
    agent.erase("thread");
    agent.erase("forAgent");
    task["agent"] = std::move(agent);

    return edit.commitTask(index, std::move(task));
}

Json OpenReservations::release(const std::string& id, const std::string& taskId, const Json& body) {
    const std::string* openId = json::stringOf(json::member(body, "openId"));
    if (!openId || openId->empty()) {
        throw LocalStoreError::invalidOpen("openId is required");
    }

    LocalWorkspaceStore::Edit edit(store_, id);
    const std::size_t index = edit.taskIndex(taskId);
    Json task = edit.task(index);
    Json agent = store::objectOrEmpty(json::member(task, "agent"));
    Json closedIds = closedIdsOf(agent);
    // The id is closed even when it is not the current reservation, so a release that arrives
    // before its reserve makes that reserve fail. A second release adds no duplicate.
    if (!containsId(closedIds, *openId)) {
        closedIds.push_back(*openId);
    }
    agent["closedOpenIds"] = std::move(closedIds);

    // Only the matching reservation is cleared; releasing an old id leaves a newer one in place.
    if (const Json* openedIn = json::member(agent, "openedIn");
        json::isObject(openedIn) && !openedIn->empty() &&
        json::isString(json::member(*openedIn, "openId"), *openId)) {
        agent.erase("openedIn");
    }
    // Depends on the step above: an "opened" thread goes only once no "openedIn" is left, and a
    // thread of another kind stays.
    if (const Json* thread = json::member(agent, "thread");
        !agent.contains("openedIn") && json::isObject(thread) &&
        json::isString(json::member(*thread, "kind"), "opened")) {
        agent.erase("thread");
    }
    task["agent"] = std::move(agent);

    return edit.commitTask(index, std::move(task));
}

}  // namespace tovren
