#pragma once
// Runs one look and keeps one pending wait until the next; every trigger
// replaces the wait. Main thread only.
#include <functional>
#include <memory>

#include "blocker/core/BlockerEvaluation.h"
#include "blocker/host/BlockerWaitSource.h"

namespace tovren {

class BlockerLookScheduler final {
public:
    BlockerLookScheduler(BlockerWaitSource& waiter, std::function<BlockerEvaluation()> look);
    ~BlockerLookScheduler();
    BlockerLookScheduler(const BlockerLookScheduler&) = delete;
    BlockerLookScheduler& operator=(const BlockerLookScheduler&) = delete;

    // The wait before the next look: the engine's delay kept within
    // [0.001, 60] seconds.
    static double clampedDelay(double nextLookIn);

    // Looks now and waits for the next look; nothing while not running.
    void trigger();
    void stop();

    bool running = false;
    bool hasPendingWait() const { return token_ != nullptr; }

private:
    BlockerWaitSource& waiter_;
    std::function<BlockerEvaluation()> look_;
    std::unique_ptr<BlockerWaitToken> token_;
    // Held weakly by the pending wait's function.
    std::shared_ptr<BlockerLookScheduler*> self_;
};

}  // namespace tovren
