#pragma once
// The executor interface that code takes when it must post work to a queue it
// does not own (the main queue, a completion queue).
#include <chrono>
#include <functional>
#include <memory>

namespace tovren {

// A delayed piece of work that can be cancelled before it runs.
class CancelHandle {
public:
    virtual ~CancelHandle() = default;
    virtual void cancel() = 0;
};

class Queue {
public:
    virtual ~Queue() = default;
    // Runs `work` on the queue, after the work posted before it.
    virtual void async(std::function<void()> work) = 0;
    // Runs `work` on the queue after `delay`, unless cancelled first.
    virtual std::shared_ptr<CancelHandle> asyncAfter(std::chrono::milliseconds delay,
                                                     std::function<void()> work) = 0;
    // True when called from work running on this queue.
    virtual bool isCurrent() const = 0;
};

}  // namespace tovren
