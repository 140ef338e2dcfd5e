/*
 * Picks the daemon's port from a variable's text and keeps the latest unavailability reason behind
 * a mutex, handing readers a copy.
 */
#include "agent/AgentdStatus.h"

#include "support/Environment.h"
#include "support/Log.h"

namespace tovren {

unsigned short AgentdStatus::portFrom(const std::optional<std::string>& variable) {
    if (variable) {
        if (auto parsed = parsePort(*variable)) return *parsed;
    }
    return defaultPort;
}

std::optional<std::string> AgentdStatus::reason() const {
    std::lock_guard<std::mutex> guard(lock_);
    return reason_;
}

void AgentdStatus::report(std::optional<std::string> reason) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        reason_ = reason;
    }
    // Logged after the lock is released, so that a slow log does not hold up reason().
    if (reason) logLine("agentd: " + *reason);
}

void AgentdStatus::keep(std::string reason) {
    std::lock_guard<std::mutex> guard(lock_);
    reason_ = std::move(reason);
}

}  // namespace tovren
