// The mirrored agent thread on a task: who owns it (the dispatcher or the
// person), and the review or close a finished thread raises.
#include "app/workspace/AgentStatusDoor.h"
#include "app/workspace/LocalWorkspaceStore.h"
#include "app/workspace/StoreValues.h"

namespace tovren {

namespace {

// An absent or non-string value matches none of the names, so it is refused like an unknown state.
bool isThreadState(const Json* value) {
    for (const char* state : {"working", "needs-you", "finished", "gone", "unread"}) {
        if (store::isString(value, state)) {
            return true;
        }
    }
    return false;
}

// Erasing an absent key does nothing, so this also works on an agent with no open question. The
// agent's thread, session and engine stay.
void removeQuestion(Json& agent) {
    for (const char* key : {"state", "question", "askedAt", "forAgent"}) {
        agent.erase(key);
    }
}

}  // namespace

// Merges one report about a session into the task's agent record. The body is checked first, then
// compared with what the task already knows of its session; only then is a new thread record
// built, a review or close derived from it, and everything committed in one document. Bad input
// throws invalidThread, and a report for the wrong session throws a launch conflict; both come
// before the commit.
Json LocalWorkspaceStore::mirrorThread(const std::string& id, const std::string& taskId,
                                       const Json& body) {
    const LocalStoreError invalid(LocalStoreError::Case::invalidThread);
    const std::string* sessionId = store::stringOf(store::member(body, "sessionId"));
    const Json* engine = store::member(body, "engine");
    const Json* state = store::member(body, "state");
    const Json* kindValue = store::member(body, "kind");
    const Json* lastAt = store::member(body, "lastAt");
    if (!sessionId || sessionId->empty() || !store::isEngine(engine) || !isThreadState(state) ||
        !(store::isString(kindValue, "run") || store::isString(kindValue, "opened")) ||
        !store::isNumber(lastAt)) {
        throw invalid;
    }
    const bool opened = store::isString(kindValue, "opened");
    const std::string* openId = store::stringOf(store::member(body, "openId"));
    // The open id is what ties an "opened" thread to its task further down, so that kind cannot do
    // without it; a "run" may omit it.
    if (opened && (!openId || openId->empty())) {
        throw invalid;
    }
    const Json* humanTurnsValue = store::member(body, "humanTurns");
    // Only a boolean is refused. Another value that is not a number, such as the string "2", reads
    // as nullopt below and counts as not given.
    if (humanTurnsValue && humanTurnsValue->is_boolean()) {
        throw invalid;
    }
    const std::optional<std::int64_t> humanTurns = store::wholeMillis(humanTurnsValue);

    Edit edit(*this, id);
    const std::size_t index = edit.taskIndex(taskId);
    // The changes are made on copies of the task and its agent, which go back into the document
    // just before the commit.
    Json task = edit.document()["tasks"][index];
    Json agent = store::objectOrEmpty(store::member(task, "agent"));
    const Json* storedThreadValue = store::member(agent, "thread");
    const Json storedThread = store::isObject(storedThreadValue) ? *storedThreadValue : Json();
    const bool hasStoredThread = storedThread.is_object();

    // A task mirrors one session at a time: once a thread is stored, a report from another session
    // is turned away. A stored thread without a string session id does not block.
    if (hasStoredThread) {
        if (const std::string* storedSession =
                store::stringOf(store::member(storedThread, "sessionId"));
            storedSession && *storedSession != *sessionId) {
            throw LocalStoreError::launchConflict("other-session");
        }
    }
    // A run is matched against the agent's own session id, if it has one. An opened thread must
    // instead match the stored opening on both app and open id, so a missing "openedIn" is a
    // conflict.
    if (!opened) {
        if (const std::string* agentSession = store::stringOf(store::member(agent, "sessionId"));
            agentSession && *agentSession != *sessionId) {
            throw LocalStoreError::launchConflict("other-session");
        }
    } else {
        const Json* openedIn = store::member(agent, "openedIn");
        if (!store::isObject(openedIn) || store::member(*openedIn, "app") == nullptr ||
            *store::member(*openedIn, "app") != *engine ||
            !store::isString(store::member(*openedIn, "openId"), *openId)) {
            throw LocalStoreError::launchConflict("not-opened");
        }
    }

    // The kind decides the owner only for a first report. After that the stored owner stands, so a
    // run the person has taken over is not handed back by its next report.
    std::string owner = opened ? "person" : "dispatcher";
    if (hasStoredThread) {
        if (const std::string* storedOwner =
                store::stringOf(store::member(storedThread, "owner"))) {
            owner = *storedOwner;
        }
    }
    // Two human turns move a dispatcher's thread to the person: a count of 1 changes nothing, 2
    // takes over. For a thread the person already owns this is false, which keeps the first
    // takeover's mark and time from being overwritten.
    const bool takeOver = owner == "dispatcher" && humanTurns && *humanTurns >= 2;
    if (takeOver) {
        owner = "person";
    }

    // The record is built anew rather than patched, so a stored field survives only if it is
    // carried over below. A new field that must outlast a report needs its own copy step here.
    Json thread{{"engine", *engine}, {"sessionId", *sessionId}, {"kind", *kindValue},
                {"owner", owner},    {"state", *state},         {"lastAt", *lastAt}};
    // "unread" says nothing new about the session, so the last known state is kept. It is stored
    // as such only when there is no earlier state.
    if (store::isString(state, "unread") && hasStoredThread && storedThread.contains("state")) {
        thread["state"] = storedThread["state"];
    }
    if (humanTurns) {
        const Json* storedTurnsValue =
            hasStoredThread ? store::member(storedThread, "humanTurns") : nullptr;
        auto storedTurns = storedTurnsValue ? json::asIntegral(*storedTurnsValue) : std::nullopt;
        // The count never goes down while reports carry one: with 5 stored and 3 reported, 5
        // stays. A stored value that cannot be read counts as 0.
        thread["humanTurns"] = std::max(*humanTurns, storedTurns.value_or(0));
    }
    if (takeOver) {
        thread["ownedBy"] = "turn";
        thread["ownedAt"] = nowMillis();
    } else if (hasStoredThread) {
        for (const char* key : {"ownedBy", "ownedAt"}) {
            if (storedThread.contains(key)) {
                thread[key] = storedThread[key];
            }
        }
    }
    // This has to be in place before threadTurn is called, because that call is given the new
    // thread and not the stored one.
    if (hasStoredThread && storedThread.contains("reviewedAt")) {
        thread["reviewedAt"] = storedThread["reviewedAt"];
    }

    const Json* endedAtValue = store::member(body, "endedAt");
    std::optional<double> endedAt;
    if (store::isNumber(endedAtValue)) {
        endedAt = endedAtValue->get<double>();
    }
    // The task passed here still holds its old agent record; the new thread goes in as a separate
    // argument.
    auto turn = AgentStatusDoor::threadTurn(task, thread, endedAt, store::member(body, "branch"));
    std::optional<Json> closeRecord;
    if (turn.kind == AgentStatusDoor::ThreadTurn::Kind::review) {
        // The review names the run it belongs to. For a run that is the launch's run id, else the
        // assignee's; an opened thread, or a run with neither, gets an id made from the session,
        // so session "abc" gives "thread-abc".
        std::string runId = "thread-" + *sessionId;
        if (!opened) {
            const Json* launch = store::member(agent, "launch");
            const Json* assignee = store::member(task, "assignee");
            if (const std::string* launchRun =
                    launch ? store::stringOf(store::member(*launch, "runId")) : nullptr) {
                runId = *launchRun;
            } else if (const std::string* assigneeRun =
                           assignee ? store::stringOf(store::member(*assignee, "runId"))
                                    : nullptr) {
                runId = *assigneeRun;
            }
        }
        const bool codex = store::isString(engine, "codex");
        Json review{
            {"runId", runId},
            {"engine", *engine},
            {"message", std::string(codex ? "Codex" : "Claude") + " finished in the thread."},
            {"endedAt", turn.at},
            {"sessionId", *sessionId}};
        // Just these three origins are passed on; with another value, or none, the review has no
        // "origin" member.
        if (const std::string* origin = store::stringOf(store::member(agent, "origin"));
            origin && (*origin == "handed" || *origin == "picked" || *origin == "session")) {
            review["origin"] = *origin;
        }
        task["review"] = std::move(review);
        // The same time goes into the review's "endedAt" and the thread's "reviewedAt". The check
        // for a resumed session relies on that equality to recognise the review it may remove.
        thread["reviewedAt"] = turn.at;
    } else if (turn.kind == AgentStatusDoor::ThreadTurn::Kind::close) {
        thread["reviewedAt"] = turn.at;
        // Kept aside until the thread has been committed, since closing the task is a separate
        // update.
        closeRecord = std::move(turn.record);
    }

    // The person resumed the session the review was about.
    if (owner == "person" &&
        (store::isString(state, "working") || store::isString(state, "needs-you"))) {
        const Json* review = store::member(task, "review");
        const Json* reviewEnded =
            store::isObject(review) ? store::member(*review, "endedAt") : nullptr;
        const Json* reviewedAt = store::member(thread, "reviewedAt");
        // The review goes only if it names this session and its end time equals the thread's
        // "reviewedAt". A review from another session, or one with a different time, stays on the
        // task.
        if (store::isObject(review) &&
            store::isString(store::member(*review, "sessionId"), *sessionId) &&
            store::isNumber(reviewEnded) && store::isNumber(reviewedAt) &&
            reviewEnded->get<double>() == reviewedAt->get<double>()) {
            task.erase("review");
        }
    }

    agent["thread"] = std::move(thread);
    // With the person now in the thread, the agent's pending question is dropped along with its
    // state.
    if (takeOver) {
        removeQuestion(agent);
    }
    task["agent"] = std::move(agent);

    Json document = edit.takeDocument();
    document["tasks"][index] = std::move(task);
    auto written = edit.commit(std::move(document));
    // Without a close, the answer is the task as just committed. With one, updateTask marks it
    // done in a second step and its result is the answer, so the caller sees the closed task.
    if (!closeRecord) {
        return written->at("tasks").at(index);
    }
    return updateTask(id, taskId, Json{{"done", true}, {"agentDone", std::move(*closeRecord)}});
}

// Hands the thread to the person at once, without waiting for human turns to be counted. The
// session must be the one the task knows, and a repeated call changes nothing.
Json LocalWorkspaceStore::takeThreadOwner(const std::string& id, const std::string& taskId,
                                          const std::string& sessionId) {
    Edit edit(*this, id);
    const std::size_t index = edit.taskIndex(taskId);
    Json task = edit.document()["tasks"][index];
    Json agent = store::objectOrEmpty(store::member(task, "agent"));
    Json thread = store::objectOrEmpty(store::member(agent, "thread"));

    // The thread's own session id comes first; the agent's serves when no report has been mirrored
    // yet. The engine below is looked up in the same order.
    const std::string* threadSession = store::stringOf(store::member(thread, "sessionId"));
    if (!threadSession) {
        threadSession = store::stringOf(store::member(agent, "sessionId"));
    }
    if (!threadSession || *threadSession != sessionId) {
        throw LocalStoreError::launchConflict("other-session");
    }
    const std::string* engine = store::stringOf(store::member(thread, "engine"));
    if (!engine) {
        engine = store::stringOf(store::member(agent, "engine"));
    }
    if (!engine || (*engine != "claude" && *engine != "codex")) {
        throw LocalStoreError::launchConflict("other-session");
    }
    // Returning before the commit keeps the original "ownedBy" and "ownedAt", so a second call
    // does not move the takeover time.
    if (store::isString(store::member(thread, "owner"), "person")) {
        Json unchanged = task;
        return unchanged;
    }
    const std::int64_t now = nowMillis();
    // No thread was stored, so one is made from the agent's fields. An agent in state "waiting"
    // gives "needs-you", any other state gives "working".
    if (thread.empty()) {
        thread =
            Json{{"engine", *engine},
                 {"sessionId", sessionId},
                 {"kind", "run"},
                 {"state", store::isString(store::member(agent, "state"), "waiting") ? "needs-you"
                                                                                     : "working"},
                 {"lastAt", now}};
    }
    // Only the ownership fields change on an existing thread; its kind, state and turn count
    // remain.
    thread["owner"] = "person";
    thread["ownedBy"] = "jump";
    thread["ownedAt"] = now;
    agent["thread"] = std::move(thread);
    // This must follow the block above, which still reads the agent's "state" to choose the
    // thread's state.
    removeQuestion(agent);
    task["agent"] = std::move(agent);

    Json document = edit.takeDocument();
    document["tasks"][index] = std::move(task);
    auto written = edit.commit(std::move(document));
    return written->at("tasks").at(index);
}

}  // namespace tovren
