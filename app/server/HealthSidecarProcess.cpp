#include "app/server/HealthSidecarProcess.h"

#include "support/Environment.h"

namespace tovren {

void HealthSidecarProcess::start(const std::string&, std::function<void()>) {}

void HealthSidecarProcess::terminate() {}

bool HealthSidecarProcess::wanted() {
    return !(CommandLine::contains("--qa-isolated") && !CommandLine::contains("--qa-health"));
}

}  // namespace tovren
