#pragma once
// What the rest of the application reads of the agent daemon: its port and
// the reason agents are unavailable. The installer owns one and hands it to
// the local server. Header-only, so the server needs no link dependency on
// the supervisor.
//
// Thread-safety: the reason is written from the start-up and lifecycle
// queues and read from the server's queue, always under the object's lock,
// which is held only to read or replace the value.
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "support/Environment.h"
#include "support/Log.h"

namespace tovren {

class AgentdStatus {
public:
    static constexpr unsigned short defaultPort = 55181;

    // Absent or empty: 55181. ASCII digits with at most one leading "+",
    // from 1 to 65535: that number. Anything else: 55181.
    static unsigned short configuredPort(const std::optional<std::string>& text) {
        if (text) {
            if (auto parsed = parsePort(*text)) return *parsed;
        }
        return defaultPort;
    }
    // configuredPort of TOVREN_AGENT_PORT, read anew at each call.
    static unsigned short port() { return configuredPort(environmentValue("TOVREN_AGENT_PORT")); }

    // nullopt while the daemon runs or before anything was decided.
    std::optional<std::string> reason() const {
        std::lock_guard<std::mutex> guard(lock_);
        return reason_;
    }

    // Replaces the reason (nullopt clears it); a given text also goes to the
    // system log as "[tovren] agentd: <text>".
    void report(std::optional<std::string> reason) {
        {
            std::lock_guard<std::mutex> guard(lock_);
            reason_ = reason;
        }
        if (reason) logLine("agentd: " + *reason);
    }

private:
    mutable std::mutex lock_;
    std::optional<std::string> reason_;
};

}  // namespace tovren
