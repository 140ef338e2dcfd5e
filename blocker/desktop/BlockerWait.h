#pragma once
// Waits of the blocker that count the time the machine sleeps: a wait of 60
// seconds started before a 50-second sleep ends 10 seconds after waking.
// The work runs on the main loop. Dropping or cancelling the token ends the
// wait without running its work.
#include <functional>
#include <memory>

namespace tovren {

class BlockerWaitToken {
public:
    virtual ~BlockerWaitToken() = default;
    virtual void cancel() = 0;
};

class BlockerWaitSource {
public:
    virtual ~BlockerWaitSource() = default;
    virtual std::unique_ptr<BlockerWaitToken> wait(double seconds, std::function<void()> then) = 0;
};

// A CLOCK_BOOTTIME timer file in the default GLib main context.
class ContinuousBlockerWait final : public BlockerWaitSource {
public:
    std::unique_ptr<BlockerWaitToken> wait(double seconds, std::function<void()> then) override;
};

}  // namespace tovren
