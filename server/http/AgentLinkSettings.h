#pragma once
// Time-outs of the local server's calls to the agent daemon, and the daemon's
// status. The defaults are the production values; tests shorten them.
#include <chrono>
#include <memory>

namespace tovren {

class AgentdStatus;

struct AgentLinkSettings {
    // The daemon's status as its supervisor reports it; none when no
    // supervisor runs (an unavailable daemon then says "engine not running").
    std::shared_ptr<const AgentdStatus> agentd;
    std::chrono::milliseconds authorizeTimeout{3000};  // run authorization
    std::chrono::milliseconds releaseTimeout{15000};   // limit release
    std::chrono::milliseconds proxyTimeout{15000};     // relayed page requests
    std::chrono::milliseconds wipeTimeout{30000};      // the daemon's wipe
};

}  // namespace tovren
