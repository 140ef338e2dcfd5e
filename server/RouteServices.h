#pragma once
// What a route-table row's door and handler may use: the server's parts and
// the facts its doors check. The server lends them for one request.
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

struct RouteServices {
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
