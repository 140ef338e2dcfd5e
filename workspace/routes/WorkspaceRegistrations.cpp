// The workspace's rows of the local API, handed to the server by the build
// (tovren_register in this folder's build file), with the part they share:
// the one WorkspaceRoutes, which the server makes and owns. Each row calls
// it; the agent daemon's relays under the same paths are the
// server's rows, and the places keep every path reaching the row it reached
// before.
#include <span>

#include "server/http/LocalConnection.h"
#include "server/http/LocalRequest.h"
#include "server/http/LocalResponse.h"
#include "server/http/Route.h"
#include "server/http/RoutePart.h"
#include "server/http/RouteParts.h"
#include "server/http/RoutePattern.h"
#include "server/http/RoutePaths.h"
#include "server/http/RouteServices.h"
#include "server/http/SidecarGate.h"
#include "settings/AppSettings.h"
#include "workspace/LocalWorkspaceStore.h"
#include "workspace/routes/WorkspaceRoutes.h"

namespace tovren {
namespace {

using S = RouteServices;
using E = RouteExchange;

WorkspaceRoutes& workspaceOf(S& services) { return services.parts.get<WorkspaceRoutes>(); }

// The thread: mirrored by the daemon, taken over by the person. The handler
// checks the shape.
const Route threadRows[] = {
    {"PUT", "/api/workspace/{ws}/tasks/{task}/thread", Door::daemon,
     [](S& s, E& e) { workspaceOf(s).mirrorThread(e); }},
    {"PUT", "/api/workspace/*/thread/owner", Door::person,
     [](S& s, E& e) { workspaceOf(s).takeThreadOwner(e, s.agent); }},
    {"PUT", "/api/workspace/thread/owner", Door::person,
     [](S& s, E& e) { workspaceOf(s).takeThreadOwner(e, s.agent); }},
};

// Recording where a task was opened: the person, PUT and DELETE only.
const Route openedInRows[] = {
    {"PUT", "/api/workspace/{ws}/tasks/{task}/opened-in", Door::person,
     [](S& s, E& e) { workspaceOf(s).openReservation(e); }},
    {"DELETE", "/api/workspace/{ws}/tasks/{task}/opened-in", Door::person,
     [](S& s, E& e) { workspaceOf(s).openReservation(e); }},
    {"", "/api/workspace/{ws}/tasks/{task}/opened-in", Door::open,
     [](S&, E& e) { LocalResponse::sendError(*e.connection, 403, "app action required", false); }},
};

// The documents. Empty segments of the path are skipped.
const Route documentRows[] = {
    {"GET", routepaths::workspaceDocument, Door::pageOrRun,
     [](S& s, E& e) { workspaceOf(s).getWorkspace(e); }, Slashes::segments},
    {"PUT", routepaths::workspaceDocument, Door::pageOrRun,
     [](S& s, E& e) {
         // Without the person's page a write still goes through but keeps
         // the stored agent preferences.
         workspaceOf(s).putWorkspace(
             e, matchesRoutePattern(routepaths::workspaceDocument, e.path) &&
                    SidecarGate::fromPerson("PUT", e.path, e.request.headers, s.pageSecret,
                                            s.port, s.ownsListener));
     },
     Slashes::segments},
    {"GET", "/api/recaps/{id}", Door::pageOrRun,
     [](S& s, E& e) { workspaceOf(s).getRecap(e); }, Slashes::segments},
    {"GET", "/api/workspace/{ws}/tasks", Door::pageOrRun,
     [](S& s, E& e) { workspaceOf(s).listTasks(e); }, Slashes::segments},
    {"POST", "/api/workspace/{ws}/tasks", Door::pageOrRun,
     [](S& s, E& e) { workspaceOf(s).createTask(e); }, Slashes::segments},
    {"POST", "/api/workspace/{ws}/objectives", Door::pageOrRun,
     [](S& s, E& e) { workspaceOf(s).appendObjective(e); }, Slashes::segments},
    {"POST", "/api/workspace/{ws}/recaps", Door::pageOrRun,
     [](S& s, E& e) { workspaceOf(s).createRecap(e); }, Slashes::segments},
    {"PUT", "/api/workspace/{ws}/agent-connections/commit", Door::daemon,
     [](S& s, E& e) { workspaceOf(s).commitConnections(e); }, Slashes::segments},
    {"POST", "/api/workspace/{ws}/tasks/upsert", Door::pageOrRun,
     [](S& s, E& e) { workspaceOf(s).upsertTask(e); }, Slashes::segments},
    {"GET", "/api/workspace/{ws}/tasks/{task}", Door::pageOrRun,
     [](S& s, E& e) { workspaceOf(s).getTask(e); }, Slashes::segments},
    {"PATCH", "/api/workspace/{ws}/tasks/{task}", Door::pageOrRun,
     [](S& s, E& e) { workspaceOf(s).patchTask(e); }, Slashes::segments},
    {"DELETE", "/api/workspace/{ws}/tasks/{task}", Door::pageOrRun,
     [](S& s, E& e) { workspaceOf(s).deleteTask(e); }, Slashes::segments},
    {"DELETE", "/api/workspace/{ws}/recaps/{id}", Door::pageOrRun,
     [](S& s, E& e) { workspaceOf(s).deleteRecap(e); }, Slashes::segments},
    {"POST", "/api/workspace/{ws}/mail-ops/{op}/cancel", Door::daemon,
     [](S& s, E& e) { workspaceOf(s).cancelMailOp(e); }, Slashes::segments},
    {"PUT", "/api/workspace/{ws}/tasks/{task}/launch", Door::daemon,
     [](S& s, E& e) { workspaceOf(s).saveLaunch(e); }, Slashes::segments},
    {"PUT", "/api/users/{ws}/tasks/{task}/launch", Door::daemon,
     [](S& s, E& e) { workspaceOf(s).saveLaunch(e); }, Slashes::segments},
    // The daemon's report of a launch makes a run the task's assignee:
    // only the daemon may make it.
    {"PUT", "/api/workspace/{ws}/tasks/{task}/pending-launch", Door::daemon,
     [](S& s, E& e) { workspaceOf(s).applyPendingLaunch(e); }, Slashes::segments},
    {"POST", "/api/workspace/{ws}/tasks/{task}/agent-status", Door::daemon,
     [](S& s, E& e) { workspaceOf(s).agentStatus(e); }, Slashes::segments},
    {"POST", "/api/workspace/{ws}/tasks/{task}/comments", Door::pageOrRunInBody,
     [](S& s, E& e) { workspaceOf(s).appendComment(e); }, Slashes::segments},
};

// Between the server's own blocks at 10, 30 and 50 (RouteTable.cpp), as the
// rows have always stood: a path with empty segments that a document row
// could read reaches the daemon's relay of a task's open target or of the
// agent settings first.
const RouteBlock workspaceBlocks[] = {
    {20, threadRows},
    {40, openedInRows},
    {60, documentRows},
};

// The store in the settings' workspace folder; one that cannot be built
// stops the server from being made.
std::unique_ptr<RoutePart> makeWorkspaceRoutes(const AppSettings& app, Clock& clock) {
    return std::make_unique<WorkspaceRoutes>(
        std::make_unique<LocalWorkspaceStore>(app.workspaceFolder(), clock), clock);
}

const RoutePartRow workspaceParts[] = {
    {10, "workspace", makeWorkspaceRoutes},
};

}  // namespace

std::span<const RouteBlock> workspaceRouteBlocks() { return workspaceBlocks; }
std::span<const RoutePartRow> workspaceRouteParts() { return workspaceParts; }

}  // namespace tovren
