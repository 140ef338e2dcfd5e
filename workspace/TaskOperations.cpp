/*
 * Creates, patches, reads and deletes single tasks in a workspace document, and attaches agent
 * sessions to tasks by their ledger key. The writing methods check their input first, then open an
 * Edit, look up task positions, take the document out, change it and commit it together with the
 * positions that were removed or changed. Those positions refer to the list as it was before the
 * change, so they must be gathered before anything is erased. The answers come from the document
 * that commit returns. Completing a task may also append the next one of its series.
 */
#include "workspace/TaskOperations.h"

#include <nlohmann/json.hpp>

#include "workspace/AgentOwnedFields.h"
#include "workspace/LocalWorkspaceStore.h"
#include "workspace/StoreAnswers.h"
#include "workspace/StoreValues.h"
#include "workspace/WorkspaceDocument.h"
#include "workspace/TaskRecurrence.h"
#include "support/Clock.h"
#include "support/Iso8601.h"
#include "support/Text.h"

namespace tovren {

namespace {

constexpr std::size_t titleLimit = 500;
constexpr std::size_t notesLimit = 16000;

// The document's task list, made an array when it is not one. Elements that
// are not objects stay; every lookup skips them.
Json& taskList(Json& document) {
    Json& list = document["tasks"];
    if (!list.is_array()) {
        list = Json::array();
    }
    return list;
}

// Removes the elements at `indices` (ascending) from the array `list`.
void eraseTasks(Json& list, const std::vector<std::size_t>& indices) {
    // Compacts in one pass, keeping the order of the rest: erasing {1, 3} from [a, b, c, d] moves
    // c to position 1 and shrinks the list to [a, c]. The indices must be ascending because a
    // single cursor walks them.
    auto& elements = list.get_ref<Json::array_t&>();
    std::size_t next = 0;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < elements.size(); ++i) {
        if (next < indices.size() && indices[next] == i) {
            ++next;
            continue;
        }
        // Skips moving an element onto itself while nothing has been erased yet.
        if (kept != i) {
            elements[kept] = std::move(elements[i]);
        }
        ++kept;
    }
    elements.resize(kept);
}

// A title that is not a string reads as empty, so checkTitle refuses it as an empty title.
std::string textOrEmpty(const Json* value) {
    const std::string* text = json::stringOf(value);
    return text ? *text : std::string();
}

}  // namespace

void TaskOperations::checkTitle(std::string_view title) {
    // Trimming serves the emptiness test alone; the limit below counts the title as given,
    // surrounding spaces included.
    if (text::trimWhitespaceAndLineBreaks(title).empty()) {
        throw LocalStoreError(LocalStoreError::Case::emptyTitle);
    }
    if (text::characterCount(title) > titleLimit) {
        throw LocalStoreError(LocalStoreError::Case::titleTooLong);
    }
}

void TaskOperations::checkNotes(const Json* notes) {
    // Notes that are missing or not a string pass, since there is no text to measure.
    if (const std::string* text = json::stringOf(notes);
        text && text::characterCount(*text) > notesLimit) {
        throw LocalStoreError(LocalStoreError::Case::notesTooLong);
    }
}

Json TaskOperations::create(const std::string& id, const Json& body) {
    checkTitle(textOrEmpty(json::member(body, "title")));
    checkNotes(json::member(body, "notes"));
    const std::string* taskId = json::stringOf(json::member(body, "id"));
    if (!taskId || taskId->empty()) {
        throw LocalStoreError(LocalStoreError::Case::invalidTask);
    }

    Json task = body;
    static const Json defaults{{"channelId", "product"}, {"plannedMin", 30},
                               {"priority", "none"},     {"done", false},
                               {"dayISO", ""},           {"subtasks", Json::array()}};
    // A default fills in just for an absent key, so a member the body sets to null or to another
    // type stays as sent.
    for (const auto& [key, value] : defaults.items()) {
        if (!task.contains(key)) {
            task[key] = value;
        }
    }

    LocalWorkspaceStore::Edit edit(store_, id);
    // Every stored task with this id gives way; the first one is the task
    // being replaced.
    const LocalWorkspaceStore::TaskChanges changes{edit.tasksWithId(*taskId), {}};
    Json document = edit.takeDocument();
    Json& list = taskList(document);
    std::optional<Json> previous;
    if (!changes.removed.empty()) {
        // Moved out before eraseTasks, which overwrites or drops that slot. The replaced task is
        // needed afterwards so that preserveOwnedAgentFields can compare it with the new one.
        previous = std::move(list[changes.removed.front()]);
    }
    eraseTasks(list, changes.removed);
    list.push_back(preserveOwnedAgentFields(previous ? &*previous : nullptr, std::move(task),
                                            store_.nowMillis()));

    auto written = edit.commit(std::move(document), changes);
    // The task was pushed last, so the final element is the one just written.
    return written->at("tasks").back();
}

Json TaskOperations::update(const std::string& id, const std::string& taskId, const Json& patch) {
    // A patch without a title leaves the stored one unchecked, while one that sets the title to a
    // number is refused as empty.
    if (const Json* title = json::member(patch, "title")) {
        checkTitle(textOrEmpty(title));
    }
    checkNotes(json::member(patch, "notes"));

    LocalWorkspaceStore::Edit edit(store_, id);
    const std::size_t index = edit.taskIndex(taskId);
    Json document = edit.takeDocument();
    Json& list = document["tasks"];
    // A copy, because list[index] is overwritten below while the earlier task is still needed for
    // comparison.
    const Json stored = list[index];
    Json patched = stored;
    if (patch.is_object()) {
        for (const auto& [key, value] : patch.items()) {
            // The id is what comments and lookups refer to, so a patch cannot rename a task.
            if (key != "id") {
                patched[key] = value;
            }
        }
    }
    patched["id"] = taskId;
    list[index] = preserveOwnedAgentFields(&stored, std::move(patched), store_.nowMillis());

    // Looks at the patch, not at a change from open to done. Sending done again repeats the call,
    // and addNextOccurrence then adds nothing while a later open occurrence exists.
    if (json::isTrue(json::member(patch, "done"))) {
        // A copy keeps the completed task independent of the list, whose elements can move in
        // memory when the next occurrence is appended. That one goes at the end, so index stays
        // valid.
        const Json completed = list[index];
        addNextOccurrence(list, completed, store_.nowMillis());
    }

    auto written = edit.commit(std::move(document), {{}, {index}});
    return written->at("tasks").at(index);
}

Json TaskOperations::task(const std::string& id, const std::string& taskId) {
    auto document = store_.document(id);
    const Json* list = json::member(*document, "tasks");
    auto index = list ? store::findTask(*list, taskId) : std::nullopt;
    if (!index) {
        throw LocalStoreError(LocalStoreError::Case::taskNotFound);
    }
    return (*list)[*index];
}

void TaskOperations::remove(const std::string& id, const std::string& taskId) {
    LocalWorkspaceStore::Edit edit(store_, id);
    const LocalWorkspaceStore::TaskChanges changes{edit.tasksWithId(taskId), {}};
    // Checked before the document is taken out, so deleting an unknown task changes nothing.
    if (changes.removed.empty()) {
        throw LocalStoreError(LocalStoreError::Case::taskNotFound);
    }
    Json document = edit.takeDocument();
    eraseTasks(document["tasks"], changes.removed);

    if (taskId.starts_with("mail-")) {
        // The mail state is copied out, given the deleted id with the time of deletion, and put
        // back, which keeps its other members. It is part of the same commit as the removal, so
        // the two are written together.
        Json state = WorkspaceDocument::mailGuard(document);
        if (!json::isObject(json::member(state, "tombstones"))) {
            state["tombstones"] = Json::object();
        }
        state["tombstones"][taskId] = iso8601::format(store_.clock().now());
        document["mailTaskState"] = std::move(state);
    }
    edit.commit(std::move(document), changes);
}

TaskUpsert TaskOperations::upsertByLedgerKey(const std::string& id, const Json& body) {
    const Json* session = json::member(body, "agentSession");
    const std::string* ledgerKey =
        json::isObject(session) ? json::stringOf(json::member(*session, "ledgerKey")) : nullptr;
    if (!ledgerKey || ledgerKey->empty()) {
        throw LocalStoreError(LocalStoreError::Case::invalidTask);
    }

    LocalWorkspaceStore::Edit edit(store_, id);
    std::optional<std::size_t> index;
    // The first task with the key wins; tasks without an agent session object are passed over.
    if (const Json* list = json::member(edit.document(), "tasks"); json::isArray(list)) {
        for (std::size_t i = 0; i < list->size(); ++i) {
            const Json* existing = json::member((*list)[i], "agentSession");
            if (json::isObject(existing) &&
                json::isString(json::member(*existing, "ledgerKey"), *ledgerKey)) {
                index = i;
                break;
            }
        }
    }
    if (!index) {
        // create takes the same document out again.
        edit.giveBack();
        // Here the body must also satisfy create, with a title and an id; an update of an existing
        // task needs just the session and its key.
        return TaskUpsert{create(id, body), true};
    }

    Json document = edit.takeDocument();
    Json& task = document["tasks"][*index];
    // Only the session and run fields are taken from the body, so a title or notes sent along do
    // not change the existing task.
    task["agentSession"] = *session;
    if (const std::string* runId = json::stringOf(json::member(body, "lastRunId"))) {
        task["lastRunId"] = *runId;
        // The run's time counts just when the body names a run, and falls back to now when it
        // gives none.
        if (const Json* at = json::member(body, "lastRunAt")) {
            task["lastRunAt"] = *at;
        } else {
            task["lastRunAt"] = store_.nowMillis();
        }
    }
    auto written = edit.commit(std::move(document), {{}, {*index}});
    return TaskUpsert{written->at("tasks").at(*index), false};
}

}  // namespace tovren
