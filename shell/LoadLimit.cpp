/*
 * Keeps at most one delayed callback on a queue; starting anew, ending or destruction cancels it.
 */
#include "shell/LoadLimit.h"

#include "support/Queue.h"

namespace tovren {

LoadLimit::LoadLimit(Queue& queue) : queue_(queue) {}

LoadLimit::~LoadLimit() { end(); }

void LoadLimit::start(std::chrono::milliseconds limit, std::function<void()> expired) {
    end();
    timer_ = queue_.asyncAfter(limit, [this, expired = std::move(expired)] {
        // Cleared first, so counting() is already false inside expired().
        timer_.reset();
        expired();
    });
}

void LoadLimit::end() {
    if (timer_) timer_->cancel();
    timer_.reset();
}

}  // namespace tovren
