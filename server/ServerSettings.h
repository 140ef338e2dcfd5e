#pragma once
// What the loopback server is built with: the application's settings (its
// port, the agent daemon's port, the data folder, the flags) and the server's
// own limits. The defaults are the production values; tests shorten them.
#include <chrono>
#include <memory>

#include "health/HealthNativeSettings.h"
#include "server/http/AgentLinkSettings.h"
#include "server/http/ConnectionLimits.h"
#include "server/HealthSidecarSettings.h"
#include "support/LocalPorts.h"

namespace tovren {

class Clock;
struct AppSettings;

struct ServerSettings {
    // Read once at start-up and shared, not copied: the server keeps what it
    // is given. Null: the installed copy's defaults. Tests fill in what they
    // need.
    std::shared_ptr<const AppSettings> app;
    // A connection that sends nothing for this long before its request is
    // complete is closed without an answer.
    std::chrono::milliseconds idleTimeout{30000};
    // The whole request (head and body) must arrive within this time.
    std::chrono::milliseconds requestTimeout{60000};
    // After an answer to a request whose input was not read to its end, the
    // rest is read and dropped for at most this long before the close, so the
    // peer sees the answer rather than a reset.
    std::chrono::milliseconds lingerTimeout{5000};
    // The port on which the mail routes answer: only the installed copy
    // relays mail. Tests name their own port here.
    unsigned short mailPort = installedServerPort;
    // How many connections may be open and how many request bytes they may
    // buffer together: well below the descriptor limit, so a crowd of idle
    // peers cannot starve the rest of the app of descriptors.
    ConnectionLimits connectionLimits;
    // How long start() waits for the listener to bind.
    std::chrono::milliseconds bindTimeout{2000};
    // Wall time of the health answer and of run stamps; null = the system
    // clock.
    Clock* clock = nullptr;
    // Time-outs of the calls to the agent daemon.
    AgentLinkSettings agentLink;
    // The native health service: the auth service's address, the vendors
    // that may sign in and the test bases of a test run.
    HealthNativeSettings health;
    // The health sidecar's script, Node.js and stop grace.
    HealthSidecarSettings sidecar;
};

}  // namespace tovren
