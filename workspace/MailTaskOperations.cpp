/*
 * Applies numbered mail operations to a workspace's tasks and records cancelled ones in the
 * document's "mailTaskState". Applying and cancelling both take the document out through an Edit
 * and make their refusals before the commit, so a refused call writes nothing. The two meet
 * through the operation id: apply() refuses an id listed in "cancelledOps", and cancel() refuses
 * an id found in some task's "opIds". A task carries its applied ids and last sequence in its own
 * origin.mailRef, so that record is written in the same commit as the change it accounts for.
 */
#include "workspace/MailTaskOperations.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

#include "workspace/AgentOwnedFields.h"
#include "workspace/LocalWorkspaceStore.h"
#include "workspace/StoreAnswers.h"
#include "workspace/StoreValues.h"
#include "workspace/TaskOperations.h"
#include "workspace/WorkspaceDocument.h"
#include "support/Clock.h"
#include "support/Iso8601.h"

namespace tovren {

namespace {

bool isOperationId(const Json* value) {
    const std::string* text = json::stringOf(value);
    return text && store::matchesIdPattern(*text, 8, 128);
}

// Answers a pointer into `task`, or null when "origin" or its "mailRef" is not an object; it must
// not be used after the task is changed or gone.
const Json* mailRefOf(const Json& task) {
    const Json* origin = json::member(task, "origin");
    const Json* mailRef = json::isObject(origin) ? json::member(*origin, "mailRef") : nullptr;
    return json::isObject(mailRef) ? mailRef : nullptr;
}

bool opIdsContain(const Json& task, const std::string& opId) {
    const Json* mailRef = mailRefOf(task);
    const Json* ids = mailRef ? json::member(*mailRef, "opIds") : nullptr;
    return ids && json::isArrayOfStrings(*ids) &&
           std::find(ids->begin(), ids->end(), Json(opId)) != ids->end();
}

bool mapHas(const Json& state, const char* map, const std::string& key) {
    const Json* entries = json::member(state, map);
    return json::isObject(entries) && entries->contains(key);
}

}  // namespace

MailOpResult MailTaskOperations::apply(const std::string& id, const std::string& taskId,
                                       const Json& body, bool create) {
    const Json* seqValue = json::member(body, "seq");
    // A missing or non-integral "seq" becomes 0 and is refused below with the other values under
    // 1.
    const std::int64_t sequence = seqValue ? json::asIntegral(*seqValue).value_or(0) : 0;
    if (!isOperationId(json::member(body, "opId")) || sequence < 1) {
        throw LocalStoreError(LocalStoreError::Case::invalidTask);
    }
    const std::string opId = json::member(body, "opId")->get<std::string>();

    LocalWorkspaceStore::Edit edit(store_, id);
    // Every refusal below leaves the document as it was.
    const Json state = WorkspaceDocument::mailGuard(edit.document());
    if (mapHas(state, "cancelledOps", opId)) {
        throw LocalStoreError(LocalStoreError::Case::mailCancelled);
    }
    if (mapHas(state, "tombstones", taskId)) {
        throw LocalStoreError(LocalStoreError::Case::mailDeleted);
    }

    const std::size_t notFound = static_cast<std::size_t>(-1);
    const std::size_t index = edit.findTask(taskId).value_or(notFound);
    std::optional<Json> stored;
    if (index != notFound) {
        stored = edit.task(index);
    }
    // The replay test has to come before the create and sequence tests. A repeated create would
    // otherwise be refused because its own task exists, and a repeat of sequence 5 because the
    // task already stores 5.
    if (stored && opIdsContain(*stored, opId)) {
        MailOpResult replay{*stored, true};
        return replay;
    }
    if (stored && create) {
        throw LocalStoreError(LocalStoreError::Case::mailExisting);
    }
    if (stored) {
        if (const Json* mailRef = mailRefOf(*stored)) {
            const Json* opSeq = json::member(*mailRef, "opSeq");
            auto storedSeq = opSeq ? json::asIntegral(*opSeq) : std::nullopt;
            // Equal counts as taken: with 5 stored, 4 and 5 are refused while 6 or 9 pass, so gaps
            // are allowed. A task without an integral "opSeq" sets no lower bound.
            if (storedSeq && *storedSeq >= sequence) {
                throw LocalStoreError::mailSeqTaken(*storedSeq);
            }
        }
    }
    if (!create && !stored) {
        throw LocalStoreError(LocalStoreError::Case::taskNotFound);
    }

    // An update takes the origin from the stored task, so its body cannot move the task to another
    // mail. The pointers lead into `body` or `*stored`, which therefore stay unmodified until the
    // reference is copied below.
    const Json* origin = create ? json::member(body, "origin") : json::member(*stored, "origin");
    const Json* mailRef = json::isObject(origin) ? json::member(*origin, "mailRef") : nullptr;
    const std::string* identity =
        json::isObject(mailRef) ? json::stringOf(json::member(*mailRef, "identity")) : nullptr;
    // The task id must follow from the mail's identity: identity "abc" fits only the task
    // "mail-abc".
    if (!json::isObject(origin) || !json::isString(json::member(*origin, "kind"), "mail") ||
        !identity || taskId != "mail-" + *identity) {
        throw LocalStoreError(LocalStoreError::Case::invalidTask);
    }

    Json task;
    if (create) {
        task = body;
    } else {
        task = *stored;
        // The merge is by top-level member: a value in the body replaces the stored one whole, a
        // null is stored as null, and a member the body leaves out keeps its stored value.
        for (const auto& [key, value] : body.items()) {
            if (key != "id" && key != "origin" && key != "opId" && key != "seq") {
                task[key] = value;
            }
        }
    }
    task.erase("opId");
    task.erase("seq");
    task["id"] = taskId;

    const std::string* title = json::stringOf(json::member(task, "title"));
    // The checks run on the merged task, so an update that sends no title is checked with the
    // stored one.
    TaskOperations::checkTitle(title ? *title : std::string());
    TaskOperations::checkNotes(json::member(task, "notes"));

    Json ref = *mailRef;
    // Earlier ids are carried along so that a late repeat of an older operation is still
    // recognised as a replay. The set drops duplicates and sorts the ids, so their order says
    // nothing about when they were applied.
    std::set<std::string> ids{opId};
    if (stored) {
        if (const Json* storedRef = mailRefOf(*stored)) {
            if (const Json* storedIds = json::member(*storedRef, "opIds");
                json::isArray(storedIds)) {
                for (const Json& value : *storedIds) {
                    if (value.is_string()) {
                        ids.insert(value.get<std::string>());
                    }
                }
            }
        }
    }
    ref["opSeq"] = sequence;
    ref["opIds"] = Json(ids);
    // The origin is rebuilt from these two members, so anything else it held is dropped.
    task["origin"] = Json{{"kind", "mail"}, {"mailRef", std::move(ref)}};

    // Mail operations write whole tasks too: the agent-owned members keep
    // their stored values exactly as for the page's writes.
    task =
        preserveOwnedAgentFields(stored ? &*stored : nullptr, std::move(task), store_.nowMillis());

    Json document = edit.takeDocument();
    Json& tasks = document["tasks"];
    if (!tasks.is_array()) {
        tasks = Json::array();
    }
    // `index` was found before the document was taken and still fits, since the list has not
    // changed since. With three tasks, an update of the second replaces position 1, while a new
    // task gets position 3 and is appended.
    const std::size_t position = index != notFound ? index : tasks.size();
    if (position < tasks.size()) {
        tasks[position] = std::move(task);
    } else {
        tasks.push_back(std::move(task));
    }
    // The position counts in the list after the change, which is right for a replaced and an
    // appended task alike; no task was removed.
    auto written = edit.commit(std::move(document), {{}, {position}});
    return MailOpResult{written->at("tasks").at(position), false};
}

void MailTaskOperations::cancel(const std::string& id, const std::string& opId) {
    if (!store::matchesIdPattern(opId, 8, 128)) {
        throw LocalStoreError(LocalStoreError::Case::invalidTask);
    }
    LocalWorkspaceStore::Edit edit(store_, id);
    // The caller names no task, so every task's applied ids are searched. This must happen before
    // the document is taken out.
    if (const Json* list = json::member(edit.document(), "tasks"); json::isArray(list)) {
        for (const Json& task : *list) {
            if (opIdsContain(task, opId)) {
                throw LocalStoreError(LocalStoreError::Case::mailApplied);
            }
        }
    }
    Json document = edit.takeDocument();
    Json state = WorkspaceDocument::mailGuard(document);
    if (!json::isObject(json::member(state, "cancelledOps"))) {
        state["cancelledOps"] = Json::object();
    }
    // Cancelling the same id again only renews its time. The id need not be known yet, which is
    // how an operation still on its way gets refused when it arrives.
    state["cancelledOps"][opId] = iso8601::format(store_.clock().now());
    document["mailTaskState"] = std::move(state);
    edit.commit(std::move(document), LocalWorkspaceStore::TaskChanges{});  // no task changed
}

bool MailTaskOperations::isTombstone(const std::string& id, const std::string& taskId) {
    auto document = store_.document(id);
    return mapHas(WorkspaceDocument::mailGuard(*document), "tombstones", taskId);
}

}  // namespace tovren
