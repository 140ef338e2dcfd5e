/*
 * Stores a launch plan on a task and later applies the reports that come back about that run. A
 * saved plan goes under the task's agent object together with a launch-log entry; a report naming
 * the pending run clears the pending launch, and one that ends the run stamps its log entry. The
 * run id ties plan, pending launch and log together. Both operations check the body first, then
 * open an Edit, work on copies of the task and its agent object, and commit as their last step.
 */
#include "workspace/LaunchPlans.h"

#include <nlohmann/json.hpp>

#include "workspace/LocalStoreError.h"
#include "workspace/LocalWorkspaceStore.h"
#include "workspace/OpenReservations.h"
#include "workspace/StoreValues.h"

namespace tovren {

namespace {

// Counts the new entry too; the entry of the pending launch may be kept beyond this number.
constexpr std::size_t recentLaunches = 3;

// Erasing an absent key does nothing, so this also works when no question is open. The argument
// must be a JSON object, otherwise erase throws.
void removeQuestion(Json& agent) {
    for (const char* key : {"state", "question", "askedAt"}) {
        agent.erase(key);
    }
}

// The first launch-log entry of a run.
Json* logEntry(Json& agent, const std::string& runId) {
    // The contains test comes first because operator[] on a mutable object would insert a null
    // launchLog, which could then be committed with the task.
    Json* log = agent.contains("launchLog") ? &agent["launchLog"] : nullptr;
    if (!log || !log->is_array()) {
        return nullptr;
    }
    for (Json& entry : *log) {
        if (json::isString(json::member(entry, "runId"), runId)) {
            return &entry;
        }
    }
    return nullptr;
}

}  // namespace

Json LaunchPlans::save(const std::string& id, const std::string& taskId, const Json& body) {
    const LocalStoreError invalid(LocalStoreError::Case::invalidLaunch);
    const Json* plan = json::member(body, "plan");
    if (!json::isObject(plan)) {
        throw invalid;
    }
    const std::string* runId = json::stringOf(json::member(*plan, "runId"));
    const std::string* cwd = json::stringOf(json::member(*plan, "cwd"));
    if (!runId || !store::matchesIdPattern(*runId, 6, 64) ||
        !store::isEngine(json::member(*plan, "engine")) || !cwd || !cwd->starts_with("/")) {
        throw invalid;
    }
    const Json* expectRunIdValue = json::member(body, "expectRunId");
    const Json* answeredValue = json::member(body, "answeredAskedAt");
    // Both keys must be present, with null saying "no earlier plan" or "no answer". A body that
    // leaves one out is refused rather than read as null.
    if (!expectRunIdValue || !(expectRunIdValue->is_null() || expectRunIdValue->is_string()) ||
        !answeredValue || !(answeredValue->is_null() || answeredValue->is_number())) {
        throw invalid;
    }
    const std::string* expectRunId = json::stringOf(expectRunIdValue);
    const bool answerGiven = answeredValue->is_number();

    // From here on, a throw makes the Edit's destructor hand the loaded document back to the store
    // unchanged.
    LocalWorkspaceStore::Edit edit(store_, id);
    const std::size_t index = edit.taskIndex(taskId);
    Json task = edit.task(index);
    Json agent = store::objectOrEmpty(json::member(task, "agent"));

    if (json::isTrue(json::member(task, "done")) || json::isTrue(json::member(task, "archived"))) {
        throw LocalStoreError::launchConflict("task-closed");
    }
    const std::int64_t now = store_.nowMillis();
    // A task opened no longer than lifeMillis ago cannot take a plan. An openedIn without a usable
    // time, or with no computable age, does not block.
    if (const Json* openedIn = json::member(agent, "openedIn"); json::isObject(openedIn)) {
        if (auto at = json::truncatedInteger(json::member(*openedIn, "at"))) {
            auto age = store::elapsedMillis(now, *at);
            if (age && *age <= OpenReservations::lifeMillis) {
                throw LocalStoreError::launchConflict("opened");
            }
        }
    }

    // The caller must name the plan it means to replace. With run A stored, saving B needs
    // expectRunId A; null or C gives "plan-moved". With nothing stored, only null passes. Saving A
    // again answers the stored plan without a write or a second log entry, whatever expectRunId
    // says, so a repeated request does no harm.
    const Json* storedLaunch = json::member(agent, "launch");
    const std::string* storedRunId =
        storedLaunch ? json::stringOf(json::member(*storedLaunch, "runId")) : nullptr;
    if (!storedRunId) {
        if (expectRunId) {
            throw LocalStoreError::launchConflict("plan-moved");
        }
    } else if (*storedRunId == *runId) {
        Json unchanged = *storedLaunch;
        return unchanged;
    } else if (!expectRunId || *expectRunId != *storedRunId) {
        throw LocalStoreError::launchConflict("plan-moved");
    }

    // An open question can only be passed by answering that very question: with askedAt 500, an
    // answer to 400 or no answer at all is stale. An answer is also stale when no question is
    // open.
    const Json* askedAtValue = json::member(agent, "askedAt");
    if (json::isNumber(askedAtValue)) {
        auto askedAt = json::truncatedInteger(askedAtValue);
        auto answered = answerGiven ? json::truncatedInteger(answeredValue) : std::nullopt;
        if (!answered || !askedAt || *answered != *askedAt) {
            throw LocalStoreError::launchConflict("stale-question");
        }
    } else if (answerGiven) {
        throw LocalStoreError::launchConflict("stale-question");
    }

    const Json* repo = json::member(*plan, "repo");
    const std::string* title = json::stringOf(json::member(task, "title"));
    Json entry{{"runId", *runId},
               {"engine", *json::member(*plan, "engine")},
               {"at", now},
               {"repo", repo ? *repo : Json(nullptr)},
               {"title", title ? *title : std::string()}};

    const Json* pending = json::member(agent, "pendingLaunch");
    const Json* pendingRun = pending ? json::member(*pending, "runId") : nullptr;
    const std::string* pendingRunId = json::stringOf(pendingRun);
    Json launches = Json::array();
    launches.push_back(std::move(entry));
    if (const Json* stored = json::member(agent, "launches");
        stored && json::isArrayOfObjects(*stored)) {
        for (const Json& older : *stored) {
            launches.push_back(older);
        }
    }
    // Example: stored launches C, B, A with A pending, and a new run D. The list becomes D, C, B,
    // A; the first three stay by position and A stays because it is pending. Without a pending
    // run, A would be dropped.
    Json kept = Json::array();
    for (std::size_t i = 0; i < launches.size(); ++i) {
        const std::string* olderRun = json::stringOf(json::member(launches[i], "runId"));
        bool samePending =
            (olderRun && pendingRunId) ? *olderRun == *pendingRunId : (!olderRun && !pendingRunId);
        if (i < recentLaunches || samePending) {
            // Moving comes after the comparison because olderRun points into this entry.
            kept.push_back(std::move(launches[i]));
        }
    }
    agent["launches"] = std::move(kept);

    // Unlike launches, the log is not trimmed here, so a later report can still find an old run. A
    // stored value that is not an array of objects is replaced by a fresh list.
    Json log = Json::array();
    if (const Json* stored = json::member(agent, "launchLog");
        stored && json::isArrayOfObjects(*stored)) {
        log = *stored;
    }
    log.push_back(Json{{"runId", *runId}});
    agent["launchLog"] = std::move(log);

    agent["launch"] = *plan;
    removeQuestion(agent);
    task["agent"] = std::move(agent);

    return edit.commitTask(index, std::move(task)).at("agent").at("launch");
}

// A report for the pending run removes the pending launch whatever the status; the status then
// decides what else changes. A report for another run can at most stamp that run's log entry.
Json LaunchPlans::applyPending(const std::string& id, const std::string& taskId, const Json& body) {
    const std::string* runId = json::stringOf(json::member(body, "runId"));
    const std::string* status = json::stringOf(json::member(body, "status"));
    if (!runId || runId->empty() || !status ||
        (*status != "started" && *status != "settled" && *status != "refused")) {
        throw LocalStoreError(LocalStoreError::Case::invalidPendingLaunch);
    }

    LocalWorkspaceStore::Edit edit(store_, id);
    const std::size_t index = edit.taskIndex(taskId);
    Json task = edit.task(index);
    Json agent = store::objectOrEmpty(json::member(task, "agent"));

    const bool ended = *status == "settled" || *status == "refused";
    const Json* pendingValue = json::member(agent, "pendingLaunch");
    if (!json::isObject(pendingValue) ||
        !json::isString(json::member(*pendingValue, "runId"), *runId)) {
        // A run that started has no pending request left; its end still
        // marks its log entry, which is what frees the task again.
        Json* entry = ended ? logEntry(agent, *runId) : nullptr;
        // With no entry, or one already stamped, the task is answered without a write, so a
        // repeated end report keeps the first settledAt.
        if (!entry || entry->contains("settledAt")) {
            return task;
        }
        (*entry)["settledAt"] = store_.nowMillis();
        task["agent"] = std::move(agent);
        return edit.commitTask(index, std::move(task));
    }
    // Copied because the erase below destroys the value pendingValue points to, and its request is
    // still needed.
    const Json pending = *pendingValue;
    agent.erase("pendingLaunch");

    const Json* launch = json::member(agent, "launch");
    const std::string* launchRunId =
        launch ? json::stringOf(json::member(*launch, "runId")) : nullptr;
    const bool forCurrentPlan = launchRunId && *launchRunId == *runId;
    Json* entry = logEntry(agent, *runId);
    // Read before the stamp below, so it tells whether the run had ended before this report.
    const bool settled = entry && entry->contains("settledAt");
    const Json* requestValue = json::member(pending, "request");
    const Json request = json::isObject(requestValue) ? *requestValue : Json::object();
    const std::int64_t now = store_.nowMillis();

    // Only the end of a run marks its log entry: a started run keeps the
    // task busy until it settles or is refused.
    if (ended && entry && !settled) {
        (*entry)["settledAt"] = now;
    }

    if (*status == "started") {
        // If the plan was replaced or the run has already ended, a start report must not assign
        // the task to that run; only the pending launch goes away.
        if (forCurrentPlan && !settled) {
            const std::string engine =
                json::isString(json::member(body, "engine"), "codex") ? "codex" : "claude";
            const std::string origin =
                json::isString(json::member(request, "by"), "dispatcher") ? "picked" : "handed";
            const std::string* cwd = json::stringOf(json::member(body, "cwd"));
            const std::string* runnerId = json::stringOf(json::member(body, "runnerId"));
            agent["worktree"] = cwd ? *cwd : std::string();
            agent["engine"] = engine;
            agent["origin"] = origin;
            agent.erase("lastOutcome");
            task["assignee"] =
                Json{{"kind", "agent"}, {"engine", engine},
                     {"runId", *runId}, {"runnerId", runnerId ? *runnerId : std::string("local")},
                     {"since", now},    {"origin", origin}};
        }
    } else if (*status == "refused") {
        const std::string* reasonValue = json::stringOf(json::member(body, "reason"));
        const std::string reason = reasonValue ? *reasonValue : std::string();
        // With these three reasons the question and lastOutcome stay as they are.
        if (reason != "opened" && reason != "stale-question" && reason != "live-run") {
            auto askedAt = json::truncatedInteger(json::member(agent, "askedAt"));
            auto answered = json::truncatedInteger(json::member(request, "answeredAskedAt"));
            // The question is removed only if it is the one this launch answered: askedAt 500
            // against an answer to 400 leaves the newer question open. Two empty optionals compare
            // equal, so a launch without any question also gets its lastOutcome.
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

    // Reached for every status, since at least the removed pendingLaunch has to be stored.
    task["agent"] = std::move(agent);
    return edit.commitTask(index, std::move(task));
}

}  // namespace tovren
