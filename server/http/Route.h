#pragma once
// One row of the local API's route table (RouteTable) and what its handler
// is given. A row says which method and path it serves, which door a
// request must pass first, and who answers. A subsystem's rows live in its
// own folder and reach what the server lends through RouteServices.
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "server/http/RoutePattern.h"

namespace tovren {

class LocalConnection;
struct LocalRequest;
struct RouteServices;

// The check a request passes before its handler runs. A refused request gets
// the door's refusal (403) and the handler does not run.
enum class Door {
    // No check here: the handler, or the subsystem it calls, checks what it
    // needs.
    open,
    // A subsystem with guards of its own, reached before a run credential is
    // looked at.
    ownGuards,
    // The installed copy's own page: the owned installed port, the numeric
    // host and the page secret ("mail page required").
    mailPage,
    // The page with its secret, on any port ("page not allowed").
    page,
    // The person at the page of the copy that owns the port, with no agent
    // run header ("app action required").
    person,
    // The assistant's page door ("ray page not allowed").
    rayPage,
    // The meeting-link door: the owned port and the page secret header.
    trelmar,
    // Signed by the agent daemon ("sidecar token required").
    daemon,
    // A request that names an agent run must carry the run's credential or
    // the daemon's signature ("run credential required").
    pageOrRun,
    // The same, where a "runId" in the JSON body also names a run.
    pageOrRunInBody,
};

// A request on its way to a handler: the decoded path and the segments its
// row's pattern captured.
struct RouteExchange {
    const std::shared_ptr<LocalConnection>& connection;
    const LocalRequest& request;
    const std::string& path;
    const RouteMatch& match;
    // The run a comment's body names (Door::pageOrRunInBody), trimmed.
    std::optional<std::string> bodyRun;
};

struct Route {
    std::string_view method;  // empty: every method
    std::string_view pattern;
    Door door;
    void (*handle)(RouteServices& services, RouteExchange& exchange);
    Slashes slashes = Slashes::exact;
    // A further condition on the captured segments; null: none.
    bool (*accepts)(const RouteMatch& match) = nullptr;
    // The door's refusal may not be kept by a cache.
    bool refusalNoStore = false;

    bool matches(std::string_view requestMethod, std::string_view path, RouteMatch& match) const;
};

// A run of rows that one part of the application hands the server
// (tovren_register ROUTES in its build file). The table tries the blocks in
// the order of their places, each block's rows in their order; no two
// blocks share a place. A block goes before another when a request could
// match rows of both and must reach its own.
struct RouteBlock {
    int place;
    std::span<const Route> rows;
};

}  // namespace tovren
