// The workspace's rows of the local API, handed to the server by the build
// (tovren_register in this folder's build file). Each calls the server's one
// WorkspaceRoutes; the agent daemon's relays under the same paths are the
// server's rows, and the places keep every path reaching the row it reached
// before.
#include <span>

#include "server/http/LocalConnection.h"
#include "server/http/LocalRequest.h"
#include "server/http/LocalResponse.h"
#include "server/http/Route.h"
#include "server/http/RoutePattern.h"
#include "server/http/RouteServices.h"
#include "server/http/SidecarGate.h"
#include "workspace/routes/WorkspaceRoutes.h"

namespace tovren {
namespace {

using S = RouteServices;
using E = RouteExchange;

// The thread: mirrored by the daemon, taken over by the person. The handler
// checks the shape.
const Route threadRows[] = {
    {"PUT", "/api/workspace/{ws}/tasks/{task}/thread", Door::daemon,
     [](S& s, E& e) { s.workspace.mirrorThread(e); }},
    {"PUT", "/api/workspace/*/thread/owner", Door::person,
     [](S& s, E& e) { s.workspace.takeThreadOwner(e, s.agent); }},
    {"PUT", "/api/workspace/thread/owner", Door::person,
     [](S& s, E& e) { s.workspace.takeThreadOwner(e, s.agent); }},
};

// Recording where a task was opened: the person, PUT and DELETE only.
const Route openedInRows[] = {
    {"PUT", "/api/workspace/{ws}/tasks/{task}/opened-in", Door::person,
     [](S& s, E& e) { s.workspace.openReservation(e); }},
    {"DELETE", "/api/workspace/{ws}/tasks/{task}/opened-in", Door::person,
     [](S& s, E& e) { s.workspace.openReservation(e); }},
    {"", "/api/workspace/{ws}/tasks/{task}/opened-in", Door::open,
     [](S&, E& e) { LocalResponse::sendError(*e.connection, 403, "app action required", false); }},
};

// The documents. Empty segments of the path are skipped.
const Route documentRows[] = {
    {"GET", WorkspaceRoutes::documentPattern, Door::pageOrRun,
     [](S& s, E& e) { s.workspace.getWorkspace(e); }, Slashes::segments},
    {"PUT", WorkspaceRoutes::documentPattern, Door::pageOrRun,
     [](S& s, E& e) {
         // Without the person's page a write still goes through but keeps
         // the stored agent preferences.
         s.workspace.putWorkspace(
             e, matchesRoutePattern(WorkspaceRoutes::documentPattern, e.path) &&
                    SidecarGate::fromPerson("PUT", e.path, e.request.headers, s.pageSecret,
                                            s.port, s.ownsListener));
     },
     Slashes::segments},
    {"GET", "/api/recaps/{id}", Door::pageOrRun,
     [](S& s, E& e) { s.workspace.getRecap(e); }, Slashes::segments},
    {"GET", "/api/workspace/{ws}/tasks", Door::pageOrRun,
     [](S& s, E& e) { s.workspace.listTasks(e); }, Slashes::segments},
    {"POST", "/api/workspace/{ws}/tasks", Door::pageOrRun,
     [](S& s, E& e) { s.workspace.createTask(e); }, Slashes::segments},
    {"POST", "/api/workspace/{ws}/objectives", Door::pageOrRun,
     [](S& s, E& e) { s.workspace.appendObjective(e); }, Slashes::segments},
    {"POST", "/api/workspace/{ws}/recaps", Door::pageOrRun,
     [](S& s, E& e) { s.workspace.createRecap(e); }, Slashes::segments},
    {"PUT", "/api/workspace/{ws}/agent-connections/commit", Door::daemon,
     [](S& s, E& e) { s.workspace.commitConnections(e); }, Slashes::segments},
    {"POST", "/api/workspace/{ws}/tasks/upsert", Door::pageOrRun,
     [](S& s, E& e) { s.workspace.upsertTask(e); }, Slashes::segments},
    {"GET", "/api/workspace/{ws}/tasks/{task}", Door::pageOrRun,
     [](S& s, E& e) { s.workspace.getTask(e); }, Slashes::segments},
    {"PATCH", "/api/workspace/{ws}/tasks/{task}", Door::pageOrRun,
     [](S& s, E& e) { s.workspace.patchTask(e); }, Slashes::segments},
    {"DELETE", "/api/workspace/{ws}/tasks/{task}", Door::pageOrRun,
     [](S& s, E& e) { s.workspace.deleteTask(e); }, Slashes::segments},
    {"DELETE", "/api/workspace/{ws}/recaps/{id}", Door::pageOrRun,
     [](S& s, E& e) { s.workspace.deleteRecap(e); }, Slashes::segments},
    {"POST", "/api/workspace/{ws}/mail-ops/{op}/cancel", Door::daemon,
     [](S& s, E& e) { s.workspace.cancelMailOp(e); }, Slashes::segments},
    {"PUT", "/api/workspace/{ws}/tasks/{task}/launch", Door::daemon,
     [](S& s, E& e) { s.workspace.saveLaunch(e); }, Slashes::segments},
    {"PUT", "/api/users/{ws}/tasks/{task}/launch", Door::daemon,
     [](S& s, E& e) { s.workspace.saveLaunch(e); }, Slashes::segments},
    // The daemon's report of a launch makes a run the task's assignee:
    // only the daemon may make it.
    {"PUT", "/api/workspace/{ws}/tasks/{task}/pending-launch", Door::daemon,
     [](S& s, E& e) { s.workspace.applyPendingLaunch(e); }, Slashes::segments},
    {"POST", "/api/workspace/{ws}/tasks/{task}/agent-status", Door::daemon,
     [](S& s, E& e) { s.workspace.agentStatus(e); }, Slashes::segments},
    {"POST", "/api/workspace/{ws}/tasks/{task}/comments", Door::pageOrRunInBody,
     [](S& s, E& e) { s.workspace.appendComment(e); }, Slashes::segments},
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

}  // namespace

std::span<const RouteBlock> workspaceRouteBlocks() { return workspaceBlocks; }

}  // namespace tovren
