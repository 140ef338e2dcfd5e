#pragma once
// The route table of the local API and the one place it is matched. Rows are
// tried in order; the first whose method and path match answers, its door's
// refusal included, and nothing falls through to a later row.
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "server/http/Route.h"
#include "server/http/RoutePart.h"

namespace tovren {

class LocalConnection;
struct LaunchFlags;
struct LocalRequest;
struct RouteServices;

class RouteTable {
public:
    // Every row, in the order rows are tried.
    static std::span<const Route> routes();
    // Every part the subsystems hand the server, in the order of places.
    static std::span<const RoutePartRow* const> parts();
    // The first row that serves a request; null: none.
    static const Route* find(std::string_view method, std::string_view path, RouteMatch& match);
    // Runs the row's door, then its handler; no row: 404.
    static void dispatch(const Route* route, const RouteMatch& match, RouteServices& services,
                         const std::shared_ptr<LocalConnection>& connection,
                         const LocalRequest& request, const std::string& path);
    // Whether the person at the page may make this request: the table sends
    // it through Door::person (or it writes a workspace document, whose agent
    // preferences only the person changes) and it passes that door.
    static bool personMayAct(std::string_view method, std::string_view path,
                             const std::map<std::string, std::string>& headers,
                             std::string_view secret, unsigned short port, bool ownsListener);
    // Whether a test run keeps the route of this decoded path closed.
    static bool closedInTestRun(std::string_view path, const LaunchFlags& flags);
};

}  // namespace tovren
