// The route table of the local API: the last dispatch stage, reached by
// requests that passed the frame's guards (and, with a run credential, the
// daemon's authorization). Rows are tried in order; the first whose method
// and path match answers, refusals included, and nothing falls through.
#include <optional>

#include "app/server/AgentLink.h"
#include "app/server/GoogleCalendarService.h"
#include "app/server/HTTPRequest.h"
#include "app/server/HTTPResponse.h"
#include "app/server/LocalConnection.h"
#include "app/server/RoutePaths.h"
#include "app/server/SidecarChallenges.h"
#include "app/server/SidecarGate.h"
#include "app/server/StaticServer.h"
#include "guards/LocalRequestGuard.h"
#include "guards/MailRequestGuard.h"
#include "guards/RayPageGuard.h"
#include "guards/TrelmarDoor.h"
#include "support/Clock.h"
#include "support/LocalPorts.h"

namespace tovren {
namespace {

std::optional<std::string_view> headerValue(const HTTPRequest& request, const std::string& name) {
    const auto found = request.headers.find(name);
    if (found == request.headers.end()) return std::nullopt;
    return std::string_view(found->second);
}

bool startsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

void appActionRequired(LocalConnection& connection, bool noStore = false) {
    HTTPResponse::sendError(connection, 403, "app action required", noStore);
}

}  // namespace

bool StaticServer::DaemonProof::holds() {
    // Checked at most once: an accepted nonce is spent by the first check.
    if (!verdict)
        verdict = server.challenges_->verify(request.headers, server.sidecarToken_, request.method,
                                             request.path, request.body);
    return *verdict;
}

void StaticServer::routeAuthorized(const std::shared_ptr<LocalConnection>& connection,
                                   const HTTPRequest& request, const std::string& path) {
    const std::string& method = request.method;
    const unsigned short serverPort = port();
    DaemonProof daemon{*this, request};
    AgentLink& link = *agentLink_;

    // 1. Mail: only the installed copy's own page.
    if (startsWith(path, "/api/mail")) {
        if (MailRequestGuard::allows(
                listener_ != nullptr, serverPort, headerValue(request, "host"),
                headerValue(request, "origin"), headerValue(request, "sec-fetch-site"),
                headerValue(request, "x-tovren-page"), pageSecret_, installedServerPort))
            return link.proxyToEngine(connection, request, path, false, true, false);
        return HTTPResponse::sendError(*connection, 403, "mail page required", true);
    }
    // 2. Plan limits.
    if (path == "/api/plan-limits" || startsWith(path, "/api/plan-limits/")) {
        if (LocalRequestGuard::pageSecretAllowed(
                headerValue(request, "host"), headerValue(request, "origin"),
                headerValue(request, "sec-fetch-site"), headerValue(request, "x-tovren-page"),
                pageSecret_, serverPort))
            return link.proxyPlanLimits(connection, request);
        return HTTPResponse::sendError(*connection, 403, "page not allowed", true);
    }
    // 3. Starting and cancelling runs: the person, signed by the app.
    if (method == "POST" && (path == "/api/runs" || routepaths::isRunCancel(path))) {
        if (SidecarGate::personRunAction(path, request.headers, pageSecret_, serverPort,
                                         ownsListener_))
            return link.proxyToEngine(connection, request, path, false, false, true);
        return appActionRequired(*connection);
    }
    // 4. The mirrored thread: the daemon only.
    if (method == "PUT" && routepaths::isTaskLeaf(path, "thread")) {
        if (!daemon.holds())
            return HTTPResponse::sendError(*connection, 403, "sidecar token required");
        return threadMirror(connection, request, path);
    }
    // 5. Taking over a thread: the person.
    if (method == "PUT" && startsWith(path, "/api/workspace/") && endsWith(path, "/thread/owner")) {
        if (!SidecarGate::personThreadAction(path, request.headers, pageSecret_, serverPort,
                                             ownsListener_))
            return appActionRequired(*connection);
        return threadOwnership(connection, request, path);
    }
    // 6. Where a task opens: the daemon answers.
    if (method == "GET" && routepaths::isTaskLeaf(path, "open-target"))
        return link.proxyToEngine(connection, request, path, false, false, false);
    // 7. Recording where a task was opened: the person (PUT and DELETE only).
    if (routepaths::isTaskLeaf(path, "opened-in")) {
        if (!SidecarGate::personOpenAction(method, path, request.headers, pageSecret_, serverPort,
                                           ownsListener_))
            return appActionRequired(*connection);
        return openReservation(connection, request, path);
    }
    // 8. Agent settings: changes by the person, signed by the app; reads relayed.
    if (routepaths::isAgentSettingsRoute(path)) {
        if (method != "PUT")
            return link.proxyToEngine(connection, request, path, false, false, false);
        if (SidecarGate::personSettingsAction(path, request.headers, pageSecret_, serverPort,
                                              ownsListener_))
            return link.proxyToEngine(connection, request, path, false, false, true);
        return appActionRequired(*connection);
    }
    // 9 and 10. The assistant: a turn's consent is never the page's to give.
    if (startsWith(path, "/api/ray")) {
        if (endsWith(path, "/consent") && path.find("/turns/") != std::string::npos)
            return HTTPResponse::sendError(*connection, 404, "not found", true);
        if (RayPageGuard::allowed(ownsListener_ ? ServerOwnership::own : ServerOwnership::foreign,
                                  method, path, request.headers, pageSecret_, serverPort))
            return link.proxyToEngine(connection, request, path, true, false, false);
        return HTTPResponse::sendError(*connection, 403, "ray page not allowed", true);
    }
    // 11. Meeting links.
    if (startsWith(path, "/api/trelmar")) {
        auto provided = request.header("x-tovren-page-secret");
        if (TrelmarDoor::allows(
                path, ownsListener_,
                provided ? std::optional<std::string_view>(*provided) : std::nullopt, pageSecret_))
            return link.proxyToTrelmar(connection, request, path);
        SendOptions options;
        options.contentType = std::string(HTTPResponse::jsonType);
        options.noStore = true;
        return HTTPResponse::send(*connection, 403,
                                  std::string("{\"error\":\"page secret required\"}"), options);
    }
    // 12. Wiping everything: the person, POST only.
    if (path == "/api/wipe") {
        if (method == "POST" && SidecarGate::personWipeAction(path, request.headers, pageSecret_,
                                                              serverPort, ownsListener_))
            return wipeEverything(connection, request.body);
        return appActionRequired(*connection, true);
    }
    // 13. The ledger nudge.
    if (path == "/api/agent-ledger/nudge") {
        if (method == "POST")
            return link.proxyToEngine(connection, request, path, false, false, false);
        return HTTPResponse::sendError(*connection, 405, "method not allowed");
    }
    // 14. Every other run route is relayed unsigned.
    if (startsWith(path, "/api/runs"))
        return link.proxyToEngine(connection, request, path, false, false, false);
    // 15. The single-instance probe: another copy recognises a running server
    // by this answer.
    if (method == "GET" && path == "/api/health") {
        return HTTPResponse::sendJSON(*connection, 200,
                                      Json{{"ok", true},
                                           {"service", "tovren-local"},
                                           {"instanceId", instanceId_},
                                           {"at", toUnixMillis(clock_.now())}});
    }
    // 16. The Google connector applies its own guards.
    if (startsWith(path, "/api/calendar/") || startsWith(path, "/auth/google"))
        return routeGoogle(connection, request, path);
    // 17. The workspace.
    if (routeWorkspace(connection, request, path, daemon)) return;
    // 18.
    HTTPResponse::sendError(*connection, 404, "not found");
}

void StaticServer::routeGoogle(const std::shared_ptr<LocalConnection>& connection,
                               const HTTPRequest& request, const std::string& path) {
    google_->route(connection, request, path);
}

}  // namespace tovren
