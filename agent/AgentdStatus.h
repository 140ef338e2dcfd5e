#pragma once
// What the local server reads of the agent daemon: the reason agents are
// unavailable, as the daemon's supervisor last reported it. The shell makes
// one at start-up and hands it to the server; the supervisor reports into it
// from its own thread while the server reads it from the network thread.
#include <mutex>
#include <optional>
#include <string>

#include "support/LocalPorts.h"

namespace tovren {

class AgentdStatus {
public:
    // The daemon's port when TOVREN_AGENT_PORT names none.
    static constexpr unsigned short defaultPort = installedAgentPort;
    // The port a TOVREN_AGENT_PORT value names: the value when it reads whole
    // as a port other than 0 (an optional leading "+"), else defaultPort.
    static unsigned short portFrom(const std::optional<std::string>& variable);

    // The reason last reported; nullopt when none is stored.
    std::optional<std::string> reason() const;
    // Stores the reason (nullopt clears it); a given text also goes to the
    // system log as "[tovren] agentd: <text>".
    void report(std::optional<std::string> reason);
    // Stores the reason without a log line: what the build leaves out,
    // which start-up says once for every part.
    void keep(std::string reason);

private:
    mutable std::mutex lock_;
    std::optional<std::string> reason_;
};

}  // namespace tovren
