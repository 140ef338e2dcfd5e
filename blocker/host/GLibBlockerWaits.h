#pragma once
// The blocker host's waits and timers on the GLib main loop.
#include "blocker/host/BlockerWaitSource.h"

namespace tovren {

// Repeating timers on the main loop.
class GLibBlockerTimers final : public BlockerTimerSource {
public:
    std::unique_ptr<BlockerWaitToken> every(double seconds, std::function<void()> tick) override;
};

// The wall clock being set, the system time zone changing and the local
// calendar day turning over (the platform's system change monitor).
class SystemBlockerClockEvents final : public BlockerClockEvents {
public:
    std::unique_ptr<BlockerWaitToken> watch(std::function<void()> changed) override;
};

}  // namespace tovren
