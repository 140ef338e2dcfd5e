#pragma once
// Wipe everything: the agent daemon erases its data first; only once it has
// confirmed are the parts of the subsystems' routes (the workspace files),
// the sound-pack store and the Google connection erased. The answer lists
// one result per erased item.
#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "server/http/RoutePart.h"
#include "settings/LaunchFlags.h"

namespace tovren {

class AgentLink;
class ConnectionHub;
class GoogleCalendarGateway;
class LocalConnection;
class PackStream;
class RouteParts;

class WipeEverything : public RoutePart {
public:
    // `packs` may be null (no sound-pack store). Everything else outlives
    // this object; answers go back through `hub`, the server's.
    WipeEverything(std::shared_ptr<ConnectionHub> hub, LaunchFlags flags, AgentLink& agent,
                   RouteParts& parts, PackStream* packs, GoogleCalendarGateway& google);

    // Queue only: erases everything and answers `connection`; `body` is the
    // page's request, relayed to the daemon.
    void run(const std::shared_ptr<LocalConnection>& connection, std::string body);

private:
    void finish(const std::shared_ptr<LocalConnection>& connection, nlohmann::json items,
                bool daemonConfirmed);

    std::shared_ptr<ConnectionHub> hub_;
    LaunchFlags flags_;
    AgentLink& agent_;
    RouteParts& parts_;
    PackStream* packs_;
    GoogleCalendarGateway& google_;
};

}  // namespace tovren
