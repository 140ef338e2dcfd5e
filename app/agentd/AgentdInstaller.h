#pragma once
// The part of the agent daemon's installer and supervisor that the local
// server reads: the daemon's port and the reason agents are unavailable.
// Kept inline so that the server needs no link dependency on the supervisor.
#include <mutex>
#include <optional>
#include <string>

#include "support/Environment.h"
#include "support/Log.h"

namespace tovren {

class AgentdInstaller {
public:
    static constexpr unsigned short defaultPort = 55181;

    // TOVREN_AGENT_PORT when it reads whole as a port other than 0 (an
    // optional leading "+"), else 55181. Read from the environment each call.
    static unsigned short port() {
        if (auto text = environmentValue("TOVREN_AGENT_PORT")) {
            if (auto parsed = parsePort(*text)) return *parsed;
        }
        return defaultPort;
    }

    // The reason the supervisor last reported for agents being unavailable,
    // read under the reason lock; nullopt when none is stored.
    static std::optional<std::string> reason() {
        std::lock_guard<std::mutex> guard(reasonLock());
        return storedReason();
    }

    // Stores the reason under the lock (nullopt clears it); a given text also
    // goes to the system log as "[tovren] agentd: <text>".
    static void report(std::optional<std::string> reason) {
        {
            std::lock_guard<std::mutex> guard(reasonLock());
            storedReason() = reason;
        }
        if (reason) logLine("agentd: " + *reason);
    }

private:
    // Made on first use; guards the reason for every reader and writer.
    static std::mutex& reasonLock() {
        static std::mutex lock;
        return lock;
    }
    static std::optional<std::string>& storedReason() {
        static std::optional<std::string> value;
        return value;
    }
};

}  // namespace tovren
