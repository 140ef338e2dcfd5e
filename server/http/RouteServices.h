#pragma once
// What a route-table row's door and handler may use: the server's parts,
// the application's settings and the facts its doors check. The server lends
// them for one request. The parts are only declared here: a row uses a part
// whose header its folder may include (the workspace's rows their
// WorkspaceRoutes, the server's rows the server's own parts), and any row
// the agent link, the settings and the facts.
#include <string>

namespace tovren {

class AgentLink;
class Clock;
class GoogleCalendarGateway;
class HealthRoutes;
class PackRoutes;
class SidecarChallenges;
class WipeEverything;
class WorkspaceRoutes;
struct AppSettings;

struct RouteServices {
    // The application's settings, as start-up read them.
    const AppSettings& app;
    AgentLink& agent;
    WorkspaceRoutes& workspace;
    HealthRoutes& health;
    WipeEverything& wipe;
    GoogleCalendarGateway& google;
    PackRoutes& packs;  // the sound-pack API, with or without an engine
    // The replay memory of the daemon's signatures.
    SidecarChallenges& challenges;
    const std::string& pageSecret;
    const std::string& sidecarToken;
    // Who answers the single-instance probe, and when.
    const std::string& instanceId;
    Clock& clock;
    unsigned short port;
    // The port on which the mail routes answer.
    unsigned short mailPort;
    // The server has a listener, and it is this copy's own port.
    bool listening;
    bool ownsListener;
};

}  // namespace tovren
