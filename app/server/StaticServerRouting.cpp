// The routing frame: refusals that apply to every request, the split between
// the web application's files and the local API, and the API's stages before
// the route table.
#include <array>

#include "app/server/AgentLink.h"
#include "app/server/LocalRequest.h"
#include "app/server/LocalResponse.h"
#include "app/server/LocalConnection.h"
#include "app/server/PackRoutes.h"
#include "app/server/SidecarGate.h"
#include "app/server/StaticFiles.h"
#include "app/server/StaticServer.h"
#include "app/server/TcpConnection.h"
#include "guards/LocalRequestGuard.h"
#include "app/server/Route.h"
#include "support/HttpHeaders.h"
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
    std::string_view piece = "/";
    if (start != std::string_view::npos) {
        const std::size_t end = target.find('?', start);
        piece = target.substr(start, end == std::string_view::npos ? end : end - start);
    }
    if (auto decoded = percentDecode(piece)) return std::move(*decoded);
    return std::string(piece);
}

bool isApiPath(std::string_view path) {
    return path.starts_with("/api/") || path == "/auth/google" || path.starts_with("/auth/google/");
}

}  // namespace

void StaticServer::route(const std::shared_ptr<LocalConnection>& connection,
                         const LocalRequest& request) {
    // The health sidecar's fetch applies its own host and proof checks.
    if (request.path == "/native/health/fetch") {
        nativeHealthFetch(connection, request);
        return;
    }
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
    if (closedInTestRun(path, settings_.app.flags)) {
        LocalResponse::sendError(*connection, 503, "qa-isolated", true);
        return;
    }
    RouteMatch match;
    const Route* route = findRoute(request.method, path, match);
    // A subsystem with its own guards, and a request without a run
    // credential, go straight to their row.
    const auto token = route && route->door == Door::ownGuards
                           ? std::nullopt
                           : request.header("x-tovren-run-token");
    if (!token) {
        dispatch(route, match, connection, request, path);
        return;
    }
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
    auto parked = std::make_shared<const LocalRequest>(request);
    agentLink_->authorizeRun(
        runId, token, *scope, [this, hub, connection, parked, path](bool allowed) {
            // Back onto the server queue; a server that is gone closes the
            // connection instead.
            const bool posted = hub->post([this, hub, connection, parked, path, allowed] {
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
            if (!posted) connection->cancel();
        });
}

void StaticServer::routeAuthorized(const std::shared_ptr<LocalConnection>& connection,
                                   const LocalRequest& request, const std::string& path) {
    RouteMatch match;
    dispatch(findRoute(request.method, path, match), match, connection, request, path);
}

void StaticServer::serveStatic(const std::shared_ptr<LocalConnection>& connection,
                               std::string_view method, const std::string& path) {
    if (method != "GET" && method != "HEAD") {
        LocalResponse::sendError(*connection, 405, "method not allowed");
        return;
    }
    std::string file = path == "/" ? std::string("/index.html") : path;
    // The router decoded once; file names are matched after a second decoding.
    if (auto decoded = percentDecode(file)) file = std::move(*decoded);
    if (servePack(connection, method, file)) return;
    files_->serve(*connection, method, file);
}

std::string_view StaticServer::mime(std::string_view extension) {
    return StaticFiles::mime(extension);
}

bool StaticServer::servePack(const std::shared_ptr<LocalConnection>& connection,
                             std::string_view method, const std::string& path) {
    return packRoutes_->servePack(connection, method, path);
}

void StaticServer::routePacks(const std::shared_ptr<LocalConnection>& connection,
                              const LocalRequest& request, const std::string& path) {
    packRoutes_->routePacks(connection, request, path);
}

}  // namespace tovren
