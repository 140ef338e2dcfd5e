/*
 * Answers the workspace requests of the local API: each handler reads the path captures and the
 * body, calls one of the operation groups over the shared store, and turns the result or the
 * exception into an HTTP answer. Most handlers run inside guarded, which sends failures to the
 * common mapping; those for the whole-document write, the thread and the open reservation map some
 * or all failures themselves. Handlers that go through mutation also consult the ledger, so a
 * repeated request with the same mutation id gets its recorded answer and does not run again.
 */
#include "workspace/routes/WorkspaceRoutes.h"

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <vector>

#include "server/http/AgentLink.h"
#include "server/http/LocalRequest.h"
#include "server/http/LocalResponse.h"
#include "server/http/LocalConnection.h"
#include "server/http/MutationLedger.h"
#include "server/http/Route.h"
#include "server/http/RoutePaths.h"
#include "server/http/SidecarGate.h"
#include "workspace/AgentStatus.h"
#include "workspace/LaunchPlans.h"
#include "workspace/LocalStoreError.h"
#include "workspace/LocalWorkspaceStore.h"
#include "workspace/MailTaskOperations.h"
#include "workspace/Objectives.h"
#include "workspace/OpenReservations.h"
#include "workspace/Recaps.h"
#include "workspace/StoreAnswers.h"
#include "workspace/TaskComments.h"
#include "workspace/TaskOperations.h"
#include "workspace/ThreadMirror.h"
#include "workspace/WorkspaceDocument.h"
#include "support/Clock.h"
#include "support/JsonFields.h"
#include "support/Log.h"
#include "support/Text.h"

namespace tovren {
namespace {

using Case = LocalStoreError::Case;

// A request body that is not JSON text at all; answered as a storage error.
struct BodyNotJson : std::runtime_error {
    // Not a LocalStoreError, so answerFailure takes it in its std::exception branch: a log line
    // and a 500.
    BodyNotJson() : std::runtime_error("the request body is not valid JSON") {}
};

// The body as a JSON object: empty or not an object is invalidWorkspace; text
// that is not a JSON object or array does not parse.
Json jsonObject(const std::string& body) {
    // Under the common mapping an empty body or "[1]" is answered 400, while "5" or a broken "{"
    // raises BodyNotJson and is answered 500.
    if (body.empty()) throw LocalStoreError(Case::invalidWorkspace);
    auto value = json::parse(body);
    if (!value || !(value->is_object() || value->is_array())) throw BodyNotJson();
    if (!value->is_object()) throw LocalStoreError(Case::invalidWorkspace);
    return std::move(*value);
}

// The mail state is the store's own bookkeeping of deleted and cancelled mail work; putWorkspace
// keeps the stored one whatever the page sends, so the page has no use for it.
Json withoutMailState(Json document) {
    if (document.is_object()) document.erase("mailTaskState");
    return document;
}

// A body that would nest deeper than a stored document may: refused before
// anything is written, so the store never holds a file it cannot read back.
const std::string bodyTooDeepMessage = "body nested too deeply: at most " +
                                       std::to_string(json::maxNestingDepth) +
                                       " levels of arrays and objects once stored";

// The description goes to the log only; the client gets the same general text whatever failed.
void storageError(LocalConnection& connection, const char* description) {
    logLine(std::string("local API error: ") + description);
    LocalResponse::sendError(connection, 500, "local storage error");
}

// The common answer for a failure no handler maps itself.
void answerFailure(LocalConnection& connection, std::exception_ptr failure) {
    // Rethrowing lets the catch clauses sort the failure by type. LocalStoreError comes first
    // because only it carries a case that can become a 4xx answer.
    try {
        std::rethrow_exception(failure);
    } catch (const LocalStoreError& error) {
        switch (error.errorCase()) {
            // The client gets the refused version beside the one this code knows, so it can tell a
            // newer document from an unreadable one.
            case Case::schemaUnsupported:
                return LocalResponse::sendJSON(
                    connection, 422,
                    Json{{"error", WorkspaceDocument::schemaRefusal(error.value())},
                         {"schemaVersion", error.value()},
                         {"known", 1}});
            case Case::mailSeqTaken:
                return LocalResponse::sendJSON(
                    connection, 409, Json{{"reason", "seq-taken"}, {"opSeq", error.number()}});
            case Case::launchConflict:
                return LocalResponse::sendJSON(connection, 409, Json{{"reason", error.reason()}});
            case Case::invalidWorkspace:
                return LocalResponse::sendError(connection, 400, "invalid JSON object");
            case Case::bodyTooDeep:
                return LocalResponse::sendError(connection, 400, bodyTooDeepMessage);
            case Case::invalidTask:
                return LocalResponse::sendError(connection, 400,
                                                "invalid task: id and title required");
            case Case::taskNotFound:
                return LocalResponse::sendError(connection, 404, "task not found");
            case Case::invalidRecap:
                return LocalResponse::sendError(connection, 400, "recap requires title and body");
            case Case::recapNotFound:
                return LocalResponse::sendError(connection, 404, "recap not found");
            case Case::emptyTitle:
                return LocalResponse::sendError(connection, 400, "title is empty");
            case Case::titleTooLong:
                return LocalResponse::sendError(connection, 400, "title too long (max 500)");
            case Case::notesTooLong:
                return LocalResponse::sendError(connection, 400, "notes too long (max 16000)");
            case Case::emptyText:
                return LocalResponse::sendError(connection, 400, "text is empty");
            case Case::textTooLong:
                return LocalResponse::sendError(connection, 400, "text too long (max 4000)");
            case Case::mailDeleted:
                return LocalResponse::sendJSON(connection, 410, Json{{"reason", "deleted"}});
            case Case::mailCancelled:
                return LocalResponse::sendJSON(connection, 410, Json{{"reason", "cancelled"}});
            case Case::mailExisting:
                return LocalResponse::sendJSON(connection, 409, Json{{"reason", "existing-id"}});
            case Case::mailApplied:
                return LocalResponse::sendJSON(connection, 409, Json{{"reason", "applied"}});
            case Case::invalidLaunch:
                return LocalResponse::sendError(connection, 400, "invalid launch plan");
            case Case::invalidPendingLaunch:
                return LocalResponse::sendError(connection, 400, "runId and status are required");
            // The routes that expect these cases answer them before coming here: putWorkspace,
            // mirrorThread and openReservation. Reaching this point means another route raised
            // one, so it counts as an internal failure. Spelling the cases out instead of using a
            // default lets a compiler warn when a new case is added.
            case Case::revisionConflict:
            case Case::invalidOpen:
            case Case::invalidWorkspaceBody:
            case Case::invalidThread:
                return storageError(connection, error.what());
        }
        return storageError(connection, error.what());
    } catch (const std::exception& error) {
        return storageError(connection, error.what());
    } catch (...) {
        // Something thrown that is not a std::exception has no text to log, but the request still
        // needs an answer.
        return storageError(connection, "unknown failure");
    }
}

// The thread and open routes map their failures themselves and never log.
enum class AgentRoute { threadMirror, threadOwnership, openReservation };

// `route` decides whether a case is the client's mistake: invalidThread is a 400 only for the
// mirror, and invalidOpen only for the open reservation. From any other route they break out of
// the switch and end in the 500 below, as does every failure without a mapping here.
void answerAgentRouteFailure(LocalConnection& connection, AgentRoute route,
                             std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const LocalStoreError& error) {
        switch (error.errorCase()) {
            case Case::launchConflict:
                return LocalResponse::sendJSON(connection, 409, Json{{"reason", error.reason()}});
            case Case::taskNotFound:
                return LocalResponse::sendError(connection, 404, "task not found");
            case Case::bodyTooDeep:
                return LocalResponse::sendError(connection, 400, bodyTooDeepMessage);
            case Case::invalidThread:
                if (route == AgentRoute::threadMirror)
                    return LocalResponse::sendError(connection, 400, "invalid thread");
                break;
            case Case::invalidOpen:
                // The reason from the store becomes the error text, so the client learns which
                // part of the reservation was refused.
                if (route == AgentRoute::openReservation)
                    return LocalResponse::sendJSON(connection, 400,
                                                   Json{{"error", error.reason()}});
                break;
            default:
                break;
        }
    } catch (...) {
    }
    LocalResponse::sendError(connection, 500, "local storage error");
}

// Runs a handler and answers its failure with the common mapping.
template <typename Handler>
void guarded(LocalConnection& out, Handler&& handler) {
    // A plain return inside a handler ends only that handler, which is why handlers can send an
    // early error and return. current_exception has to be taken inside the catch, while the
    // exception is still being handled.
    try {
        handler();
    } catch (...) {
        answerFailure(out, std::current_exception());
    }
}

// `name` must be a placeholder in the row's pattern, such as "ws", "task", "id" or "op". The
// result is a copy, so it can be passed on as an owned string.
std::string captured(const RouteExchange& exchange, std::string_view name) {
    return std::string(exchange.match[name]);
}

}  // namespace

WorkspaceRoutes::WorkspaceRoutes(std::unique_ptr<LocalWorkspaceStore> store, const Clock& clock)
    : store_(std::move(store)), ledger_(std::make_unique<MutationLedger>()), clock_(clock) {}

// Defined here, where the store and the ledger are complete types: a unique_ptr cannot delete a
// type that is only declared.
WorkspaceRoutes::~WorkspaceRoutes() = default;

Json WorkspaceRoutes::wipe() { return store_->wipe(); }

// Needs a row with a {ws} capture, since the workspace id is part of the ledger key. The guard is
// on the outside, so a handler that throws skips the recording and gets the common error answer; a
// retry with the same mutation id then runs the handler again.
void WorkspaceRoutes::mutation(RouteExchange& exchange,
                               const std::function<MutationAnswer()>& handler) {
    guarded(*exchange.connection, [&] {
        serveMutation(exchange.connection, exchange.request, captured(exchange, "ws"), handler);
    });
}

void WorkspaceRoutes::getWorkspace(RouteExchange& e) {
    guarded(*e.connection, [&] {
        LocalResponse::sendJSON(*e.connection, 200,
                                withoutMailState(store_->workspace(captured(e, "ws"))));
    });
}

// Has its own mapping: a body that is empty, does not parse or fails the check is a 400 "invalid
// workspace", where the common mapping would give other texts or a 500. The ledger is not
// involved; protection against overwriting newer data comes from the optional "rev" in the body.
void WorkspaceRoutes::putWorkspace(RouteExchange& e, bool allowAgentPrefs) {
    LocalConnection& out = *e.connection;
    auto invalid = [&] { LocalResponse::sendError(out, 400, "invalid workspace"); };
    if (e.request.body.empty()) return invalid();
    auto value = json::parse(e.request.body);
    if (!value) return invalid();
    std::optional<CheckedWorkspaceBody> checked;
    // Kept apart from the write below, so that only a faulty body is answered 400 and a failure in
    // the store is not mistaken for one.
    try {
        checked = WorkspaceDocument::checkedWorkspaceBody(*value);
    } catch (...) {
        return invalid();
    }
    try {
        Json written = WorkspaceDocument(*store_).putWorkspace(captured(e, "ws"), checked->body,
                                                               allowAgentPrefs, checked->expectRev);
        LocalResponse::sendJSON(out, 200, withoutMailState(std::move(written)));
    } catch (const LocalStoreError& error) {
        // Has to be picked out before answerFailure, which would log the conflict and answer 500.
        // With revision 7 stored and 5 sent, the client gets a 409 with "rev" 7 and can reload and
        // try again.
        if (error.errorCase() == Case::revisionConflict)
            return LocalResponse::sendJSON(
                out, 409, Json{{"error", "revision conflict"}, {"rev", error.number()}});
        answerFailure(out, std::current_exception());
    } catch (...) {
        answerFailure(out, std::current_exception());
    }
}

// The path names no workspace, so the recap is looked up by its id alone; deleteRecap needs both.
void WorkspaceRoutes::getRecap(RouteExchange& e) {
    guarded(*e.connection, [&] {
        LocalResponse::sendJSON(*e.connection, 200, Recaps(*store_).recap(captured(e, "id")));
    });
}

// Answers only the id and the link built from it, not the recap: id "abc" gives the url "/r/abc".
void WorkspaceRoutes::createRecap(RouteExchange& e) {
    guarded(*e.connection, [&] {
        Json recap = Recaps(*store_).create(captured(e, "ws"), jsonObject(e.request.body));
        std::string id = recap.value("id", std::string());
        LocalResponse::sendJSON(*e.connection, 201, Json{{"id", id}, {"url", "/r/" + id}});
    });
}

void WorkspaceRoutes::deleteRecap(RouteExchange& e) {
    guarded(*e.connection, [&] {
        Recaps(*store_).remove(captured(e, "ws"), captured(e, "id"));
        LocalResponse::sendJSON(*e.connection, 200, Json{{"ok", true}});
    });
}

void WorkspaceRoutes::listTasks(RouteExchange& e) {
    guarded(*e.connection,
            [&] { LocalResponse::sendJSON(*e.connection, 200, store_->tasks(captured(e, "ws"))); });
}

// A body with "opId" or "seq", either one being enough, is a mail operation and goes to
// MailTaskOperations; anything else is an ordinary create. The path has no task id here, so the
// mail branch takes it from the body and passes an empty one if it is missing.
void WorkspaceRoutes::createTask(RouteExchange& e) {
    const std::string ws = captured(e, "ws");
    mutation(e, [&]() -> MutationAnswer {
        // Attribution comes before the branch, so both kinds of create carry the run that asked
        // for them.
        Json body = attributed(jsonObject(e.request.body), e.request);
        if (body.contains("opId") || body.contains("seq")) {
            auto result = MailTaskOperations(*store_).apply(
                ws, json::stringMember(body, "id").value_or(""), body, true);
            // A first application answers 201. If the operation was applied earlier, the client
            // gets 200 and the mark "applied": "before", which is added to the answer once apply
            // has returned.
            if (!result.appliedBefore) return {201, std::move(result.task)};
            result.task.get()["applied"] = "before";
            return {200, std::move(result.task)};
        }
        return {201, TaskOperations(*store_).create(ws, body)};
    });
}

// The status is the only sign of what happened: 201 for a task made by this call, 200 for one that
// was there already.
void WorkspaceRoutes::upsertTask(RouteExchange& e) {
    mutation(e, [&]() -> MutationAnswer {
        auto result = TaskOperations(*store_).upsertByLedgerKey(
            captured(e, "ws"), attributed(jsonObject(e.request.body), e.request));
        return {result.created ? 201 : 200, std::move(result.task)};
    });
}

void WorkspaceRoutes::getTask(RouteExchange& e) {
    const std::string ws = captured(e, "ws");
    const std::string id = captured(e, "task");
    guarded(*e.connection, [&] {
        // Asked before the task is looked up, so a deleted mail task answers 410 "deleted", which
        // a caller can tell from the 404 of a task that is not found.
        if (MailTaskOperations(*store_).isTombstone(ws, id))
            return LocalResponse::sendJSON(*e.connection, 410, Json{{"reason", "deleted"}});
        LocalResponse::sendJSON(*e.connection, 200, TaskOperations(*store_).task(ws, id));
    });
}

// Chooses between mail operation and ordinary update by the same two keys as createTask, but the
// task id comes from the path and the last argument of apply is false. A repeated mail operation
// also answers 200 here, so only the "applied" mark tells it from a first one.
void WorkspaceRoutes::patchTask(RouteExchange& e) {
    const std::string ws = captured(e, "ws");
    const std::string id = captured(e, "task");
    mutation(e, [&]() -> MutationAnswer {
        Json body = attributed(jsonObject(e.request.body), e.request);
        if (body.contains("opId") || body.contains("seq")) {
            auto result = MailTaskOperations(*store_).apply(ws, id, body, false);
            if (result.appliedBefore) result.task.get()["applied"] = "before";
            return {200, std::move(result.task)};
        }
        return {200, TaskOperations(*store_).update(ws, id, body)};
    });
}

// The 204 has no body but is recorded like any other success: a repeated delete with the same
// mutation id gets 204 again and does not run remove on a task that is already gone.
void WorkspaceRoutes::deleteTask(RouteExchange& e) {
    mutation(e, [&]() -> MutationAnswer {
        TaskOperations(*store_).remove(captured(e, "ws"), captured(e, "task"));
        return {204, std::nullopt};
    });
}

// The run id is handed over as an argument of its own; the body is not stamped by attributed as it
// is for tasks.
void WorkspaceRoutes::appendObjective(RouteExchange& e) {
    mutation(e, [&]() -> MutationAnswer {
        return {201, Objectives(*store_).append(captured(e, "ws"), jsonObject(e.request.body),
                                                e.request.runId())};
    });
}

void WorkspaceRoutes::appendComment(RouteExchange& e) {
    mutation(e, [&]() -> MutationAnswer {
        Json body = jsonObject(e.request.body);
        // A run named by the exchange itself wins over the one in the request; with neither, the
        // comment is appended without a run.
        std::optional<std::string> runId = e.bodyRun ? e.bodyRun : e.request.runId();
        std::optional<std::string> sessionId;
        if (auto session = json::stringMember(body, "sessionId"))
            sessionId = text::trimSpacesAndTabs(*session);
        // A missing "text" goes on as an empty string. The artifacts are passed as a pointer into
        // `body`, which therefore has to live until append returns.
        auto result = TaskComments(*store_).append(
            captured(e, "ws"), captured(e, "task"), json::stringMember(body, "text").value_or(""),
            runId, json::stringMember(body, "engine"), sessionId, json::member(body, "artifacts"),
            json::stringMember(body, "kind"));
        // append may answer a comment it did not create just now; that is the 200.
        return {result.created ? 201 : 200, std::move(result.comment)};
    });
}

void WorkspaceRoutes::commitConnections(RouteExchange& e) {
    LocalConnection& out = *e.connection;
    guarded(out, [&] {
        Json body = jsonObject(e.request.body);
        const Json* connections = json::member(body, "connections");
        // Refused before the store is touched. setAgentConnections replaces the stored switches
        // whole, so a value of the wrong type would wipe out the old ones.
        if (!connections || !connections->is_object())
            return LocalResponse::sendError(out, 400, "invalid connections");
        LocalResponse::sendJSON(
            out, 200,
            WorkspaceDocument(*store_).setAgentConnections(captured(e, "ws"), *connections));
    });
}

void WorkspaceRoutes::cancelMailOp(RouteExchange& e) {
    guarded(*e.connection, [&] {
        MailTaskOperations(*store_).cancel(captured(e, "ws"), captured(e, "op"));
        LocalResponse::sendJSON(*e.connection, 200, Json{{"cancelled", true}});
    });
}

// Two rows lead here, under /api/workspace and /api/users; both patterns name their captures "ws"
// and "task", so the handler need not know which was used.
void WorkspaceRoutes::saveLaunch(RouteExchange& e) {
    guarded(*e.connection, [&] {
        Json plan = LaunchPlans(*store_).save(captured(e, "ws"), captured(e, "task"),
                                              jsonObject(e.request.body));
        LocalResponse::sendJSON(*e.connection, 200, Json{{"plan", std::move(plan)}});
    });
}

// Goes through the ledger, unlike saveLaunch, so a report sent twice with one mutation id is
// applied once.
void WorkspaceRoutes::applyPendingLaunch(RouteExchange& e) {
    mutation(e, [&]() -> MutationAnswer {
        return {200, LaunchPlans(*store_).applyPending(captured(e, "ws"), captured(e, "task"),
                                                       jsonObject(e.request.body))};
    });
}

// The status is chosen by AgentStatus, so a refusal can come back as an ordinary answer and not as
// an exception; serveMutation records it only if it is a 2xx.
void WorkspaceRoutes::agentStatus(RouteExchange& e) {
    mutation(e, [&]() -> MutationAnswer {
        auto answer = AgentStatus(*store_).post(captured(e, "ws"), captured(e, "task"),
                                                jsonObject(e.request.body));
        return {answer.status, std::move(answer.body)};
    });
}

void WorkspaceRoutes::mirrorThread(RouteExchange& e) {
    LocalConnection& out = *e.connection;
    std::optional<Json> body;
    // A body that cannot be read is a 400 "invalid thread" whatever the cause, including text that
    // is not JSON, which would be a 500 under the common mapping. Failures of the mirror itself
    // are caught by the second block and mapped by their case.
    try {
        body = jsonObject(e.request.body);
    } catch (...) {
        return LocalResponse::sendError(out, 400, "invalid thread");
    }
    try {
        LocalResponse::sendJSON(
            out, 200, ThreadMirror(*store_).mirror(captured(e, "ws"), captured(e, "task"), *body));
    } catch (...) {
        answerAgentRouteFailure(out, AgentRoute::threadMirror, std::current_exception());
    }
}

void WorkspaceRoutes::takeThreadOwner(RouteExchange& e, AgentLink& link) {
    // The door matched the path loosely; the workspace and the task are the
    // third and fifth of exactly seven segments.
    auto s = routepaths::segments(e.path);
    LocalConnection& out = *e.connection;
    auto body = json::parseObject(e.request.body);
    // For /api/workspace/W/tasks/T/thread/owner the segments are counted from 0, so W is s[2] and
    // T is s[4]. The short path /api/workspace/thread/owner has only four segments and ends here,
    // with the same text as a missing session id. The count must be checked before s is indexed.
    if (s.size() != 7 || !body) return LocalResponse::sendError(out, 400, "sessionId is required");
    auto sessionId = json::stringMember(*body, "sessionId");
    if (!sessionId || sessionId->empty())
        return LocalResponse::sendError(out, 400, "sessionId is required");
    Json task;
    try {
        task = ThreadMirror(*store_).takeOwner(std::string(s[2]), std::string(s[4]), *sessionId);
    } catch (...) {
        return answerAgentRouteFailure(out, AgentRoute::threadOwnership, std::current_exception());
    }
    // Reached only once the store has recorded the new owner, so limits are not released for a
    // takeover that was refused.
    const Json* assignee = json::member(task, "assignee");
    auto runId = assignee ? json::stringMember(*assignee, "runId") : std::nullopt;
    // With a valid run id on the assignee, the connection and the task are handed to the link and
    // this method sends no answer of its own; sending one here as well would answer twice. Without
    // one, there is no run to release and the task is answered directly.
    if (runId && SidecarGate::validRunId(*runId))
        return link.releaseSidecarLimits(e.connection, *runId, std::move(task));
    LocalResponse::sendJSON(out, 200, task);
}

void WorkspaceRoutes::openReservation(RouteExchange& e) {
    LocalConnection& out = *e.connection;
    // A missing or unreadable body becomes an empty object, so the request goes on and the store's
    // operation judges which fields are needed. Its invalidOpen comes back as a 400 with the
    // reason.
    Json body = json::parseObject(e.request.body).value_or(Json::object());
    try {
        const std::string ws = captured(e, "ws"), taskId = captured(e, "task");
        // Anything that is not PUT releases. That holds because the route table sends only PUT and
        // DELETE here and answers other methods itself.
        Json result = e.request.method == "PUT"
                          ? OpenReservations(*store_).reserve(ws, taskId, body)
                          : OpenReservations(*store_).release(ws, taskId, body);
        LocalResponse::sendJSON(out, 200, result);
    } catch (...) {
        answerAgentRouteFailure(out, AgentRoute::openReservation, std::current_exception());
    }
}

// Without a mutation id the ledger is left out and the handler runs on every request. With one,
// say "m1", a first POST answered 201 is recorded, and a second with "m1" in the same workspace
// gets the same status and body without running the handler.
void WorkspaceRoutes::serveMutation(const std::shared_ptr<LocalConnection>& connection,
                                    const LocalRequest& request, const std::string& user,
                                    const std::function<MutationAnswer()>& handler) {
    const auto mutationId = request.mutationId();
    std::string key;
    if (mutationId) {
        // The workspace is part of the key, so the same mutation id used in two workspaces stands
        // for two separate changes.
        key = MutationLedger::key(user, *mutationId);
        if (auto stored = ledger_->recorded(key)) {
            LocalResponse::respond(*connection, stored->status, stored->body);
            return;
        }
    }
    MutationAnswer answer = handler();
    // Only successes are kept. A refusal such as 404 or 409 may turn into a success later, so a
    // retry has to reach the handler again.
    if (mutationId && answer.status >= 200 && answer.status <= 299) {
        // Recorded before the answer is sent, so a client that loses the connection and asks again
        // finds the answer of the change already made.
        ledger_->record(key, answer.status, answer.body);
    }
    LocalResponse::respond(*connection, answer.status, answer.body);
}

// Stamps the body with the run behind the request and the current time in milliseconds, replacing
// values the body brought under those two keys. Without a run id the body is returned unchanged.
// The object check matters because setting a key on an array or a number would throw.
Json WorkspaceRoutes::attributed(Json body, const LocalRequest& request) const {
    const auto runId = request.runId();
    if (!runId || !body.is_object()) return body;
    body["lastRunId"] = *runId;
    body["lastRunAt"] = toUnixMillis(clock_.now());
    return body;
}

}  // namespace tovren
