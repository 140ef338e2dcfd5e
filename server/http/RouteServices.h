#pragma once
// What a route-table row's door and handler may use: the application's
// settings, the agent link, the secrets and facts its doors check, and the
// parts the rows reach (RouteParts: a subsystem's own state, the server's
// own handlers). The server lends them for one request.
#include <string>

namespace tovren {

class AgentLink;
class Clock;
class RouteParts;
class SidecarChallenges;
struct AppSettings;

struct RouteServices {
    // The application's settings, as start-up read them.
    const AppSettings& app;
    AgentLink& agent;
    RouteParts& parts;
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
