#include "app/server/StaticServer.h"

#include <system_error>

#include "app/server/AgentLink.h"
#include "app/server/GoogleCalendarService.h"
#include "app/server/LocalRequest.h"
#include "app/server/LocalResponse.h"
#include "app/health/HealthNative.h"
#include "app/server/HealthSidecarProcess.h"
#include "app/server/HealthSidecarProof.h"
#include "support/HttpClient.h"
#include "app/server/PackRoutes.h"
#include "app/server/SidecarChallenges.h"
#include "app/server/SidecarCredential.h"
#include "app/server/StaticFiles.h"
#include "app/server/TcpConnection.h"
#include "app/server/WorkspaceRoutes.h"
#include "app/workspace/LocalWorkspaceStore.h"
#include "guards/LoopbackListener.h"
#include "packs/stream/PackStream.h"
#include "support/Clock.h"
#include "support/Crypto.h"
#include "support/Environment.h"
#include "support/SerialQueue.h"

namespace tovren {

namespace {
constexpr std::size_t sidecarTokenLength = 64;
}  // namespace

std::unique_ptr<StaticServer> StaticServer::make(std::filesystem::path root, std::string pageSecret,
                                                 std::string sidecarToken, std::string instanceId,
                                                 ServerSettings settings,
                                                 std::shared_ptr<PackStream> packs,
                                                 std::shared_ptr<GoogleCalendarService> google) {
    std::error_code ec;
    if (!std::filesystem::exists(root / "index.html", ec)) return nullptr;
    // A store that cannot be built means no server.
    Clock& clock = settings.clock ? *settings.clock : SystemClock::shared();
    std::unique_ptr<WorkspaceRoutes> workspace;
    try {
        workspace = std::make_unique<WorkspaceRoutes>(
            std::make_unique<LocalWorkspaceStore>(settings.app.workspaceFolder(), clock), clock);
    } catch (const std::exception&) {
        return nullptr;
    }
    return std::unique_ptr<StaticServer>(new StaticServer(
        std::move(root), std::move(pageSecret), std::move(sidecarToken), std::move(instanceId),
        std::move(packs), std::move(google), settings, std::move(workspace)));
}

namespace {

// The health service of this run: tokens in memory in an isolated test run,
// the auth service's key from the build unless the settings carry one.
HealthNativeSettings healthSettings(HealthNativeSettings health, const LaunchFlags& flags) {
    if (flags.isolated) health.isolated = true;
    if (health.authServiceKey.empty()) health.authServiceKey = healthAuthServiceKey();
    return health;
}

}  // namespace

StaticServer::StaticServer(std::filesystem::path root, std::string pageSecret,
                           std::string sidecarToken, std::string instanceId,
                           std::shared_ptr<PackStream> packs,
                           std::shared_ptr<GoogleCalendarService> google, ServerSettings settings,
                           std::unique_ptr<WorkspaceRoutes> workspace)
    : queue_(std::make_unique<SerialQueue>("com.quelvarion.tovren.local-server")),
      hub_(std::make_shared<ConnectionHub>(*queue_, settings.connectionLimits)),
      settings_(settings),
      clock_(settings.clock ? *settings.clock : SystemClock::shared()),
      files_(std::make_unique<StaticFiles>(root)),
      pageSecret_(std::move(pageSecret)),
      sidecarToken_(std::move(sidecarToken)),
      instanceId_(std::move(instanceId)),
      healthNative_(
          std::make_unique<HealthNative>(healthSettings(settings.health, settings.app.flags))),
      healthChild_(std::make_unique<HealthSidecarProcess>(settings.app, settings.sidecar)),
      packs_(std::move(packs)),
      google_(google ? std::move(google) : GoogleCalendarService::makeDefault()),
      workspace_(std::move(workspace)),
      challenges_(std::make_unique<SidecarChallenges>(clock_)),
      // Outgoing proofs carry the wall time the daemon checks them against.
      agentLink_(std::make_unique<AgentLink>(sidecarToken_, settings.app.agentPort,
                                             SystemClock::shared(), settings.agentLink)) {
    // The health proof needs a well-formed token even when the one passed is
    // not; the daemon link keeps the one passed.
    healthProof_ = std::make_unique<HealthSidecarProof>(
        sidecarToken_.size() == sidecarTokenLength ? sidecarToken_ : SidecarCredential::make());
    healthLife_ = std::make_shared<HealthLife>();
    healthHttp_ = std::make_unique<HttpClient>();
    packRoutes_ = std::make_unique<PackRoutes>(
        packs_, PackRoutes::Context{root, pageSecret_, settings_.app.port,
                                    [this] { return ownsListener_; }, hub_});
}

StaticServer::~StaticServer() {
    // Stop on the queue: no handler can be half-way through this object
    // afterwards, and every socket is closed while its queue still runs.
    queue_->sync([this] {
        if (listener_) listener_->close();
        hub_->stop();
    });
    listener_.reset();
    // Sidecar calls still out complete now (as failures) and answer nothing.
    stopHealthCalls();
}

std::string StaticServer::makePageSecret() { return randomHex(32); }

ServerOwnership StaticServer::start() {
    const unsigned short listenPort = port();
    auto hub = hub_;
    auto started = LoopbackListener::start(
        listenPort, *queue_,
        [this, hub](int fd) {
            const ConnectionTimeouts timeouts{settings_.idleTimeout, settings_.requestTimeout,
                                              settings_.lingerTimeout};
            auto connection = TcpConnection::start(fd, hub, timeouts);
            if (!connection) return;  // refused: every open one is being answered
            if (hub->stopped()) {
                connection->closeNow();
                return;
            }
            handle(std::move(connection));
        },
        [listenPort] { return LoopbackListener::probeTovren(listenPort); }, settings_.bindTimeout);

    listener_ = std::move(started.listener);
    ownsListener_ = started.ownership == ServerOwnership::own;
    if (!ownsListener_) return started.ownership;

    if (packs_) packs_->start();
    healthNative_->changed = [this, hub](const Json& change, HealthNative::Reply reply) {
        std::string body = json::compact(change).value_or("");
        hub->post([this, hub, body = std::move(body), reply = std::move(reply)]() mutable {
            if (hub->stopped()) return;
            healthCall("POST", "/api/health-data/vendor-changed", std::move(body),
                       std::move(reply));
        });
    };
    if (HealthSidecarProcess::wanted(settings_.app.flags)) {
        healthChild_->start(healthProof_->token(), [this, hub] {
            hub->post([this, hub] {
                if (!hub->stopped()) awaitHealthSidecar();
            });
        });
    }
    return started.ownership;
}

void StaticServer::handle(std::shared_ptr<TcpConnection> connection) {
    receive(std::move(connection));
}

void StaticServer::receive(std::shared_ptr<TcpConnection> connection) {
    TcpConnection* raw = connection.get();
    raw->receive([this, hub = hub_, connection = std::move(connection)](bool ended) mutable {
        if (hub->stopped()) {
            connection->closeNow();
            return;
        }
        const std::string& buffer = connection->buffer();
        if (buffer.size() > LocalRequest::maxBuffer) {
            LocalResponse::sendError(*connection, 413, "request too large");
            return;
        }
        RequestParse parsed = parseRequest(buffer, connection->headScanned());
        switch (parsed.outcome) {
            case RequestParse::Outcome::request:
                // A refused body, or bytes after the request, may still be on
                // their way: they are drained, not left to reset the connection
                // under the answer.
                connection->requestComplete(parsed.consumed == buffer.size());
                route(connection, parsed.request);
                return;
            case RequestParse::Outcome::tooLarge:
                // The refused body may still be on its way: it is drained,
                // not left to reset the connection under the answer.
                connection->requestComplete(false);
                LocalResponse::sendError(*connection, 413, "request too large");
                return;
            case RequestParse::Outcome::invalid:
                LocalResponse::sendError(*connection, 400, "invalid request");
                return;
            case RequestParse::Outcome::incomplete:
                if (ended) {
                    LocalResponse::sendError(*connection, 400, "invalid request");
                } else {
                    receive(std::move(connection));
                }
                return;
        }
    });
}

}  // namespace tovren
