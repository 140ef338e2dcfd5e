#pragma once
// Time-outs of the local server's calls to the agent daemon. The defaults are
// the production values; tests shorten them.
#include <chrono>
#include <memory>

namespace tovren {

class AgentdStatus;

struct AgentLinkSettings {
    std::chrono::milliseconds authorizeTimeout{3000};  // run authorization
    std::chrono::milliseconds releaseTimeout{15000};   // limit release
    std::chrono::milliseconds proxyTimeout{15000};     // relayed page requests
    std::chrono::milliseconds wipeTimeout{30000};      // the daemon's wipe
    // The daemon's status, whose reason the unavailable answers carry; null:
    // no reason ("engine not running").
    std::shared_ptr<const AgentdStatus> agentd;
};

}  // namespace tovren
