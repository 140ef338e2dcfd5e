// The route table of the local API: the last dispatch stage, reached by
// requests that passed the frame's guards (and, with a run credential, its
// authorization).
#include "app/server/GoogleCalendarService.h"
#include "app/server/HTTPRequest.h"
#include "app/server/HTTPResponse.h"
#include "app/server/LocalConnection.h"
#include "app/server/StaticServer.h"
#include "support/Clock.h"

namespace tovren {

void StaticServer::routeAuthorized(const std::shared_ptr<LocalConnection>& connection,
                                   const HTTPRequest& request, const std::string& path) {
    // The agent daemon, mail, assistant, meeting-link, plan-limit and wipe
    // routes are tried before the probe when they exist, and the workspace
    // routes after the Google routes; a row that matches answers, refusals
    // included, and never falls through.

    // The single-instance probe: another copy recognises a running server
    // by this answer.
    if (request.method == "GET" && path == "/api/health") {
        HTTPResponse::sendJSON(*connection, 200,
                               Json{{"ok", true},
                                    {"service", "tovren-local"},
                                    {"instanceId", instanceId_},
                                    {"at", toUnixMillis(clock_.now())}});
        return;
    }

    // The Google connector applies its own guards.
    if (path.starts_with("/api/calendar/") || path.starts_with("/auth/google")) {
        routeGoogle(connection, request, path);
        return;
    }

    HTTPResponse::sendError(*connection, 404, "not found");
}

void StaticServer::routeGoogle(const std::shared_ptr<LocalConnection>& connection,
                               const HTTPRequest& request, const std::string& path) {
    google_->route(connection, request, path);
}

} // namespace tovren
