#pragma once
// The waits and timers of the blocker host, behind interfaces so that tests
// drive them by hand.
#include <functional>
#include <memory>

namespace tovren {

// A pending wait or a running timer; cancelled by cancel() or when dropped.
class BlockerWaitToken {
public:
    virtual ~BlockerWaitToken() = default;
    virtual void cancel() = 0;
};

class BlockerWaitSource {
public:
    virtual ~BlockerWaitSource() = default;
    // Calls `then` once on the main loop after `seconds`, unless the token is
    // cancelled (or dropped) first.
    virtual std::unique_ptr<BlockerWaitToken> wait(double seconds, std::function<void()> then) = 0;
};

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
