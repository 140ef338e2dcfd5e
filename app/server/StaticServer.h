#pragma once
// The loopback HTTP server of the application: the web application's files
// and the local JSON API on 127.0.0.1, one request per connection, all of it
// on one serial queue.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "app/server/ServerSettings.h"
#include "guards/ServerOwnership.h"

namespace tovren {

class AgentLink;
class Clock;
class ConnectionHub;
class GoogleCalendarService;
class HealthNative;
class HealthSidecarProcess;
class HealthSidecarProof;
class LocalConnection;
class LocalWorkspaceStore;
class LoopbackListener;
class MutationLedger;
class PackStream;
class SerialQueue;
class SidecarChallenges;
class StaticFiles;
class TcpConnection;
struct HTTPRequest;
struct MutationAnswer;

class StaticServer {
public:
    // none (nullptr) when the folder has no index.html (or the server cannot
    // be built); google/packs: nullptr = none (google: a default service).
    static std::unique_ptr<StaticServer> make(
        std::filesystem::path root, std::string pageSecret, std::string sidecarToken,
        std::string instanceId, ServerSettings settings,
        std::shared_ptr<PackStream> packs = nullptr,
        std::shared_ptr<GoogleCalendarService> google = nullptr);
    ServerOwnership start();  // blocks up to 2 s (+2 s probe)
    unsigned short port() const { return settings_.app.port; }
    static std::string makePageSecret();
    void stopHealth();  // at quit
    ~StaticServer();

    StaticServer(const StaticServer&) = delete;
    StaticServer& operator=(const StaticServer&) = delete;

    // The content type of a file extension (the static files and the pack
    // file routes share the table).
    static std::string_view mime(std::string_view extension);

    // True once start() has answered own.
    bool ownsListener() const { return ownsListener_; }

    // Runs one replayable write: a repeat of a mutation id already answered
    // for `user` gets the stored answer and `handler` does not run; a 2xx
    // answer is stored. An exception from `handler` passes through unchanged
    // and nothing is answered or stored.
    void serveMutation(const std::shared_ptr<LocalConnection>& connection,
                       const HTTPRequest& request, const std::string& user,
                       const std::function<MutationAnswer()>& handler);
    // The body stamped with the acting run ("lastRunId", "lastRunAt") when
    // the request carries "x-tovren-run"; otherwise unchanged.
    nlohmann::json attributed(nlohmann::json body, const HTTPRequest& request) const;

private:
    StaticServer(std::filesystem::path root, std::string pageSecret, std::string sidecarToken,
                 std::string instanceId, std::shared_ptr<PackStream> packs,
                 std::shared_ptr<GoogleCalendarService> google, ServerSettings settings,
                 std::unique_ptr<LocalWorkspaceStore> store);

    // Connections and reading.
    void handle(std::shared_ptr<TcpConnection> connection);
    void receive(std::shared_ptr<TcpConnection> connection);

    // Routing.
    void route(const std::shared_ptr<LocalConnection>& connection, const HTTPRequest& request);
    void routeAPI(const std::shared_ptr<LocalConnection>& connection, const HTTPRequest& request,
                  const std::string& path);
    void routeRunCredential(const std::shared_ptr<LocalConnection>& connection,
                            const HTTPRequest& request, const std::string& path,
                            const std::string& runId, const std::string& token);
    void routeAuthorized(const std::shared_ptr<LocalConnection>& connection,
                         const HTTPRequest& request, const std::string& path);
    void serveStatic(const std::shared_ptr<LocalConnection>& connection, std::string_view method,
                     const std::string& path);

    // Whether a request carries a valid signature of the agent daemon; checked
    // at most once per request, since the first check spends its nonce.
    struct DaemonProof {
        StaticServer& server;
        const HTTPRequest& request;
        std::optional<bool> verdict;
        bool holds();
    };

    // The workspace routes (WorkspaceRoutes.cpp); false when none matches.
    bool routeWorkspace(const std::shared_ptr<LocalConnection>& connection,
                        const HTTPRequest& request, const std::string& path, DaemonProof& daemon);
    void workspaceReplace(const std::shared_ptr<LocalConnection>& connection,
                          const HTTPRequest& request, const std::string& path,
                          const std::string& workspace);
    void threadMirror(const std::shared_ptr<LocalConnection>& connection,
                      const HTTPRequest& request, const std::string& path);
    void threadOwnership(const std::shared_ptr<LocalConnection>& connection,
                         const HTTPRequest& request, const std::string& path);
    void openReservation(const std::shared_ptr<LocalConnection>& connection,
                         const HTTPRequest& request, const std::string& path);

    // Wipe everything (WipeEverything.cpp).
    void wipeEverything(const std::shared_ptr<LocalConnection>& connection, std::string body);
    void finishWipe(const std::shared_ptr<LocalConnection>& connection, nlohmann::json items,
                    bool daemonConfirmed);

    // Neighbour services.
    void routeGoogle(const std::shared_ptr<LocalConnection>& connection, const HTTPRequest& request,
                     const std::string& path);
    void routePacks(const std::shared_ptr<LocalConnection>& connection, const HTTPRequest& request,
                    const std::string& path);
    bool servePack(const std::shared_ptr<LocalConnection>& connection, std::string_view method,
                   const std::string& path);
    void handleHealth(const std::shared_ptr<LocalConnection>& connection,
                      const HTTPRequest& request, const std::string& path);
    void nativeHealthFetch(const std::shared_ptr<LocalConnection>& connection,
                           const HTTPRequest& request);
    void healthCall(const std::string& method, const std::string& path, std::string body,
                    std::function<void(int, std::string)> completion);
    void awaitHealthSidecar();

    // Declared first: the queue outlives everything that runs on it.
    std::unique_ptr<SerialQueue> queue_;
    std::shared_ptr<ConnectionHub> hub_;
    ServerSettings settings_;
    Clock& clock_;
    std::unique_ptr<StaticFiles> files_;
    std::unique_ptr<MutationLedger> mutations_;
    std::unique_ptr<LoopbackListener> listener_;
    bool ownsListener_ = false;
    std::string pageSecret_;
    std::string sidecarToken_;
    std::string instanceId_;
    std::unique_ptr<HealthNative> healthNative_;
    std::unique_ptr<HealthSidecarProof> healthProof_;
    std::unique_ptr<HealthSidecarProcess> healthChild_;
    std::shared_ptr<PackStream> packs_;
    std::shared_ptr<GoogleCalendarService> google_;
    std::unique_ptr<LocalWorkspaceStore> store_;
    // The replay memory of daemon signatures; used on the queue only.
    std::unique_ptr<SidecarChallenges> challenges_;
    // Declared last, so destroyed first: exchanges with the daemon still out
    // then close their connections while everything else exists.
    std::unique_ptr<AgentLink> agentLink_;
};

}  // namespace tovren
