#pragma once
// The waits and timers of the blocker host, behind interfaces so that tests
// drive them by hand. One-shot waits are the blocker's own waits that count
// across sleep (BlockerWaitSource).
#include <functional>
#include <memory>

#include "blocker/desktop/BlockerWait.h"

namespace tovren {

class BlockerTimerSource {
public:
    virtual ~BlockerTimerSource() = default;
    // Calls `tick` on the main loop every `seconds` until the token is
    // cancelled or dropped.
    virtual std::unique_ptr<BlockerWaitToken> every(double seconds, std::function<void()> tick) = 0;
};

// Clock, time-zone and calendar-day changes.
class BlockerClockEvents {
public:
    virtual ~BlockerClockEvents() = default;
    // Calls `changed` on the main loop after each change until the token is
    // cancelled or dropped.
    virtual std::unique_ptr<BlockerWaitToken> watch(std::function<void()> changed) = 0;
};

}  // namespace tovren
