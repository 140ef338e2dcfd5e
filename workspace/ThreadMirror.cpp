/*
 * Keeps a task's "agent.thread" record in step with the agent session working on it, and settles
 * whether the dispatcher or a person owns that thread. mirror checks a report, refuses it when the
 * task belongs to another session, and merges it with the stored thread. It then asks
 * AgentStatusDoor::threadTurn whether the turn calls for a review or closes the task. Closing is a
 * second write through TaskOperations::update, made after the thread is committed. takeOwner hands
 * the thread to a person directly, under the same rule that the session must match.
 */
#include "workspace/ThreadMirror.h"

#include <nlohmann/json.hpp>

#include "workspace/AgentStatusDoor.h"
#include "workspace/LocalWorkspaceStore.h"
#include "workspace/StoreValues.h"
#include "workspace/TaskOperations.h"

namespace tovren {

namespace {

bool isThreadState(const Json* value) {
    for (const char* state : {"working", "needs-you", "finished", "gone", "unread"}) {
        if (json::isString(value, state)) {
            return true;
        }
    }
    return false;
}

// Clears the pending question when a person takes over; the rest of the agent record stays,
// including its session id.
void removeAgentQuestion(Json& agent) {
    for (const char* key : {"state", "question", "askedAt", "forAgent"}) {
        agent.erase(key);
    }
}

}  // namespace

Json ThreadMirror::mirror(const std::string& id, const std::string& taskId, const Json& body) {
    const LocalStoreError invalid(LocalStoreError::Case::invalidThread);
    const std::string* sessionId = json::stringOf(json::member(body, "sessionId"));
    const Json* engine = json::member(body, "engine");
    const Json* state = json::member(body, "state");
    const Json* kindValue = json::member(body, "kind");
    const Json* lastAt = json::member(body, "lastAt");
    // Checked before an edit is opened, so a malformed report fails without touching the
    // workspace.
    if (!sessionId || sessionId->empty() || !store::isEngine(engine) || !isThreadState(state) ||
        !(json::isString(kindValue, "run") || json::isString(kindValue, "opened")) ||
        !json::isNumber(lastAt)) {
        throw invalid;
    }
    const bool opened = json::isString(kindValue, "opened");
    const std::string* openId = json::stringOf(json::member(body, "openId"));
    // An opened thread is recognised by its openId, so it cannot go without one; a run needs none.
    if (opened && (!openId || openId->empty())) {
        throw invalid;
    }
    const Json* humanTurnsValue = json::member(body, "humanTurns");
    // A boolean is refused here instead of being handed to the number conversion below.
    if (humanTurnsValue && humanTurnsValue->is_boolean()) {
        throw invalid;
    }
    const std::optional<std::int64_t> humanTurns = json::truncatedInteger(humanTurnsValue);

    LocalWorkspaceStore::Edit edit(store_, id);
    const std::size_t index = edit.taskIndex(taskId);
    Json task = edit.task(index);
    Json agent = store::objectOrEmpty(json::member(task, "agent"));
    const Json* storedThreadValue = json::member(agent, "thread");
    // A copy, so the old thread can still be read while its replacement is built. Anything but an
    // object becomes null and counts as no stored thread.
    const Json storedThread = json::isObject(storedThreadValue) ? *storedThreadValue : Json();
    const bool hasStoredThread = storedThread.is_object();

    if (hasStoredThread) {
        // A task holds one thread at a time. A stored thread without a session id raises no
        // conflict here.
        if (const std::string* storedSession =
                json::stringOf(json::member(storedThread, "sessionId"));
            storedSession && *storedSession != *sessionId) {
            throw LocalStoreError::launchConflict("other-session");
        }
    }
    // A run is matched by the agent's session id when there is one. An opened thread must instead
    // match the app and openId noted in "openedIn", which ties it to that particular opening.
    if (!opened) {
        if (const std::string* agentSession = json::stringOf(json::member(agent, "sessionId"));
            agentSession && *agentSession != *sessionId) {
            throw LocalStoreError::launchConflict("other-session");
        }
    } else {
        const Json* openedIn = json::member(agent, "openedIn");
        if (!json::isObject(openedIn) || json::member(*openedIn, "app") == nullptr ||
            *json::member(*openedIn, "app") != *engine ||
            !json::isString(json::member(*openedIn, "openId"), *openId)) {
            throw LocalStoreError::launchConflict("not-opened");
        }
    }

    // The kind decides the owner just for a first report; afterwards the stored owner stands.
    std::string owner = opened ? "person" : "dispatcher";
    if (hasStoredThread) {
        if (const std::string* storedOwner = json::stringOf(json::member(storedThread, "owner"))) {
            owner = *storedOwner;
        }
    }
    // Two or more human turns move the thread from the dispatcher to a person: a count of 1 leaves
    // it, 2 takes it over. Nothing in mirror gives it back to the dispatcher.
    const bool takeOver = owner == "dispatcher" && humanTurns && *humanTurns >= 2;
    if (takeOver) {
        owner = "person";
    }

    // Built afresh, so a member of the stored thread survives only if it is carried over below.
    Json thread{{"engine", *engine}, {"sessionId", *sessionId}, {"kind", *kindValue},
                {"owner", owner},    {"state", *state},         {"lastAt", *lastAt}};
    // An "unread" report does not replace a state already known: a stored "finished" stays.
    // Without a stored state, "unread" itself is kept.
    if (json::isString(state, "unread") && hasStoredThread && storedThread.contains("state")) {
        thread["state"] = storedThread["state"];
    }
    if (humanTurns) {
        const Json* storedTurnsValue =
            hasStoredThread ? json::member(storedThread, "humanTurns") : nullptr;
        auto storedTurns = storedTurnsValue ? json::asIntegral(*storedTurnsValue) : std::nullopt;
        // The larger count wins, so a report of 1 after a stored 3 leaves 3. A stored value that
        // is not an integer counts as 0.
        thread["humanTurns"] = std::max(*humanTurns, storedTurns.value_or(0));
    }
    // A takeover in this report gets a fresh stamp; otherwise the earlier one is carried along, so
    // later reports do not change when or how the person took over.
    if (takeOver) {
        thread["ownedBy"] = "turn";
        thread["ownedAt"] = store_.nowMillis();
    } else if (hasStoredThread) {
        for (const char* key : {"ownedBy", "ownedAt"}) {
            if (storedThread.contains(key)) {
                thread[key] = storedThread[key];
            }
        }
    }
    // Carried over before threadTurn is called, as that call is given this thread.
    if (hasStoredThread && storedThread.contains("reviewedAt")) {
        thread["reviewedAt"] = storedThread["reviewedAt"];
    }

    const Json* endedAtValue = json::member(body, "endedAt");
    std::optional<double> endedAt;
    if (json::isNumber(endedAtValue)) {
        endedAt = endedAtValue->get<double>();
    }
    // At this point the task still holds its old agent record; the merged thread is passed
    // separately and is put into the task further down.
    auto turn = AgentStatusDoor::threadTurn(task, thread, endedAt, json::member(body, "branch"));
    std::optional<Json> closeRecord;
    if (turn.kind == AgentStatusDoor::ThreadTurn::Kind::review) {
        // For a run the launch's run id comes first, then the assignee's, and the session-based id
        // is the last resort. An opened thread uses the session-based id directly.
        std::string runId = "thread-" + *sessionId;
        if (!opened) {
            const Json* launch = json::member(agent, "launch");
            const Json* assignee = json::member(task, "assignee");
            if (const std::string* launchRun =
                    launch ? json::stringOf(json::member(*launch, "runId")) : nullptr) {
                runId = *launchRun;
            } else if (const std::string* assigneeRun =
                           assignee ? json::stringOf(json::member(*assignee, "runId")) : nullptr) {
                runId = *assigneeRun;
            }
        }
        const bool codex = json::isString(engine, "codex");
        Json review{
            {"runId", runId},
            {"engine", *engine},
            {"message", std::string(codex ? "Codex" : "Claude") + " finished in the thread."},
            {"endedAt", turn.at},
            {"sessionId", *sessionId}};
        // An origin outside these three values is left off the review.
        if (const std::string* origin = json::stringOf(json::member(agent, "origin"));
            origin && (*origin == "handed" || *origin == "picked" || *origin == "session")) {
            review["origin"] = *origin;
        }
        task["review"] = std::move(review);
        // The same time goes into the review's "endedAt" and the thread's "reviewedAt"; their
        // equality later shows that the review belongs to this turn.
        thread["reviewedAt"] = turn.at;
    } else if (turn.kind == AgentStatusDoor::ThreadTurn::Kind::close) {
        thread["reviewedAt"] = turn.at;
        // Held back until the thread is committed, because update opens an edit of its own.
        closeRecord = std::move(turn.record);
    }

    // The person resumed the session the review was about.
    if (owner == "person" &&
        (json::isString(state, "working") || json::isString(state, "needs-you"))) {
        const Json* review = json::member(task, "review");
        const Json* reviewEnded =
            json::isObject(review) ? json::member(*review, "endedAt") : nullptr;
        const Json* reviewedAt = json::member(thread, "reviewedAt");
        // Both session and time must match, so a review from another session or with another end
        // time stays on the task.
        if (json::isObject(review) &&
            json::isString(json::member(*review, "sessionId"), *sessionId) &&
            json::isNumber(reviewEnded) && json::isNumber(reviewedAt) &&
            reviewEnded->get<double>() == reviewedAt->get<double>()) {
            task.erase("review");
        }
    }

    agent["thread"] = std::move(thread);
    if (takeOver) {
        removeAgentQuestion(agent);
    }
    task["agent"] = std::move(agent);

    Json written = edit.commitTask(index, std::move(task));
    if (!closeRecord) {
        return written;
    }
    // Going through update rather than setting "done" above lets a recurring task get its next
    // occurrence. The answer is then the task as this second write left it.
    return TaskOperations(store_).update(
        id, taskId, Json{{"done", true}, {"agentDone", std::move(*closeRecord)}});
}

Json ThreadMirror::takeOwner(const std::string& id, const std::string& taskId,
                             const std::string& sessionId) {
    LocalWorkspaceStore::Edit edit(store_, id);
    const std::size_t index = edit.taskIndex(taskId);
    Json task = edit.task(index);
    Json agent = store::objectOrEmpty(json::member(task, "agent"));
    Json thread = store::objectOrEmpty(json::member(agent, "thread"));

    // A task whose thread has not been mirrored yet is matched by the agent record's session id
    // instead. If neither names a session, there is nothing to take over.
    const std::string* threadSession = json::stringOf(json::member(thread, "sessionId"));
    if (!threadSession) {
        threadSession = json::stringOf(json::member(agent, "sessionId"));
    }
    if (!threadSession || *threadSession != sessionId) {
        throw LocalStoreError::launchConflict("other-session");
    }
    const std::string* engine = json::stringOf(json::member(thread, "engine"));
    if (!engine) {
        engine = json::stringOf(json::member(agent, "engine"));
    }
    // An engine that is missing or unknown is answered with the same conflict as a wrong session.
    if (!engine || (*engine != "claude" && *engine != "codex")) {
        throw LocalStoreError::launchConflict("other-session");
    }
    // Taking over twice is harmless: the task is answered without a commit, and the first
    // takeover's stamp remains.
    if (json::isString(json::member(thread, "owner"), "person")) {
        Json unchanged = task;
        return unchanged;
    }
    const std::int64_t now = store_.nowMillis();
    // With no thread stored yet, a minimal one is made from the agent record, where "waiting"
    // becomes "needs-you" and any other state "working". This must come before
    // removeAgentQuestion, which erases the state read here.
    if (thread.empty()) {
        thread =
            Json{{"engine", *engine},
                 {"sessionId", sessionId},
                 {"kind", "run"},
                 {"state", json::isString(json::member(agent, "state"), "waiting") ? "needs-you"
                                                                                   : "working"},
                 {"lastAt", now}};
    }
    thread["owner"] = "person";
    // Tells a takeover by this call apart from the one mirror derives from human turns, which is
    // stamped "turn".
    thread["ownedBy"] = "jump";
    thread["ownedAt"] = now;
    agent["thread"] = std::move(thread);
    removeAgentQuestion(agent);
    task["agent"] = std::move(agent);

    return edit.commitTask(index, std::move(task));
}

}  // namespace tovren
