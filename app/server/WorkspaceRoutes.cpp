// The workspace routes of the local API: each reads its body, calls one
// operation of the workspace store on the server queue and turns the result,
// or the store's failure, into one answer.
#include <stdexcept>
#include <vector>

#include "app/server/AgentLink.h"
#include "app/server/HTTPRequest.h"
#include "app/server/HTTPResponse.h"
#include "app/server/LocalConnection.h"
#include "app/server/MutationLedger.h"
#include "app/server/RoutePaths.h"
#include "app/server/SidecarGate.h"
#include "app/server/StaticServer.h"
#include "app/workspace/LocalWorkspaceStore.h"
#include "support/Log.h"
#include "support/Text.h"

namespace tovren {
namespace {

using Case = LocalStoreError::Case;

// A request body that is not JSON text at all; answered as a storage error.
struct BodyNotJson : std::runtime_error {
    // Not a LocalStoreError, so answerFailure takes it in its std::exception branch: this text
    // goes to the log and the client gets the plain 500.
    BodyNotJson() : std::runtime_error("the request body is not valid JSON") {}
};

// The body as a JSON object: empty or not an object is invalidWorkspace; text
// that is not a JSON object or array does not parse.
Json jsonObject(const std::string& body) {
    // Tested before parsing, so that an empty body gets the 400 of invalidWorkspace and not the
    // 500 of BodyNotJson.
    if (body.empty()) throw LocalStoreError(Case::invalidWorkspace);
    auto value = json::parse(body);
    // A body of 5 parses but is a bare number, so it throws BodyNotJson here; a body of [] passes
    // this test and is refused by the next one as invalidWorkspace.
    if (!value || !(value->is_object() || value->is_array())) throw BodyNotJson();
    if (!value->is_object()) throw LocalStoreError(Case::invalidWorkspace);
    return std::move(*value);
}

// Works on its own copy, so the erase changes only what is sent. Both the read and the replacement
// of a workspace answer through it, which keeps mailTaskState out of either answer.
Json withoutMailState(Json document) {
    if (document.is_object()) document.erase("mailTaskState");
    return document;
}

// A missing member and one that asString cannot turn into a string both give nullopt, so callers
// treat a member of the wrong type as absent.
std::optional<std::string> stringMember(const Json& body, const char* key) {
    const Json* value = json::member(body, key);
    return value ? json::asString(*value) : std::nullopt;
}

// The description goes to the log only; the client gets a fixed text that tells nothing about the
// cause.
void storageError(LocalConnection& connection, const char* description) {
    logLine(std::string("local API error: ") + description);
    HTTPResponse::sendError(connection, 500, "local storage error");
}

// The common answer for a failure no handler maps itself.
void answerFailure(LocalConnection& connection, std::exception_ptr failure) {
    // Rethrowing gives the stored exception its type back. The catch clauses are tried in order,
    // so the one for LocalStoreError must stay ahead of the general ones.
    try {
        std::rethrow_exception(failure);
    } catch (const LocalStoreError& error) {
        // There is no default label: a case without a label leaves the switch and ends in the
        // logged 500 below it.
        switch (error.errorCase()) {
            case Case::schemaUnsupported:
                return HTTPResponse::sendJSON(
                    connection, 422,
                    Json{{"error", LocalWorkspaceStore::schemaRefusal(error.value())},
                         {"schemaVersion", error.value()},
                         {"known", 1}});
            // The number in the error is sent back as opSeq, so the client learns which sequence
            // number the conflict concerns.
            case Case::mailSeqTaken:
                return HTTPResponse::sendJSON(
                    connection, 409, Json{{"reason", "seq-taken"}, {"opSeq", error.number()}});
            case Case::launchConflict:
                return HTTPResponse::sendJSON(connection, 409, Json{{"reason", error.reason()}});
            case Case::invalidWorkspace:
                return HTTPResponse::sendError(connection, 400, "invalid JSON object");
            case Case::invalidTask:
                return HTTPResponse::sendError(connection, 400,
                                               "invalid task: id and title required");
            case Case::taskNotFound:
                return HTTPResponse::sendError(connection, 404, "task not found");
            case Case::invalidRecap:
                return HTTPResponse::sendError(connection, 400, "recap requires title and body");
            case Case::recapNotFound:
                return HTTPResponse::sendError(connection, 404, "recap not found");
            case Case::emptyTitle:
                return HTTPResponse::sendError(connection, 400, "title is empty");
            case Case::titleTooLong:
                return HTTPResponse::sendError(connection, 400, "title too long (max 500)");
            case Case::notesTooLong:
                return HTTPResponse::sendError(connection, 400, "notes too long (max 16000)");
            case Case::emptyText:
                return HTTPResponse::sendError(connection, 400, "text is empty");
            case Case::textTooLong:
                return HTTPResponse::sendError(connection, 400, "text too long (max 4000)");
            // The mail refusals share statuses, so the reason word tells them apart: 410 covers
            // deleted and cancelled, 409 covers existing-id and applied.
            case Case::mailDeleted:
                return HTTPResponse::sendJSON(connection, 410, Json{{"reason", "deleted"}});
            case Case::mailCancelled:
                return HTTPResponse::sendJSON(connection, 410, Json{{"reason", "cancelled"}});
            case Case::mailExisting:
                return HTTPResponse::sendJSON(connection, 409, Json{{"reason", "existing-id"}});
            case Case::mailApplied:
                return HTTPResponse::sendJSON(connection, 409, Json{{"reason", "applied"}});
            case Case::invalidLaunch:
                return HTTPResponse::sendError(connection, 400, "invalid launch plan");
            case Case::invalidPendingLaunch:
                return HTTPResponse::sendError(connection, 400, "runId and status are required");
            // Some of these have a proper answer elsewhere: revisionConflict in workspaceReplace,
            // invalidOpen and invalidThread in answerAgentRouteFailure. When they arrive here,
            // from another route, they count as an internal failure.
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
        return storageError(connection, "unknown failure");
    }
}

// The thread and open routes map their failures themselves and never log.
enum class AgentRoute { threadMirror, threadOwnership, openReservation };

// The route decides whether a body error is the client's fault: invalidThread is a 400 only for
// the mirror and invalidOpen only for the reservation. The same error from another of these routes
// ends as the 500 at the bottom.
void answerAgentRouteFailure(LocalConnection& connection, AgentRoute route,
                             std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const LocalStoreError& error) {
        switch (error.errorCase()) {
            case Case::launchConflict:
                return HTTPResponse::sendJSON(connection, 409, Json{{"reason", error.reason()}});
            case Case::taskNotFound:
                return HTTPResponse::sendError(connection, 404, "task not found");
            case Case::invalidThread:
                // For the ownership route this test fails and the break leads to the 500.
                if (route == AgentRoute::threadMirror)
                    return HTTPResponse::sendError(connection, 400, "invalid thread");
                break;
            case Case::invalidOpen:
                if (route == AgentRoute::openReservation)
                    return HTTPResponse::sendJSON(connection, 400, Json{{"error", error.reason()}});
                break;
            default:
                break;
        }
    } catch (...) {
    }
    // Reached by each break above and by the empty catch, so a failure of an unknown type is
    // answered as well.
    HTTPResponse::sendError(connection, 500, "local storage error");
}

// The pieces are views and own no text, so the text they point into must outlive this object; at()
// hands out an owned copy. It does not check its index, so the number of pieces has to be known
// first.
struct Segments {
    std::vector<std::string_view> pieces;
    std::size_t size() const { return pieces.size(); }
    std::string at(std::size_t i) const { return std::string(pieces[i]); }
    // Fixed pieces are compared; "*" stands for any piece.
    bool is(std::initializer_list<std::string_view> shape) const {
        // Equal lengths are what make pieces[i] valid in the loop below.
        if (shape.size() != pieces.size()) return false;
        std::size_t i = 0;
        // With the shape api, workspace, *, tasks the path api/workspace/w1/tasks matches, while
        // api/workspace/w1/recaps fails at index 3.
        for (std::string_view fixed : shape) {
            if (fixed != "*" && fixed != pieces[i]) return false;
            ++i;
        }
        return true;
    }
};

}  // namespace

// False means that no route here fits the method and path and nothing was sent, so the caller may
// try others. True means that a route took the request, even when it was refused or failed. Each
// route runs its gate first and touches the store only after it has passed.
bool StaticServer::routeWorkspace(const std::shared_ptr<LocalConnection>& connection,
                                  const HTTPRequest& request, const std::string& path,
                                  DaemonProof& daemon) {
    Segments s{routepaths::segments(path)};
    // The shortest route here has three pieces and the longest six. This also makes at(2) valid in
    // each case below.
    if (s.size() < 3 || s.size() > 6) return false;
    const std::string& method = request.method;
    LocalWorkspaceStore& store = *store_;
    LocalConnection& out = *connection;

    // Writes that name an agent run must prove it: the run's credential was
    // authorized for this task upstream, or the daemon signed the request.
    auto runClaimRefused = [&](bool bodyNamesRun) {
        // A request that names no run, neither in request.runID() nor in its body, makes no claim
        // and passes. A result of true means the 403 is already sent and the route must return at
        // once.
        if (!request.runID() && !bodyNamesRun) return false;
        if (request.header("x-tovren-run-token") || daemon.holds()) return false;
        HTTPResponse::sendError(out, 403, "run credential required");
        return true;
    };
    // Stricter than runClaimRefused: the daemon's proof is needed even when the request names no
    // run, and a run token does not replace it. True again means that the refusal has been sent.
    auto daemonRefused = [&] {
        if (daemon.holds()) return false;
        HTTPResponse::sendError(out, 403, "sidecar token required");
        return true;
    };
    // Runs a handler and answers its failure with the common mapping.
    auto guarded = [&](auto&& handler) {
        // The store reports refusals by throwing, so without this catch they would leave the
        // router with no answer sent.
        try {
            handler();
        } catch (...) {
            answerFailure(out, std::current_exception());
        }
    };
    // For writes whose handler returns a status and an optional body and leaves the sending to
    // serveMutation. What escapes from there gets the common failure mapping. The handlers capture
    // locals such as ws and id by reference, so they are valid only while this call runs.
    auto mutation = [&](const std::string& user, std::function<MutationAnswer()> handler) {
        guarded([&] { serveMutation(connection, request, user, handler); });
    };

    // Branching on the length first lets the longer cases read at(4) without a further check.
    switch (s.size()) {
        case 3:
            if (method == "GET" && s.is({"api", "workspace", "*"})) {
                if (runClaimRefused(false)) return true;
                guarded([&] {
                    HTTPResponse::sendJSON(out, 200, withoutMailState(store.workspace(s.at(2))));
                });
                return true;
            }
            if (method == "PUT" && s.is({"api", "workspace", "*"})) {
                if (runClaimRefused(false)) return true;
                // Not wrapped in guarded, since workspaceReplace catches the failures of its body
                // checks and of the store itself.
                workspaceReplace(connection, request, path, s.at(2));
                return true;
            }
            if (method == "GET" && s.is({"api", "recaps", "*"})) {
                if (runClaimRefused(false)) return true;
                guarded([&] { HTTPResponse::sendJSON(out, 200, store.recap(s.at(2))); });
                return true;
            }
            return false;
        case 4: {
            const std::string ws = s.at(2);
            if (method == "GET" && s.is({"api", "workspace", "*", "tasks"})) {
                if (runClaimRefused(false)) return true;
                guarded([&] { HTTPResponse::sendJSON(out, 200, store.tasks(ws)); });
                return true;
            }
            if (method == "POST" && s.is({"api", "workspace", "*", "tasks"})) {
                if (runClaimRefused(false)) return true;
                mutation(ws, [&]() -> MutationAnswer {
                    Json body = attributed(jsonObject(request.body), request);
                    // Either member is enough to make this a mail operation. The task id then
                    // comes from the body, and a missing one is passed on as an empty string; the
                    // last argument is true here and false for PATCH.
                    if (body.contains("opId") || body.contains("seq")) {
                        auto result = store.applyMailTaskOp(
                            ws, stringMember(body, "id").value_or(""), body, true);
                        // A first application answers 201 with the task. A repeated one answers
                        // 200 with the task marked applied: before, so the client can tell a
                        // replay from a creation.
                        if (!result.appliedBefore) return {201, std::move(result.task)};
                        result.task["applied"] = "before";
                        return {200, std::move(result.task)};
                    }
                    return {201, store.createTask(ws, body)};
                });
                return true;
            }
            if (method == "POST" && s.is({"api", "workspace", "*", "objectives"})) {
                if (runClaimRefused(false)) return true;
                // The run goes to the store as a separate argument; the body is not passed through
                // attributed as it is for tasks.
                mutation(ws, [&]() -> MutationAnswer {
                    return {201,
                            store.appendObjective(ws, jsonObject(request.body), request.runID())};
                });
                return true;
            }
            if (method == "POST" && s.is({"api", "workspace", "*", "recaps"})) {
                if (runClaimRefused(false)) return true;
                // Sends its own answer, as it does not go through serveMutation. The reply holds
                // only the id and a link built from it: id r7 gives /r/r7.
                guarded([&] {
                    Json recap = store.createRecap(ws, jsonObject(request.body));
                    std::string id = recap.value("id", std::string());
                    HTTPResponse::sendJSON(out, 201, Json{{"id", id}, {"url", "/r/" + id}});
                });
                return true;
            }
            return false;
        }
        case 5: {
            const std::string ws = s.at(2);
            const std::string id = s.at(4);
            // Both agent-connections and commit are fixed words, so id holds just commit here and
            // is not used.
            if (method == "PUT" && s.is({"api", "workspace", "*", "agent-connections", "commit"})) {
                if (daemonRefused()) return true;
                guarded([&] {
                    Json body = jsonObject(request.body);
                    const Json* connections = json::member(body, "connections");
                    // A missing member and one that is not an object are refused before the store
                    // is called, so the stored connections stay as they were.
                    if (!connections || !connections->is_object())
                        return HTTPResponse::sendError(out, 400, "invalid connections");
                    HTTPResponse::sendJSON(out, 200, store.setAgentConnections(ws, *connections));
                });
                return true;
            }
            if (method == "POST" && s.is({"api", "workspace", "*", "tasks", "upsert"})) {
                if (runClaimRefused(false)) return true;
                mutation(ws, [&]() -> MutationAnswer {
                    // The store looks the task up by its ledger key, so the path carries no task
                    // id. The status tells what happened: 201 for a new task, 200 for one that was
                    // there.
                    auto result = store.upsertTaskByLedgerKey(
                        ws, attributed(jsonObject(request.body), request));
                    return {result.created ? 201 : 200, std::move(result.task)};
                });
                return true;
            }
            if (method == "GET" && s.is({"api", "workspace", "*", "tasks", "*"})) {
                if (runClaimRefused(false)) return true;
                guarded([&] {
                    // Asked before the task is read, so a tombstoned id gets 410 with a reason,
                    // where an id the store refuses as taskNotFound gets 404.
                    if (store.isMailTombstone(ws, id))
                        return HTTPResponse::sendJSON(out, 410, Json{{"reason", "deleted"}});
                    HTTPResponse::sendJSON(out, 200, store.task(ws, id));
                });
                return true;
            }
            if (method == "PATCH" && s.is({"api", "workspace", "*", "tasks", "*"})) {
                if (runClaimRefused(false)) return true;
                mutation(ws, [&]() -> MutationAnswer {
                    Json body = attributed(jsonObject(request.body), request);
                    // The same choice as for POST, but the id comes from the path and the last
                    // argument is false. The status is 200 for a first application and for a
                    // repeat; only the applied mark differs.
                    if (body.contains("opId") || body.contains("seq")) {
                        auto result = store.applyMailTaskOp(ws, id, body, false);
                        if (result.appliedBefore) result.task["applied"] = "before";
                        return {200, std::move(result.task)};
                    }
                    return {200, store.updateTask(ws, id, body)};
                });
                return true;
            }
            if (method == "DELETE" && s.is({"api", "workspace", "*", "tasks", "*"})) {
                if (runClaimRefused(false)) return true;
                mutation(ws, [&]() -> MutationAnswer {
                    store.deleteTask(ws, id);
                    // A 204 carries no content, hence the empty body. Deleting a recap, by
                    // contrast, answers 200 with a small object.
                    return {204, std::nullopt};
                });
                return true;
            }
            if (method == "DELETE" && s.is({"api", "workspace", "*", "recaps", "*"})) {
                if (runClaimRefused(false)) return true;
                guarded([&] {
                    store.deleteRecap(ws, id);
                    HTTPResponse::sendJSON(out, 200, Json{{"ok", true}});
                });
                return true;
            }
            return false;
        }
        case 6: {
            const std::string ws = s.at(2);
            const std::string id = s.at(4);
            // The piece at index 4 is the operation's id here, not a task's.
            if (method == "POST" && s.is({"api", "workspace", "*", "mail-ops", "*", "cancel"})) {
                if (daemonRefused()) return true;
                guarded([&] {
                    store.cancelMailTaskOp(ws, id);
                    HTTPResponse::sendJSON(out, 200, Json{{"cancelled", true}});
                });
                return true;
            }
            // Two spellings of one route: the third piece, under workspace or under users, is
            // passed to saveLaunch in the same way.
            if (method == "PUT" && (s.is({"api", "workspace", "*", "tasks", "*", "launch"}) ||
                                    s.is({"api", "users", "*", "tasks", "*", "launch"}))) {
                if (daemonRefused()) return true;
                guarded([&] {
                    Json plan = store.saveLaunch(ws, id, jsonObject(request.body));
                    HTTPResponse::sendJSON(out, 200, Json{{"plan", std::move(plan)}});
                });
                return true;
            }
            if (method == "PUT" &&
                s.is({"api", "workspace", "*", "tasks", "*", "pending-launch"})) {
                // The daemon's report of a launch makes a run the task's assignee:
                // only the daemon may make it.
                if (daemonRefused()) return true;
                mutation(ws, [&]() -> MutationAnswer {
                    return {200, store.applyPendingLaunch(ws, id, jsonObject(request.body))};
                });
                return true;
            }
            if (method == "POST" && s.is({"api", "workspace", "*", "tasks", "*", "agent-status"})) {
                if (daemonRefused()) return true;
                // The store chooses the status as well as the body, so a change to either is made
                // in agentStatus and not here.
                mutation(ws, [&]() -> MutationAnswer {
                    auto answer = store.agentStatus(ws, id, jsonObject(request.body));
                    return {answer.status, std::move(answer.body)};
                });
                return true;
            }
            if (method == "POST" && s.is({"api", "workspace", "*", "tasks", "*", "comments"})) {
                // A comment can name its run in the body, so the body is looked at before the
                // gate. One that is not a JSON object names no run here and is refused later, when
                // the handler reads it with jsonObject.
                auto peek = json::parseObject(request.body);
                std::optional<std::string> bodyRun;
                if (peek) {
                    if (auto named = stringMember(*peek, "runId")) {
                        // A runId of spaces and tabs only counts as no run: " r1 " claims the run
                        // r1, while "  " claims nothing.
                        std::string trimmed = text::trimSpacesAndTabs(*named);
                        if (!trimmed.empty()) bodyRun = std::move(trimmed);
                    }
                }
                // A run named only in the body needs the same proof as one named by the request
                // itself; passing false here would let it through unproven.
                if (runClaimRefused(bodyRun.has_value())) return true;
                mutation(ws, [&]() -> MutationAnswer {
                    Json body = jsonObject(request.body);
                    // The run in the body wins over that of the request. The trimmed value that
                    // passed the gate is used, not the raw member.
                    std::optional<std::string> runId = bodyRun ? bodyRun : request.runID();
                    std::optional<std::string> sessionId;
                    // Trimmed like the run, but a blank value stays an empty string and does not
                    // become absent.
                    if (auto session = stringMember(body, "sessionId"))
                        sessionId = text::trimSpacesAndTabs(*session);
                    // A missing text is passed as an empty string, which leaves the judgement to
                    // the store. A comment that was not newly created answers 200 in place of 201.
                    auto result = store.appendComment(
                        ws, id, stringMember(body, "text").value_or(""), runId,
                        stringMember(body, "engine"), sessionId, json::member(body, "artifacts"),
                        stringMember(body, "kind"));
                    return {result.created ? 201 : 200, std::move(result.comment)};
                });
                return true;
            }
            return false;
        }
        default:
            return false;
    }
}

// Works in two stages. Whatever is wrong with the body itself is a 400 with one fixed text, and
// only a checked body reaches the store, whose failures get the common mapping except for the
// revision conflict.
void StaticServer::workspaceReplace(const std::shared_ptr<LocalConnection>& connection,
                                    const HTTPRequest& request, const std::string& path,
                                    const std::string& ws) {
    LocalConnection& out = *connection;
    auto invalid = [&] { HTTPResponse::sendError(out, 400, "invalid workspace"); };
    if (request.body.empty()) return invalid();
    auto value = json::parse(request.body);
    if (!value) return invalid();
    std::optional<LocalWorkspaceStore::CheckedBody> checked;
    try {
        // Gives back the body to write together with the revision the client expects; both go to
        // putWorkspace. A throw of any type means an invalid workspace.
        checked = LocalWorkspaceStore::checkedWorkspaceBody(*value);
    } catch (...) {
        return invalid();
    }
    // Without the person's page, a write still goes through but keeps the
    // stored agent preferences.
    bool allowAgentPrefs = SidecarGate::personSettingsAction(path, request.headers, pageSecret_,
                                                             port(), ownsListener_);
    try {
        // The expected revision travels with the write, so it is the store that compares it; a
        // check made here beforehand would be a separate step.
        Json written = store_->putWorkspace(ws, checked->body, allowAgentPrefs, checked->expectRev);
        HTTPResponse::sendJSON(out, 200, withoutMailState(std::move(written)));
    } catch (const LocalStoreError& error) {
        // Picked out first because answerFailure would turn it into a 500. The answer carries the
        // number from the error as rev, next to the 409.
        if (error.errorCase() == Case::revisionConflict)
            return HTTPResponse::sendJSON(
                out, 409, Json{{"error", "revision conflict"}, {"rev", error.number()}});
        answerFailure(out, std::current_exception());
    } catch (...) {
        answerFailure(out, std::current_exception());
    }
}

// Expects a path of at least five pieces, since it reads indexes 2 and 4, the workspace and the
// task, without testing the length.
void StaticServer::threadMirror(const std::shared_ptr<LocalConnection>& connection,
                                const HTTPRequest& request, const std::string& path) {
    auto s = routepaths::segments(path);
    LocalConnection& out = *connection;
    std::optional<Json> body;
    try {
        // Each failure of jsonObject becomes the same 400 here, so text that is not JSON does not
        // lead to the 500 it gets on the common routes.
        body = jsonObject(request.body);
    } catch (...) {
        return HTTPResponse::sendError(out, 400, "invalid thread");
    }
    try {
        HTTPResponse::sendJSON(out, 200,
                               store_->mirrorThread(std::string(s[2]), std::string(s[4]), *body));
    } catch (...) {
        answerAgentRouteFailure(out, AgentRoute::threadMirror, std::current_exception());
    }
}

void StaticServer::threadOwnership(const std::shared_ptr<LocalConnection>& connection,
                                   const HTTPRequest& request, const std::string& path) {
    auto s = routepaths::segments(path);
    LocalConnection& out = *connection;
    auto body = json::parseObject(request.body);
    // A path of the wrong length and a body that is not an object share the answer for a missing
    // sessionId. The length test comes before s[2] and s[4] are read.
    if (s.size() != 7 || !body) return HTTPResponse::sendError(out, 400, "sessionId is required");
    auto sessionId = stringMember(*body, "sessionId");
    if (!sessionId || sessionId->empty())
        return HTTPResponse::sendError(out, 400, "sessionId is required");
    // Declared outside the try block because the task is still needed after it, to find the run
    // and to be sent.
    Json task;
    try {
        task = store_->takeThreadOwner(std::string(s[2]), std::string(s[4]), *sessionId);
    } catch (...) {
        return answerAgentRouteFailure(out, AgentRoute::threadOwnership, std::current_exception());
    }
    // A run that held the thread gives up its limits with it.
    const Json* assignee = json::member(task, "assignee");
    // A task without an assignee, or whose assignee has no runId, has no limits to release and is
    // answered directly.
    auto runId = assignee ? stringMember(*assignee, "runId") : std::nullopt;
    // The connection and the task are handed over, so this function sends nothing itself on this
    // path. An id that validRunID rejects is not passed to the link.
    if (runId && SidecarGate::validRunID(*runId))
        return agentLink_->releaseSidecarLimits(connection, *runId, std::move(task));
    HTTPResponse::sendJSON(out, 200, task);
}

// PUT reserves and any other method releases, so the caller must let only the intended methods
// through. Like threadMirror, it reads pieces 2 and 4 without testing the length.
void StaticServer::openReservation(const std::shared_ptr<LocalConnection>& connection,
                                   const HTTPRequest& request, const std::string& path) {
    auto s = routepaths::segments(path);
    LocalConnection& out = *connection;
    // A body that is missing or not an object becomes an empty object, which leaves the refusal to
    // the store; its invalidOpen is answered as a 400 with the reason.
    Json body = json::parseObject(request.body).value_or(Json::object());
    try {
        const std::string ws(s[2]), taskId(s[4]);
        Json result = request.method == "PUT" ? store_->reserveOpen(ws, taskId, body)
                                              : store_->releaseOpen(ws, taskId, body);
        HTTPResponse::sendJSON(out, 200, result);
    } catch (...) {
        answerAgentRouteFailure(out, AgentRoute::openReservation, std::current_exception());
    }
}

}  // namespace tovren
