// The local API's table: the server's own rows (the relays to the agent
// daemon, the health, pack and Google doors, the wipe and the probe) and the
// rows the subsystems hand it through the build, in the order of their
// places. A path no row serves is answered 404.
#include "server/RouteTable.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/http/AgentLink.h"
#include "server/GoogleCalendarGateway.h"
#include "server/http/LocalRequest.h"
#include "server/http/LocalResponse.h"
#include "server/http/LocalConnection.h"
#include "server/http/Route.h"
#include "server/http/RouteParts.h"
#include "server/http/RoutePaths.h"
#include "server/http/SidecarChallenges.h"
#include "server/http/SidecarGate.h"
#include "server/HealthRoutes.h"
#include "server/PackRoutes.h"
#include "server/http/RouteServices.h"
#include "server/WipeEverything.h"
#include "settings/LaunchFlags.h"
#include "guards/LocalRequestGuard.h"
#include "guards/MailRequestGuard.h"
#include "guards/RayPageGuard.h"
#include "guards/TrelmarDoor.h"
#include "support/Clock.h"
#include "support/HttpHeaders.h"
#include "support/LocalPorts.h"
#include "support/Text.h"

namespace tovren {
namespace {

using Exchange = RouteExchange;

bool isRunIdSegment(const RouteMatch& match) { return routepaths::isRunId(match["run"]); }

void appActionRequired(LocalConnection& connection, bool noStore) {
    LocalResponse::sendError(connection, 403, "app action required", noStore);
}

// The run a comment's body names: its "runId" when that is a string that is
// not blank.
std::optional<std::string> runNamedInBody(const LocalRequest& request) {
    auto body = json::parseObject(request.body);
    if (!body) return std::nullopt;
    const Json* named = json::member(*body, "runId");
    auto text = named ? json::asString(*named) : std::nullopt;
    if (!text) return std::nullopt;
    std::string trimmed = text::trimSpacesAndTabs(*text);
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

// Whether a request carries a valid signature of the agent daemon; checked
// at most once per request, since the first check spends its nonce.
struct DaemonProof {
    RouteServices& services;
    const LocalRequest& request;
    std::optional<bool> verdict;

    bool holds() {
        if (!verdict)
            verdict = services.challenges.verify(request.headers, services.sidecarToken,
                                                 request.method, request.path, request.body);
        return *verdict;
    }
};

void answerHealthProbe(const RouteServices& services, LocalConnection& connection) {
    LocalResponse::sendJSON(connection, 200,
                            Json{{"ok", true},
                                 {"service", "tovren-local"},
                                 {"instanceId", services.instanceId},
                                 {"at", toUnixMillis(services.clock.now())}});
}

void routePacks(RouteServices& services, RouteExchange& exchange) {
    services.parts.get<PackRoutes>().routePacks(exchange.connection, exchange.request, exchange.path);
}

}  // namespace

bool Route::matches(std::string_view requestMethod, std::string_view path,
                    RouteMatch& match) const {
    if (!method.empty() && method != requestMethod) return false;
    if (!matchRoutePattern(pattern, path, slashes, match)) return false;
    return !accepts || accepts(match);
}

namespace {

bool passes(Door door, const RouteServices& services, RouteExchange& exchange,
            DaemonProof& daemon) {
    const LocalRequest& request = exchange.request;
    const auto& headers = request.headers;
    const unsigned short serverPort = services.port;
    switch (door) {
        case Door::open:
        case Door::ownGuards:
            return true;
        case Door::mailPage:
            return MailRequestGuard::allows(
                services.listening, serverPort, headerValue(headers, "host"),
                headerValue(headers, "origin"), headerValue(headers, "sec-fetch-site"),
                headerValue(headers, "x-tovren-page"), services.pageSecret, services.mailPort);
        case Door::page:
            return LocalRequestGuard::pageSecretAllowed(
                headerValue(headers, "host"), headerValue(headers, "origin"),
                headerValue(headers, "sec-fetch-site"), headerValue(headers, "x-tovren-page"),
                services.pageSecret, serverPort);
        case Door::person:
            return SidecarGate::fromPerson(request.method, exchange.path, headers,
                                           services.pageSecret, serverPort, services.ownsListener);
        case Door::rayPage:
            return RayPageGuard::allowed(
                services.ownsListener ? ServerOwnership::own : ServerOwnership::foreign,
                request.method, exchange.path, headers, services.pageSecret, serverPort);
        case Door::trelmar: {
            auto provided = request.header("x-tovren-page-secret");
            return TrelmarDoor::allows(
                exchange.path, services.ownsListener,
                provided ? std::optional<std::string_view>(*provided) : std::nullopt,
                services.pageSecret);
        }
        case Door::daemon:
            return daemon.holds();
        case Door::pageOrRun:
        case Door::pageOrRunInBody:
            if (!request.runId() && !exchange.bodyRun) return true;
            return request.header("x-tovren-run-token") || daemon.holds();
    }
    return false;
}

void refuse(const Route& route, LocalConnection& connection) {
    switch (route.door) {
        case Door::mailPage:
            return LocalResponse::sendError(connection, 403, "mail page required", true);
        case Door::page:
            return LocalResponse::sendError(connection, 403, "page not allowed", true);
        case Door::person:
            return appActionRequired(connection, route.refusalNoStore);
        case Door::rayPage:
            return LocalResponse::sendError(connection, 403, "ray page not allowed", true);
        case Door::trelmar: {
            SendOptions options;
            options.contentType = std::string(LocalResponse::jsonType);
            options.noStore = true;
            return LocalResponse::send(
                connection, 403, std::string("{\"error\":\"page secret required\"}"), options);
        }
        case Door::daemon:
            return LocalResponse::sendError(connection, 403, "sidecar token required");
        case Door::pageOrRun:
        case Door::pageOrRunInBody:
            return LocalResponse::sendError(connection, 403, "run credential required");
        case Door::open:
        case Door::ownGuards:
            break;
    }
    LocalResponse::sendError(connection, 403, "forbidden");
}

}  // namespace

namespace {

using S = RouteServices;
using E = Exchange;

// Subsystems that apply their own guards, before run credentials; then the
// agent daemon's mail, plan limits and runs.
const Route ownGuardsAndRuns[] = {
    {"", "/api/health-data/*", Door::ownGuards,
     [](S& s, E& e) { s.parts.get<HealthRoutes>().route(e.connection, e.request, s.ownsListener); }},
    {"", "/api/packs", Door::ownGuards,
     routePacks},
    {"", "/api/packs/*", Door::ownGuards,
     routePacks},

    // Mail: only the installed copy's own page.
    {"", "/api/mail*", Door::mailPage,
     [](S& s, E& e) { s.agent.proxyToEngine(e.connection, e.request, e.path, {.signedByApp = true, .noStore = true}); }},
    // Plan limits.
    {"", "/api/plan-limits", Door::page,
     [](S& s, E& e) { s.agent.proxyPlanLimits(e.connection, e.request); }},
    {"", "/api/plan-limits/*", Door::page,
     [](S& s, E& e) { s.agent.proxyPlanLimits(e.connection, e.request); }},
    // Starting and cancelling runs: the person, signed by the app.
    {"POST", "/api/runs", Door::person,
     [](S& s, E& e) { s.agent.proxyToEngine(e.connection, e.request, e.path, {.signedByApp = true}); }},
    {"POST", "/api/runs/{run}/cancel", Door::person,
     [](S& s, E& e) { s.agent.proxyToEngine(e.connection, e.request, e.path, {.signedByApp = true}); },
     Slashes::exact, isRunIdSegment},
};

// Where a task opens: the daemon answers.
const Route openTarget[] = {
    {"GET", "/api/workspace/{ws}/tasks/{task}/open-target", Door::open,
     [](S& s, E& e) { s.agent.proxyToEngine(e.connection, e.request, e.path, {}); }},
};

const Route agentAndServer[] = {
    // Agent settings: changes by the person, signed by the app; reads
    // relayed. The host list itself takes no change.
    {"PUT", "/api/workspace/{ws}/agent-connections", Door::person,
     [](S& s, E& e) { s.agent.proxyToEngine(e.connection, e.request, e.path, {.signedByApp = true}); }},
    {"PUT", "/api/workspace/{ws}/agent-hosts/{host}", Door::person,
     [](S& s, E& e) { s.agent.proxyToEngine(e.connection, e.request, e.path, {.signedByApp = true}); }},
    {"PUT", "/api/workspace/{ws}/agent-hosts", Door::open,
     [](S&, E& e) { appActionRequired(*e.connection, false); }},
    {"", "/api/workspace/{ws}/agent-connections", Door::open,
     [](S& s, E& e) { s.agent.proxyToEngine(e.connection, e.request, e.path, {}); }},
    {"", "/api/workspace/{ws}/agent-hosts", Door::open,
     [](S& s, E& e) { s.agent.proxyToEngine(e.connection, e.request, e.path, {}); }},
    {"", "/api/workspace/{ws}/agent-hosts/{host}", Door::open,
     [](S& s, E& e) { s.agent.proxyToEngine(e.connection, e.request, e.path, {}); }},
    // The assistant. A turn's consent is the person's own answer, never
    // the page's to give: no route serves it.
    {"", "/api/ray*/turns/*/consent", Door::open,
     [](S&, E& e) { LocalResponse::sendError(*e.connection, 404, "not found", true); }},
    {"", "/api/ray*/turns/consent", Door::open,
     [](S&, E& e) { LocalResponse::sendError(*e.connection, 404, "not found", true); }},
    {"", "/api/ray*", Door::rayPage,
     [](S& s, E& e) { s.agent.proxyToEngine(e.connection, e.request, e.path, {.signedByApp = true, .noStore = true}); }},
    // Meeting links.
    {"", "/api/trelmar*", Door::trelmar,
     [](S& s, E& e) { s.agent.proxyToTrelmar(e.connection, e.request, e.path); }},
    // Wiping everything: the person, POST only.
    {"POST", "/api/wipe", Door::person,
     [](S& s, E& e) { s.parts.get<WipeEverything>().run(e.connection, e.request.body); }, Slashes::exact,
     nullptr, true},
    {"", "/api/wipe", Door::open, [](S&, E& e) { appActionRequired(*e.connection, true); }},
    // The ledger nudge.
    {"POST", "/api/agent-ledger/nudge", Door::open,
     [](S& s, E& e) { s.agent.proxyToEngine(e.connection, e.request, e.path, {}); }},
    {"", "/api/agent-ledger/nudge", Door::open,
     [](S&, E& e) { LocalResponse::sendError(*e.connection, 405, "method not allowed"); }},
    // Every other run route is relayed unsigned.
    {"", "/api/runs*", Door::open,
     [](S& s, E& e) { s.agent.proxyToEngine(e.connection, e.request, e.path, {}); }},
    // The single-instance probe: another copy recognises a running server
    // by this answer.
    {"GET", "/api/health", Door::open, [](S& s, E& e) { answerHealthProbe(s, *e.connection); }},
    // The Google connector: no door, and the connector adds no guard of its
    // own; like every API path, its requests have passed the server's host
    // and origin checks (StaticServer::route).
    {"", "/api/calendar/*", Door::open,
     [](S& s, E& e) { s.parts.get<GoogleCalendarGateway>().route(e.connection, e.request, e.path); }},
    {"", "/auth/google*", Door::open,
     [](S& s, E& e) { s.parts.get<GoogleCalendarGateway>().route(e.connection, e.request, e.path); }},
};

// The workspace's rows stand at 20, 40 and 60 (workspace/routes).
const RouteBlock serverBlocks[] = {
    {10, ownGuardsAndRuns},
    {30, openTarget},
    {50, agentAndServer},
};

}  // namespace

// The server's own rows, registered in its build file as any subsystem's.
std::span<const RouteBlock> serverRouteBlocks() { return serverBlocks; }

// Every part's blocks and route parts, in the build's lists of
// registrations (written by the build, tovren_register).
std::vector<std::span<const RouteBlock>> registeredRoutes();
std::vector<std::span<const RoutePartRow>> registeredRouteParts();

namespace {

// Every registered row in the order of places; a place taken twice stops
// the application.
template <class Row>
std::vector<const Row*> byPlace(const std::vector<std::span<const Row>>& registered,
                                const char* what) {
    std::vector<const Row*> rows;
    for (std::span<const Row> part : registered)
        for (const Row& row : part) rows.push_back(&row);
    std::ranges::sort(rows, {}, [](const Row* row) { return row->place; });
    for (std::size_t i = 1; i < rows.size(); ++i) {
        if (rows[i]->place != rows[i - 1]->place) continue;
        std::fprintf(stderr, "[tovren] two %s at place %d\n", what, rows[i]->place);
        std::abort();
    }
    return rows;
}

}  // namespace

std::span<const Route> RouteTable::routes() {
    static const std::vector<Route> table = [] {
        std::vector<Route> rows;
        for (const RouteBlock* block : byPlace(registeredRoutes(), "blocks of routes"))
            rows.insert(rows.end(), block->rows.begin(), block->rows.end());
        return rows;
    }();
    return table;
}

std::span<const RoutePartRow* const> RouteTable::parts() {
    static const std::vector<const RoutePartRow*> rows =
        byPlace(registeredRouteParts(), "route parts");
    return rows;
}

bool RouteTable::closedInTestRun(std::string_view path, const LaunchFlags& flags) {
    enum class Closed { always, unlessAgentd, unlessAgentdAndMcp };
    struct Closure {
        std::string_view pattern;
        Slashes slashes;
        Closed closed;
    };
    // The agent daemon's routes stay closed unless the run has its test
    // daemon, the agent hosts unless MCP is opened too; mail, the assistant,
    // meeting links, plan limits and taking over a thread always.
    static constexpr Closure closures[] = {
        {"/api/runs", Slashes::exact, Closed::unlessAgentd},
        {"/api/runs/*", Slashes::exact, Closed::unlessAgentd},
        {"/api/agent-ledger", Slashes::exact, Closed::unlessAgentd},
        {"/api/agent-ledger/*", Slashes::exact, Closed::unlessAgentd},
        {"/api/mail", Slashes::exact, Closed::always},
        {"/api/mail/*", Slashes::exact, Closed::always},
        {"/api/ray", Slashes::exact, Closed::always},
        {"/api/ray/*", Slashes::exact, Closed::always},
        {"/api/trelmar", Slashes::exact, Closed::always},
        {"/api/trelmar/*", Slashes::exact, Closed::always},
        {"/api/plan-limits", Slashes::exact, Closed::always},
        {"/api/plan-limits/*", Slashes::exact, Closed::always},
        {"/api/workspace/{ws}/agent-hosts/*", Slashes::segments, Closed::unlessAgentdAndMcp},
        {"/api/workspace/{ws}/agent-connections/*", Slashes::segments, Closed::unlessAgentd},
        {"/api/workspace/{ws}/tasks/{task}/thread", Slashes::segments, Closed::unlessAgentd},
        {"/api/workspace/{ws}/tasks/{task}/open-target", Slashes::segments, Closed::unlessAgentd},
        {"/api/workspace/{ws}/tasks/{task}/opened-in", Slashes::segments, Closed::unlessAgentd},
        {"/api/workspace/{ws}/tasks/{task}/thread/owner", Slashes::segments, Closed::always},
    };
    if (!flags.isolated) return false;
    for (const Closure& closure : closures) {
        if (!matchesRoutePattern(closure.pattern, path, closure.slashes)) continue;
        switch (closure.closed) {
            case Closed::always:
                return true;
            case Closed::unlessAgentd:
                return !flags.agentd;
            case Closed::unlessAgentdAndMcp:
                return !(flags.agentd && flags.mcp);
        }
    }
    return false;
}

bool RouteTable::personMayAct(std::string_view method, std::string_view path,
                              const std::map<std::string, std::string>& headers,
                              std::string_view secret, unsigned short port, bool ownsListener) {
    RouteMatch match;
    const Route* route = find(method, path, match);
    const bool personRoute = (route && route->door == Door::person) ||
                             (method == "PUT" && matchesRoutePattern(routepaths::workspaceDocument, path));
    return personRoute &&
           SidecarGate::fromPerson(method, path, headers, secret, port, ownsListener);
}

const Route* RouteTable::find(std::string_view method, std::string_view path, RouteMatch& match) {
    for (const Route& route : routes())
        if (route.matches(method, path, match)) return &route;
    return nullptr;
}

void RouteTable::dispatch(const Route* route, const RouteMatch& match, RouteServices& services,
                          const std::shared_ptr<LocalConnection>& connection,
                          const LocalRequest& request, const std::string& path) {
    if (!route) return LocalResponse::sendError(*connection, 404, "not found");
    RouteExchange exchange{connection, request, path, match, std::nullopt};
    if (route->door == Door::pageOrRunInBody) exchange.bodyRun = runNamedInBody(request);
    DaemonProof daemon{services, request, std::nullopt};
    if (!passes(route->door, services, exchange, daemon)) return refuse(*route, *connection);
    route->handle(services, exchange);
}

}  // namespace tovren
