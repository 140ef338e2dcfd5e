#pragma once
// The loopback HTTP server of the application: the web application's files
// and the local JSON API on 127.0.0.1, one request per connection, all of it
// on one serial queue. It owns the listener, the queue and the parts the
// route table (RouteTable) hands requests to.
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "server/http/Route.h"
#include "server/ServerSettings.h"
#include "support/ServerOwnership.h"

namespace tovren {

class AgentLink;
class Clock;
class ConnectionHub;
class GoogleCalendarGateway;
class HealthRoutes;
class LocalConnection;
class LoopbackListener;
class PackRoutes;
class PackStream;
class RouteParts;
class SerialQueue;
class SidecarChallenges;
class StaticFiles;
class TcpConnection;
class WipeEverything;
struct LocalRequest;
struct RouteServices;

class StaticServer {
public:
    // none (nullptr) when the folder has no index.html (or the server cannot
    // be built); google/packs: nullptr = none (google: a default service).
    static std::unique_ptr<StaticServer> make(
        std::filesystem::path root, std::string pageSecret, std::string sidecarToken,
        std::string instanceId, ServerSettings settings,
        std::shared_ptr<PackStream> packs = nullptr,
        std::shared_ptr<GoogleCalendarGateway> google = nullptr);
    ServerOwnership start();  // blocks up to 2 s (+2 s probe)
    unsigned short port() const;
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

private:
    StaticServer(std::filesystem::path root, std::string pageSecret, std::string sidecarToken,
                 std::string instanceId, std::shared_ptr<PackStream> packs,
                 std::shared_ptr<GoogleCalendarGateway> google, ServerSettings settings,
                 std::unique_ptr<RouteParts> parts);

    // Connections and reading.
    void handle(std::shared_ptr<TcpConnection> connection);
    void receive(std::shared_ptr<TcpConnection> connection);

    // The frame every request passes: refusals that apply to all of them,
    // the split between the web application's files and the local API, and
    // the API's stages before the route table.
    void route(const std::shared_ptr<LocalConnection>& connection, const LocalRequest& request);
    void routeAPI(const std::shared_ptr<LocalConnection>& connection, const LocalRequest& request,
                  const std::string& path);
    void routeRunCredential(const std::shared_ptr<LocalConnection>& connection,
                            const LocalRequest& request, const std::string& path,
                            const std::string& runId, const std::string& token);
    void routeAuthorized(const std::shared_ptr<LocalConnection>& connection,
                         const LocalRequest& request, const std::string& path);
    void dispatch(const Route* route, const RouteMatch& match,
                  const std::shared_ptr<LocalConnection>& connection, const LocalRequest& request,
                  const std::string& path);
    void serveStatic(const std::shared_ptr<LocalConnection>& connection, std::string_view method,
                     const std::string& path);
    // What the route table's doors and handlers are lent for one request.
    RouteServices services();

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
    std::unique_ptr<HealthRoutes> health_;
    std::shared_ptr<PackStream> packs_;
    std::unique_ptr<PackRoutes> packRoutes_;
    std::shared_ptr<GoogleCalendarGateway> google_;
    // The subsystems' parts, made from their rows, and the server's own,
    // lent (it holds none of them up).
    std::unique_ptr<RouteParts> parts_;
    // The replay memory of daemon signatures; used on the queue only.
    std::unique_ptr<SidecarChallenges> challenges_;
    // Answers through the daemon link's exchanges: outlives the link.
    std::unique_ptr<WipeEverything> wipe_;
    // Declared last, so destroyed first: exchanges with the daemon still out
    // then close their connections while everything else exists.
    std::unique_ptr<AgentLink> agentLink_;
};

}  // namespace tovren
