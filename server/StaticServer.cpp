/*
 * Accepts connections on a loopback port, reads one request from each and passes it to the health
 * fetch, the pack routes, the static files or the route table. make() builds the server, start()
 * binds the port, and then receive() feeds route(), which checks host and origin before routeAPI()
 * looks up a row. A request with a run token first waits for the agent link's verdict, which is
 * posted back to the server queue. Callbacks hold their own pointer to hub_, which tells late ones
 * that the server has stopped.
 */
#include "server/StaticServer.h"

#include <array>
#include <nlohmann/json.hpp>
#include <system_error>

#include "server/http/AgentLink.h"
#include "server/GoogleCalendarGateway.h"
#include "server/HealthRoutes.h"
#include "server/http/LocalConnection.h"
#include "server/http/LocalRequest.h"
#include "server/http/LocalResponse.h"
#include "server/PackRoutes.h"
#include "server/http/RouteParts.h"
#include "server/http/RouteServices.h"
#include "server/RouteTable.h"
#include "server/http/SidecarChallenges.h"
#include "server/http/SidecarGate.h"
#include "server/StaticFiles.h"
#include "server/http/TcpConnection.h"
#include "server/WipeEverything.h"
#include "settings/AppSettings.h"
#include "guards/LocalRequestGuard.h"
#include "guards/LoopbackListener.h"
#include "packs/core/stream/PackStream.h"
#include "support/Clock.h"
#include "support/Crypto.h"
#include "support/HttpHeaders.h"
#include "support/SerialQueue.h"
#include "support/Url.h"

namespace tovren {

namespace {

// Refusals of these paths must not be kept by any cache.
constexpr std::array<std::string_view, 5> sensitivePrefixes = {
    "/api/ray", "/api/mail", "/api/trelmar", "/api/plan-limits", "/api/health-data/"};

// The target without its query, percent-decoded (undecoded when that fails).
std::string decodedPath(std::string_view target) {
    // The first non-empty piece between "?" marks; "/" when there is none.
    std::size_t start = target.find_first_not_of('?');
    // Stays in use for an empty target or one made only of "?" marks.
    std::string_view piece = "/";
    if (start != std::string_view::npos) {
        const std::size_t end = target.find('?', start);
        // The length counts from start: "?/a?b" has start 1 and end 3, which gives the two
        // characters "/a". Without a second mark, npos takes the rest.
        piece = target.substr(start, end == std::string_view::npos ? end : end - start);
    }
    if (auto decoded = percentDecode(piece)) return std::move(*decoded);
    return std::string(piece);
}

// Decides between table and files: an unknown path under "/api/" gets the table's 404, never the
// entry page. "/auth/google" counts alone or with a slash after it, so "/auth/googlex" is a page
// route.
bool isApiPath(std::string_view path) {
    return path.starts_with("/api/") || path == "/auth/google" || path.starts_with("/auth/google/");
}

}  // namespace

// Gives null when the folder has no index.html or when making a part throws. No port is bound yet;
// that is left to start().
std::unique_ptr<StaticServer> StaticServer::make(std::filesystem::path root, std::string pageSecret,
                                                 std::string sidecarToken, std::string instanceId,
                                                 ServerSettings settings,
                                                 std::shared_ptr<PackStream> packs,
                                                 std::shared_ptr<GoogleCalendarGateway> google) {
    std::error_code ec;
    // With the error code passed in, a folder that cannot be examined counts as one without the
    // page instead of throwing.
    if (!std::filesystem::exists(root / "index.html", ec)) return nullptr;
    // Must come before the parts and the constructor, which both dereference settings.app without
    // a test.
    if (!settings.app) settings.app = std::make_shared<const AppSettings>();
    // A part that cannot be made (a store that cannot be built) means no
    // server.
    Clock& clock = settings.clock ? *settings.clock : SystemClock::shared();
    // Made ahead of the server, so a failure leaves no half-built server to take down.
    auto parts = std::make_unique<RouteParts>();
    try {
        parts->make(RouteTable::parts(), *settings.app, clock);
    } catch (const std::exception&) {
        return nullptr;
    }
    return std::unique_ptr<StaticServer>(new StaticServer(
        std::move(root), std::move(pageSecret), std::move(sidecarToken), std::move(instanceId),
        std::move(packs), std::move(google), settings, std::move(parts)));
}

// Members are initialised in the order the class declares them, whatever the order here. The class
// must therefore keep queue_ before hub_, both of these and the two secrets before health_, clock_
// before challenges_, and sidecarToken_ before agentLink_. root is copied into files_, not moved,
// because the body still needs it for packRoutes_.
StaticServer::StaticServer(std::filesystem::path root, std::string pageSecret,
                           std::string sidecarToken, std::string instanceId,
                           std::shared_ptr<PackStream> packs,
                           std::shared_ptr<GoogleCalendarGateway> google, ServerSettings settings,
                           std::unique_ptr<RouteParts> parts)
    : queue_(std::make_unique<SerialQueue>("com.quelvarion.tovren.local-server")),
      hub_(std::make_shared<ConnectionHub>(*queue_, settings.connectionLimits)),
      settings_(settings),
      clock_(settings.clock ? *settings.clock : SystemClock::shared()),
      files_(std::make_unique<StaticFiles>(root)),
      pageSecret_(std::move(pageSecret)),
      sidecarToken_(std::move(sidecarToken)),
      instanceId_(std::move(instanceId)),
      health_(std::make_unique<HealthRoutes>(*queue_, hub_, settings, pageSecret_, sidecarToken_)),
      packs_(std::move(packs)),
      google_(google ? std::move(google) : GoogleCalendarGateway::makeDefault()),
      parts_(std::move(parts)),
      challenges_(std::make_unique<SidecarChallenges>(clock_)),
      // Outgoing proofs carry the wall time the daemon checks them against.
      agentLink_(std::make_unique<AgentLink>(sidecarToken_, settings.app->agentPort,
                                             SystemClock::shared(), settings.agentLink)) {
    wipe_ = std::make_unique<WipeEverything>(hub_, settings.app->flags, *agentLink_,
                                             *parts_, packs_.get(), *google_);
    // Ownership is passed as a function because it is only known after start(); a plain value
    // taken here would stay at its initial state.
    packRoutes_ = std::make_unique<PackRoutes>(
        packs_, PackRoutes::Context{root, pageSecret_, settings_.app->port,
                                    [this] { return ownsListener_; }, hub_});
    // The parts were made before this server existed, so they can receive its objects only now
    // that all four are built.
    parts_->lend(*health_);
    parts_->lend(*packRoutes_);
    parts_->lend(*google_);
    parts_->lend(*wipe_);
}

StaticServer::~StaticServer() {
    // Stop on the queue: no handler can be half-way through this object
    // afterwards, and every socket is closed while its queue still runs.
    queue_->sync([this] {
        // Null when start() was never called or brought no listener.
        if (listener_) listener_->close();
        hub_->stop();
    });
    // Freed only after the queue has closed it and run its last accept.
    listener_.reset();
    // Sidecar calls still out complete now (as failures) and answer nothing.
    health_->stopCalls();
}

unsigned short StaticServer::port() const { return settings_.app->port; }

std::string StaticServer::makePageSecret() { return randomHex(32); }

void StaticServer::stopHealth() { health_->stop(); }

// Binds the port and reports who owns it. The wait for the bind is limited by bindTimeout, and
// packs and health start only when this server is the owner.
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
            // The hub may have stopped by the time this accept runs on the queue; the new
            // connection is then closed at once instead of waiting for a request.
            if (hub->stopped()) {
                connection->closeNow();
                return;
            }
            handle(std::move(connection));
        },
        [listenPort] { return LoopbackListener::probeTovren(listenPort); }, settings_.bindTimeout);

    listener_ = std::move(started.listener);
    ownsListener_ = started.ownership == ServerOwnership::own;
    // The port is not ours, so the background services stay off; the caller learns why from the
    // returned value.
    if (!ownsListener_) return started.ownership;

    if (packs_) packs_->start();
    health_->start();
    return started.ownership;
}

void StaticServer::handle(std::shared_ptr<TcpConnection> connection) {
    receive(std::move(connection));
}

// Reads until the buffer holds one whole request and calls itself again after each incomplete
// read. Every other outcome ends in an answer or a close, so this loop takes no second request
// from a connection.
void StaticServer::receive(std::shared_ptr<TcpConnection> connection) {
    // The shared pointer is moved into the callback below, so the call itself goes through a plain
    // pointer taken beforehand. The callback then keeps the connection alive between reads.
    TcpConnection* raw = connection.get();
    raw->receive([this, hub = hub_, connection = std::move(connection)](bool ended) mutable {
        // Asks the callback's own hub pointer first, so that no member of the server is used after
        // a stop.
        if (hub->stopped()) {
            connection->closeNow();
            return;
        }
        const std::string& buffer = connection->buffer();
        // Checked before parsing, so an endless request cannot grow the buffer read after read. A
        // buffer of exactly maxBuffer bytes is still parsed.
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
                // The peer will send nothing more, so the missing part can never arrive; waiting
                // would only run into the time-out.
                if (ended) {
                    LocalResponse::sendError(*connection, 400, "invalid request");
                } else {
                    // Hands this callback's hold on the connection to the next read, which is why
                    // the lambda is mutable.
                    receive(std::move(connection));
                }
                return;
        }
    });
}

// The order matters: the health fetch leaves before the host check, files leave before the origin
// check, and only API paths pass both.
void StaticServer::route(const std::shared_ptr<LocalConnection>& connection,
                         const LocalRequest& request) {
    // The health sidecar's fetch applies its own host and proof checks.
    if (request.path == "/native/health/fetch") {
        health_->nativeFetch(connection, request, ownsListener_);
        return;
    }
    // Worked out from the raw target, because the host refusal below needs it before anything is
    // decoded. Most prefixes have no final slash, so "/api/mail/send" and "/api/mailbox" both
    // count.
    bool sensitive = false;
    for (std::string_view prefix : sensitivePrefixes) {
        sensitive = sensitive || request.path.starts_with(prefix);
    }
    const unsigned short listenPort = port();
    if (!LocalRequestGuard::hostAllowed(headerValue(request.headers, "host"), listenPort)) {
        LocalResponse::sendError(*connection, 403, "host not allowed", sensitive);
        return;
    }
    const std::string path = decodedPath(request.path);
    if (!isApiPath(path)) {
        serveStatic(connection, request.method, path);
        return;
    }
    if (!LocalRequestGuard::originAllowed(headerValue(request.headers, "origin"), listenPort)) {
        LocalResponse::sendError(*connection, 403, "origin not allowed", sensitive);
        return;
    }
    routeAPI(connection, request, path);
}

void StaticServer::routeAPI(const std::shared_ptr<LocalConnection>& connection,
                            const LocalRequest& request, const std::string& path) {
    // Comes before the lookup, so a closed path gives the same 503 with or without a matching row,
    // method or credential. The last argument marks the refusal as not to be cached, as for the
    // sensitive paths.
    if (RouteTable::closedInTestRun(path, settings_.app->flags)) {
        LocalResponse::sendError(*connection, 503, "qa-isolated", true);
        return;
    }
    RouteMatch match;
    // route and match belong together: match is filled for this row and must be handed on with it.
    const Route* route = RouteTable::find(request.method, path, match);
    // A subsystem with its own guards, and a request without a run
    // credential, go straight to their row.
    const auto token = route && route->door == Door::ownGuards
                           ? std::nullopt
                           : request.header("x-tovren-run-token");
    // A null route goes this way too and becomes the table's 404.
    if (!token) {
        dispatch(route, match, connection, request, path);
        return;
    }
    // A token without a run id is refused; it is not treated as an ordinary request that lost its
    // credential.
    const auto runId = request.runId();
    if (!runId) {
        LocalResponse::sendError(*connection, 403, "run credential required");
        return;
    }
    routeRunCredential(connection, request, path, *runId, *token);
}

void StaticServer::routeRunCredential(const std::shared_ptr<LocalConnection>& connection,
                                      const LocalRequest& request, const std::string& path,
                                      const std::string& runId, const std::string& token) {
    // A body that is empty, not JSON or not an object gives no body object.
    const auto body = json::parseObject(request.body);
    // The scope states what the run wants to do, and none means that runs may not do it. A body
    // that gave no object is passed as null, so the gate has to cope with that.
    const auto scope = SidecarGate::scope(request.method, path, runId, body ? &*body : nullptr);
    if (!scope) {
        // A run may post its own report without the daemon's authorization:
        // the daemon checks the credential it is relayed with.
        if (SidecarGate::report(request.method, path, runId)) {
            routeAuthorized(connection, request, path);
            return;
        }
        LocalResponse::sendError(*connection, 403, "run access denied");
        return;
    }
    auto hub = hub_;
    // The caller's request lives only until this function returns, while the verdict comes later,
    // so the callbacks share a copy.
    auto parked = std::make_shared<const LocalRequest>(request);
    agentLink_->authorizeRun(
        runId, token, *scope, [this, hub, connection, parked, path](bool allowed) {
            // Back onto the server queue; a server that is gone closes the
            // connection instead.
            const bool posted = hub->post([this, hub, connection, parked, path, allowed] {
                // The server may have stopped while the verdict was under way. This test uses only
                // captured objects, and the calls through this come after it.
                if (hub->stopped()) {
                    connection->cancel();
                    return;
                }
                if (allowed) {
                    routeAuthorized(connection, *parked, path);
                } else {
                    LocalResponse::sendError(*connection, 403, "run access denied");
                }
            });
            // The task was not taken, so nothing on the queue will ever answer this connection;
            // without the cancel it would stay open unanswered.
            if (!posted) connection->cancel();
        });
}

// Looks the row up again instead of carrying it across the wait for the daemon. The row's door
// still runs in the dispatch, so the verdict on a run comes on top of it and does not replace it.
void StaticServer::routeAuthorized(const std::shared_ptr<LocalConnection>& connection,
                                   const LocalRequest& request, const std::string& path) {
    RouteMatch match;
    // dispatch() takes match by reference and so sees what find() wrote, although both stand in
    // the same argument list.
    dispatch(RouteTable::find(request.method, path, match), match, connection, request, path);
}

void StaticServer::serveStatic(const std::shared_ptr<LocalConnection>& connection,
                               std::string_view method, const std::string& path) {
    // Anything but a read is refused before the pack routes or the files see it.
    if (method != "GET" && method != "HEAD") {
        LocalResponse::sendError(*connection, 405, "method not allowed");
        return;
    }
    std::string file = path == "/" ? std::string("/index.html") : path;
    // Audio paths are read as the router decoded them, once: "%252E" is not
    // a dot there. File names are matched after a second decoding.
    if (packRoutes_->servePack(connection, method, file)) return;
    // The second decoding: a target of "/a%2520b" arrives here as "/a%20b" and becomes "/a b".
    // When it fails, the path stays as decoded once.
    if (auto decoded = percentDecode(file)) file = std::move(*decoded);
    files_->serve(*connection, method, file);
}

std::string_view StaticServer::mime(std::string_view extension) {
    return StaticFiles::mime(extension);
}

void StaticServer::dispatch(const Route* route, const RouteMatch& match,
                            const std::shared_ptr<LocalConnection>& connection,
                            const LocalRequest& request, const std::string& path) {
    // Built anew for each request and gone when this call returns, so a handler that answers later
    // must not keep a reference to this struct.
    RouteServices lent = services();
    RouteTable::dispatch(route, match, lent, connection, request, path);
}

// Gathers what doors and handlers may use. listening and ownsListener show the state at this
// moment: a server that was never started has no listener, and one that found the port taken does
// not own it. port and mailPort are both given because mail routes answer only on the latter.
RouteServices StaticServer::services() {
    return RouteServices{
        .app = *settings_.app,
        .agent = *agentLink_,
        .parts = *parts_,
        .challenges = *challenges_,
        .pageSecret = pageSecret_,
        .sidecarToken = sidecarToken_,
        .instanceId = instanceId_,
        .clock = clock_,
        .port = port(),
        .mailPort = settings_.mailPort,
        .listening = listener_ != nullptr,
        .ownsListener = ownsListener_,
    };
}

}  // namespace tovren
