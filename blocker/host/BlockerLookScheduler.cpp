/*
 * Runs a look, then asks the wait source to call back after the delay that look returned, so each
 * look schedules the next. The chain goes on only while the public `running` flag is true.
 */
#include "blocker/host/BlockerLookScheduler.h"

#include <algorithm>
#include <cmath>

namespace tovren {

BlockerLookScheduler::BlockerLookScheduler(BlockerWaitSource& waiter,
                                           std::function<BlockerEvaluation()> look)
    : waiter_(waiter),
      look_(std::move(look)),
      self_(std::make_shared<BlockerLookScheduler*>(this)) {}

BlockerLookScheduler::~BlockerLookScheduler() { stop(); }

double BlockerLookScheduler::clampedDelay(double nextLookIn) {
    // std::min and std::max would pass a NaN through, so it is replaced first.
    if (std::isnan(nextLookIn)) return 60;
    return std::max(std::min(nextLookIn, 60.0), 0.001);
}

void BlockerLookScheduler::trigger() {
    if (!running) return;
    if (token_) {
        token_->cancel();
        token_.reset();
    }
    const BlockerEvaluation evaluation = look_();
    // The look may have stopped the scheduler (through the shell's hooks).
    if (!running) return;
    // A callback that outlives the scheduler finds this pointer expired and does nothing.
    std::weak_ptr<BlockerLookScheduler*> weak = self_;
    token_ = waiter_.wait(clampedDelay(evaluation.nextLookIn), [weak] {
        if (auto self = weak.lock()) (*self)->trigger();
    });
}

void BlockerLookScheduler::stop() {
    running = false;
    if (token_) {
        token_->cancel();
        token_.reset();
    }
}

}  // namespace tovren
