#pragma once
// Holder of the health sidecar child process.
#include <functional>
#include <string>

#include "app/settings/LaunchFlags.h"

namespace tovren {

class HealthSidecarProcess {
public:
    // Launches the sidecar and hands it `token`; `started` runs after a
    // successful launch only. The sidecar program arrives with the health
    // integration: until then nothing is launched and `started` never runs.
    void start(const std::string& token, std::function<void()> started);
    // Ends the sidecar if one runs.
    void terminate();

    // Whether this launch should start the sidecar at all: always, except in
    // an isolated test run that does not ask for health ("--qa-health").
    static bool wanted(const LaunchFlags& flags);
};

}  // namespace tovren
