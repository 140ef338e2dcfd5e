#include "shell/LoadLimit.h"

#include "support/Queue.h"

namespace tovren {

LoadLimit::LoadLimit(Queue& queue) : queue_(queue) {}

LoadLimit::~LoadLimit() { stop(); }

void LoadLimit::start(std::chrono::milliseconds limit, std::function<void()> expired) {
    stop();
    timer_ = queue_.asyncAfter(limit, [this, expired = std::move(expired)] {
        timer_.reset();
        expired();
    });
}

void LoadLimit::answered() { stop(); }

void LoadLimit::committed() { stop(); }

void LoadLimit::failed() { stop(); }

void LoadLimit::stop() {
    if (timer_) timer_->cancel();
    timer_.reset();
}

}  // namespace tovren
