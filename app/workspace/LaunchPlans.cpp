// Launch plans saved on a task, and the daemon's report on a pending launch.
#include "app/workspace/LocalWorkspaceStore.h"
#include "app/workspace/StoreValues.h"

namespace tovren {

namespace {

// 24 hours: 24 × 60 × 60 × 1000 milliseconds.
constexpr std::int64_t openedBlocksLaunchMillis = 86'400'000;
// Counts the launch being saved, so normally two older ones stay beside it.
constexpr std::size_t recentLaunches = 3;

// The three keys describe one question and must go together; a leftover askedAt would make
// saveLaunch() demand an answer to it.
void removeQuestion(Json& agent) {
    for (const char* key : {"state", "question", "askedAt"}) {
        agent.erase(key);
    }
}

// The first launch-log entry of a run.
Json* logEntry(Json& agent, const std::string& runId) {
    // The contains() test matters because operator[] on a mutable object would insert a null
    // "launchLog".
    Json* log = agent.contains("launchLog") ? &agent["launchLog"] : nullptr;
    if (!log || !log->is_array()) {
        return nullptr;
    }
    for (Json& entry : *log) {
        if (store::isString(store::member(entry, "runId"), runId)) {
            return &entry;
        }
    }
    return nullptr;
}

}  // namespace

// Validates the body before opening the edit, then checks for conflicts on copies of the task and
// its agent. Any throw or early return up to takeDocument() therefore leaves the stored document
// unchanged. On success it answers the plan as written.
Json LocalWorkspaceStore::saveLaunch(const std::string& id, const std::string& taskId,
                                     const Json& body) {
    const LocalStoreError invalid(LocalStoreError::Case::invalidLaunch);
    const Json* plan = store::member(body, "plan");
    if (!store::isObject(plan)) {
        throw invalid;
    }
    const std::string* runId = store::stringOf(store::member(*plan, "runId"));
    const std::string* cwd = store::stringOf(store::member(*plan, "cwd"));
    if (!runId || !store::matchesIdPattern(*runId, 6, 64) ||
        !store::isEngine(store::member(*plan, "engine")) || !cwd || !cwd->starts_with("/")) {
        throw invalid;
    }
    // Both keys must be present. Null is a statement in itself: no earlier plan is expected, or no
    // question is being answered.
    const Json* expectRunIdValue = store::member(body, "expectRunId");
    const Json* answeredValue = store::member(body, "answeredAskedAt");
    if (!expectRunIdValue || !(expectRunIdValue->is_null() || expectRunIdValue->is_string()) ||
        !answeredValue || !(answeredValue->is_null() || answeredValue->is_number())) {
        throw invalid;
    }
    const std::string* expectRunId = store::stringOf(expectRunIdValue);
    const bool answerGiven = answeredValue->is_number();

    Edit edit(*this, id);
    const std::size_t index = edit.taskIndex(taskId);
    Json task = edit.document()["tasks"][index];
    Json agent = store::objectOrEmpty(store::member(task, "agent"));

    if (store::isTrue(store::member(task, "done")) ||
        store::isTrue(store::member(task, "archived"))) {
        throw LocalStoreError::launchConflict("task-closed");
    }
    const std::int64_t now = nowMillis();
    // A task opened an hour ago (3,600,000 ms) still blocks the launch; at exactly 86,400,000 ms
    // it no longer does. An "openedIn" without a readable time does not block.
    if (const Json* openedIn = store::member(agent, "openedIn"); store::isObject(openedIn)) {
        if (auto at = store::wholeMillis(store::member(*openedIn, "at"))) {
            auto age = store::elapsedMillis(now, *at);
            if (age && *age < openedBlocksLaunchMillis) {
                throw LocalStoreError::launchConflict("opened");
            }
        }
    }

    // The caller must name the plan it means to replace. With run A stored, run B is accepted only
    // if expectRunId is A; with nothing stored, expectRunId must be null.
    const Json* storedLaunch = store::member(agent, "launch");
    const std::string* storedRunId =
        storedLaunch ? store::stringOf(store::member(*storedLaunch, "runId")) : nullptr;
    if (!storedRunId) {
        if (expectRunId) {
            throw LocalStoreError::launchConflict("plan-moved");
        }
    } else if (*storedRunId == *runId) {
        // Saving the same run again answers the stored plan and writes nothing. This comes before
        // the question check because the first save removed the question, so a repeated answer
        // would otherwise be refused as stale.
        Json unchanged = *storedLaunch;
        return unchanged;
    } else if (!expectRunId || *expectRunId != *storedRunId) {
        throw LocalStoreError::launchConflict("plan-moved");
    }

    // An open question must be answered by its exact time: askedAt 1000 needs answeredAskedAt
    // 1000, and null or 900 is refused. Without a numeric askedAt, giving an answer is itself a
    // conflict.
    const Json* askedAtValue = store::member(agent, "askedAt");
    if (store::isNumber(askedAtValue)) {
        auto askedAt = store::wholeMillis(askedAtValue);
        auto answered = answerGiven ? store::wholeMillis(answeredValue) : std::nullopt;
        if (!answered || !askedAt || *answered != *askedAt) {
            throw LocalStoreError::launchConflict("stale-question");
        }
    } else if (answerGiven) {
        throw LocalStoreError::launchConflict("stale-question");
    }

    const Json* repo = store::member(*plan, "repo");
    const std::string* title = store::stringOf(store::member(task, "title"));
    Json entry{{"runId", *runId},
               {"engine", *store::member(*plan, "engine")},
               {"at", now},
               {"repo", repo ? *repo : Json(nullptr)},
               {"title", title ? *title : std::string()}};

    const Json* pending = store::member(agent, "pendingLaunch");
    const Json* pendingRun = pending ? store::member(*pending, "runId") : nullptr;
    const std::string* pendingRunId = store::stringOf(pendingRun);
    // Newest first. A stored value that is not an array of objects is discarded and the list
    // starts over with this entry.
    Json launches = Json::array();
    launches.push_back(std::move(entry));
    if (const Json* stored = store::member(agent, "launches");
        stored && store::isArrayOfObjects(*stored)) {
        for (const Json& older : *stored) {
            launches.push_back(older);
        }
    }
    Json kept = Json::array();
    for (std::size_t i = 0; i < launches.size(); ++i) {
        const std::string* olderRun = store::stringOf(store::member(launches[i], "runId"));
        // The pending run's entry is kept however old it is. Saving r6 over r5, r4, r3, r2 while
        // r2 is pending leaves r6, r5, r4, r2. When no run is pending, entries without a string
        // runId match instead.
        bool samePending =
            (olderRun && pendingRunId) ? *olderRun == *pendingRunId : (!olderRun && !pendingRunId);
        if (i < recentLaunches || samePending) {
            kept.push_back(std::move(launches[i]));
        }
    }
    agent["launches"] = std::move(kept);

    Json log = Json::array();
    if (const Json* stored = store::member(agent, "launchLog");
        stored && store::isArrayOfObjects(*stored)) {
        log = *stored;
    }
    // Appended without "settledAt", which marks the run as unsettled until applyPendingLaunch()
    // adds the time. Unlike "launches", this log is not shortened here.
    log.push_back(Json{{"runId", *runId}});
    agent["launchLog"] = std::move(log);

    agent["launch"] = *plan;
    removeQuestion(agent);
    task["agent"] = std::move(agent);

    // Taken only after the last possible refusal, since from here on the edit has nothing to give
    // back.
    Json document = edit.takeDocument();
    document["tasks"][index] = std::move(task);
    auto written = edit.commit(std::move(document));
    return written->at("tasks").at(index).at("agent").at("launch");
}

// Applies a report only if it names the run that is pending now. "settled" does no more than clear
// the pending launch and mark the log; "started" can also assign the task, and "refused" can
// record an outcome.
Json LocalWorkspaceStore::applyPendingLaunch(const std::string& id, const std::string& taskId,
                                             const Json& body) {
    const std::string* runId = store::stringOf(store::member(body, "runId"));
    const std::string* status = store::stringOf(store::member(body, "status"));
    if (!runId || runId->empty() || !status ||
        (*status != "started" && *status != "settled" && *status != "refused")) {
        throw LocalStoreError(LocalStoreError::Case::invalidPendingLaunch);
    }

    Edit edit(*this, id);
    const std::size_t index = edit.taskIndex(taskId);
    Json task = edit.document()["tasks"][index];
    Json agent = store::objectOrEmpty(store::member(task, "agent"));

    const Json* pendingValue = store::member(agent, "pendingLaunch");
    // A report for another run, or a repeat of one already applied, finds no match and gets the
    // stored task back without a write.
    if (!store::isObject(pendingValue) ||
        !store::isString(store::member(*pendingValue, "runId"), *runId)) {
        return task;
    }
    // Copied before the erase, because the pointer refers into the object being removed and the
    // request is still needed below.
    const Json pending = *pendingValue;
    agent.erase("pendingLaunch");

    const Json* launch = store::member(agent, "launch");
    const std::string* launchRunId =
        launch ? store::stringOf(store::member(*launch, "runId")) : nullptr;
    const bool forCurrentPlan = launchRunId && *launchRunId == *runId;
    Json* entry = logEntry(agent, *runId);
    // Read before the time is set below, so it tells whether the run had been settled before this
    // report. A run without a log entry counts as unsettled.
    const bool settled = entry && entry->contains("settledAt");
    const Json* requestValue = store::member(pending, "request");
    const Json request = store::isObject(requestValue) ? *requestValue : Json::object();
    const std::int64_t now = nowMillis();

    // The report settles the pending launch, whatever its outcome: marking
    // the run's log entry is what lets the task be reserved again.
    if (entry && !settled) {
        (*entry)["settledAt"] = now;
    }

    if (*status == "started") {
        // A late start must not take over the task: if the plan has since been replaced, or the
        // run was already settled, the assignee stays as it is.
        if (forCurrentPlan && !settled) {
            const std::string engine =
                store::isString(store::member(body, "engine"), "codex") ? "codex" : "claude";
            const std::string origin =
                store::isString(store::member(request, "by"), "dispatcher") ? "picked" : "handed";
            const std::string* cwd = store::stringOf(store::member(body, "cwd"));
            const std::string* runnerId = store::stringOf(store::member(body, "runnerId"));
            agent["worktree"] = cwd ? *cwd : std::string();
            agent["engine"] = engine;
            agent["origin"] = origin;
            agent.erase("lastOutcome");
            // The assignee object written here is what makes AgentStatusDoor::decide() refuse
            // posted sessions for this task.
            task["assignee"] =
                Json{{"kind", "agent"}, {"engine", engine},
                     {"runId", *runId}, {"runnerId", runnerId ? *runnerId : std::string("local")},
                     {"since", now},    {"origin", origin}};
        }
    } else if (*status == "refused") {
        const std::string* reasonValue = store::stringOf(store::member(body, "reason"));
        const std::string reason = reasonValue ? *reasonValue : std::string();
        // These three reasons leave both the question and the last outcome untouched. Any other
        // reason, including a missing one, goes on to the comparison.
        if (reason != "opened" && reason != "stale-question" && reason != "live-run") {
            auto askedAt = store::wholeMillis(store::member(agent, "askedAt"));
            auto answered = store::wholeMillis(store::member(request, "answeredAskedAt"));
            // The question is removed only if it is the one this launch answered. Two missing
            // times also compare equal, so a launch without a question still records its outcome,
            // while a question asked since then (askedAt 2000 against 1000) stays and no outcome
            // is written.
            if (askedAt == answered) {
                removeQuestion(agent);
                agent["lastOutcome"] =
                    Json{{"outcome", "interrupted"},
                         {"reason",
                          reason == "interrupted" ? "the run was interrupted" : "could not start"},
                         {"runId", *runId},
                         {"at", now}};
            }
        }
    }

    task["agent"] = std::move(agent);
    Json document = edit.takeDocument();
    document["tasks"][index] = std::move(task);
    auto written = edit.commit(std::move(document));
    return written->at("tasks").at(index);
}

}  // namespace tovren
