/*
 * Decides from the launch flags alone whether a sidecar is wanted; health matters only when
 * isolated is set.
 */
#include "app/server/HealthSidecarProcess.h"

namespace tovren {

void HealthSidecarProcess::start(const std::string&, std::function<void()>) {}

void HealthSidecarProcess::terminate() {}

bool HealthSidecarProcess::wanted(const LaunchFlags& flags) {
    return !(flags.isolated && !flags.health);
}

}  // namespace tovren
