#pragma once
// The loopback HTTP server of the application: the web application's files
// and the local JSON API on 127.0.0.1, one request per connection, all of it
// on one serial queue.
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "app/server/Route.h"
#include "app/server/ServerSettings.h"
#include "support/ServerOwnership.h"

namespace tovren {

class AgentLink;
class CancelHandle;
class HttpClient;
class Clock;
class ConnectionHub;
class GoogleCalendarService;
class HealthNative;
class HealthSidecarProcess;
class HealthSidecarProof;
class LocalConnection;
class LoopbackListener;
class PackRoutes;
class PackStream;
class SerialQueue;
class SidecarChallenges;
class StaticFiles;
class TcpConnection;
class WorkspaceRoutes;
struct LocalRequest;
struct LaunchFlags;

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

    // The local API's route table, in the order rows are tried
    // (RouteTable.cpp), and the first row that serves a request.
    static std::span<const Route> routes();
    static const Route* findRoute(std::string_view method, std::string_view path,
                                  RouteMatch& match);
    // Whether the person at the page may make this request: the route table
    // sends it through Door::person (or it writes a workspace document, whose
    // agent preferences only the person changes) and it passes that door.
    static bool personMayAct(std::string_view method, std::string_view path,
                             const std::map<std::string, std::string>& headers,
                             std::string_view secret, unsigned short port, bool ownsListener);
    // Whether a test run keeps the route of this decoded path closed.
    static bool closedInTestRun(std::string_view path, const LaunchFlags& flags);

private:
    StaticServer(std::filesystem::path root, std::string pageSecret, std::string sidecarToken,
                 std::string instanceId, std::shared_ptr<PackStream> packs,
                 std::shared_ptr<GoogleCalendarService> google, ServerSettings settings,
                 std::unique_ptr<WorkspaceRoutes> workspace);

    // Connections and reading.
    void handle(std::shared_ptr<TcpConnection> connection);
    void receive(std::shared_ptr<TcpConnection> connection);

    // Routing: the frame (StaticServerRouting.cpp), then the route table
    // (RouteTable.cpp).
    void route(const std::shared_ptr<LocalConnection>& connection, const LocalRequest& request);
    void routeAPI(const std::shared_ptr<LocalConnection>& connection, const LocalRequest& request,
                  const std::string& path);
    void routeRunCredential(const std::shared_ptr<LocalConnection>& connection,
                            const LocalRequest& request, const std::string& path,
                            const std::string& runId, const std::string& token);
    void routeAuthorized(const std::shared_ptr<LocalConnection>& connection,
                         const LocalRequest& request, const std::string& path);
    void serveStatic(const std::shared_ptr<LocalConnection>& connection, std::string_view method,
                     const std::string& path);

    // Whether a request carries a valid signature of the agent daemon; checked
    // at most once per request, since the first check spends its nonce.
    struct DaemonProof {
        StaticServer& server;
        const LocalRequest& request;
        std::optional<bool> verdict;
        bool holds();
    };

    // Runs the row's door, then its handler; no row: 404.
    void dispatch(const Route* route, const RouteMatch& match,
                  const std::shared_ptr<LocalConnection>& connection, const LocalRequest& request,
                  const std::string& path);
    bool passes(Door door, RouteExchange& exchange, DaemonProof* daemon = nullptr);
    void refuse(const Route& route, LocalConnection& connection);
    void answerHealthProbe(LocalConnection& connection);

    // Wipe everything (WipeEverything.cpp).
    void wipeEverything(const std::shared_ptr<LocalConnection>& connection, std::string body);
    void finishWipe(const std::shared_ptr<LocalConnection>& connection, nlohmann::json items,
                    bool daemonConfirmed);

    // Neighbour services.
    void routePacks(const std::shared_ptr<LocalConnection>& connection, const LocalRequest& request,
                    const std::string& path);
    bool servePack(const std::shared_ptr<LocalConnection>& connection, std::string_view method,
                   const std::string& path);
    void handleHealth(const std::shared_ptr<LocalConnection>& connection,
                      const LocalRequest& request, const std::string& path);
    void nativeHealthFetch(const std::shared_ptr<LocalConnection>& connection,
                           const LocalRequest& request);
    void healthCall(const std::string& method, const std::string& path, std::string body,
                    std::function<void(int, std::string)> completion);
    void awaitHealthSidecar();
    void pollHealthSidecar();
    void stopHealthCalls();
    void nativeHealthOperation(const std::shared_ptr<LocalConnection>& connection,
                               const LocalRequest& request, const std::string& action,
                               const std::string& vendor);
    // The page's answer: a ready status gains the sign-in fields.
    void healthReply(LocalConnection& connection, int status, std::string body) const;
    // The door of the page's health routes: the page's secret in
    // "x-tovren-page", this server's host and origin.
    static bool healthDoorAllows(const std::map<std::string, std::string>& headers,
                                 const std::string& pageSecret, unsigned short port);

    // Declared first: the queue outlives everything that runs on it.
    std::unique_ptr<SerialQueue> queue_;
    std::shared_ptr<ConnectionHub> hub_;
    ServerSettings settings_;
    Clock& clock_;
    std::unique_ptr<StaticFiles> files_;
    std::unique_ptr<LoopbackListener> listener_;
    bool ownsListener_ = false;
    std::string pageSecret_;
    std::string sidecarToken_;
    std::string instanceId_;
    std::unique_ptr<HealthNative> healthNative_;
    std::unique_ptr<HealthSidecarProof> healthProof_;
    std::unique_ptr<HealthSidecarProcess> healthChild_;
    std::shared_ptr<PackStream> packs_;
    std::unique_ptr<PackRoutes> packRoutes_;
    std::shared_ptr<GoogleCalendarService> google_;
    std::unique_ptr<WorkspaceRoutes> workspace_;
    // The replay memory of daemon signatures; used on the queue only.
    std::unique_ptr<SidecarChallenges> challenges_;
    // The readiness poll of the health sidecar (queue only).
    std::shared_ptr<CancelHandle> healthStartup_;
    int healthPolls_ = 0;
    // Cleared when the server goes: completions of sidecar calls still out
    // then answer nothing.
    struct HealthLife {
        std::atomic<bool> alive{true};
    };
    std::shared_ptr<HealthLife> healthLife_;
    std::unique_ptr<HttpClient> healthHttp_;
    // Declared last, so destroyed first: exchanges with the daemon still out
    // then close their connections while everything else exists.
    std::unique_ptr<AgentLink> agentLink_;
};

}  // namespace tovren
