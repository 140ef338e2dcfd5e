#pragma once
// The workspace routes of the local API. Each reads its body, calls one
// operation of the workspace store and turns the result, or the store's
// failure, into one answer. Owns the store and the ledger of replayable
// writes; the server owns it as the workspace's route part and erases the
// store when everything is wiped. Used on the server queue only.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "server/http/RoutePart.h"

namespace tovren {

class AgentLink;
class Clock;
class LocalConnection;
class LocalWorkspaceStore;
class MutationLedger;
struct LocalRequest;
struct MutationAnswer;
struct RouteExchange;

class WorkspaceRoutes : public RoutePart {
public:
    WorkspaceRoutes(std::unique_ptr<LocalWorkspaceStore> store, const Clock& clock);
    ~WorkspaceRoutes();
    WorkspaceRoutes(const WorkspaceRoutes&) = delete;
    WorkspaceRoutes& operator=(const WorkspaceRoutes&) = delete;

    // The store's results, one per erased item.
    nlohmann::json wipe() override;

    // The whole document. `allowAgentPrefs`: the person's page asks, so the
    // body's agent preferences are kept.
    void getWorkspace(RouteExchange& exchange);
    void putWorkspace(RouteExchange& exchange, bool allowAgentPrefs);
    void getRecap(RouteExchange& exchange);
    void createRecap(RouteExchange& exchange);
    void deleteRecap(RouteExchange& exchange);

    void listTasks(RouteExchange& exchange);
    void createTask(RouteExchange& exchange);
    void upsertTask(RouteExchange& exchange);
    void getTask(RouteExchange& exchange);
    void patchTask(RouteExchange& exchange);
    void deleteTask(RouteExchange& exchange);
    void appendObjective(RouteExchange& exchange);
    void appendComment(RouteExchange& exchange);

    // The agent side.
    void commitConnections(RouteExchange& exchange);
    void cancelMailOp(RouteExchange& exchange);
    void saveLaunch(RouteExchange& exchange);
    void applyPendingLaunch(RouteExchange& exchange);
    void agentStatus(RouteExchange& exchange);
    void mirrorThread(RouteExchange& exchange);
    // A run that held the thread gives up its limits with it, through `link`.
    void takeThreadOwner(RouteExchange& exchange, AgentLink& link);
    void openReservation(RouteExchange& exchange);

    // Runs one replayable write: a repeat of a mutation id already answered
    // for `user` gets the stored answer and `handler` does not run; a 2xx
    // answer is stored. An exception from `handler` passes through unchanged
    // and nothing is answered or stored.
    void serveMutation(const std::shared_ptr<LocalConnection>& connection,
                       const LocalRequest& request, const std::string& user,
                       const std::function<MutationAnswer()>& handler);
    // The body stamped with the acting run ("lastRunId", "lastRunAt") when
    // the request carries "x-tovren-run"; otherwise unchanged.
    nlohmann::json attributed(nlohmann::json body, const LocalRequest& request) const;

private:
    // serveMutation for the exchange's workspace, failures answered with the
    // common mapping.
    void mutation(RouteExchange& exchange, const std::function<MutationAnswer()>& handler);

    std::unique_ptr<LocalWorkspaceStore> store_;
    std::unique_ptr<MutationLedger> ledger_;
    const Clock& clock_;
};

}  // namespace tovren
