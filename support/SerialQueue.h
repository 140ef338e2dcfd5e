#pragma once
// A named serial queue: one thread running an Asio io_context. Work posted
// with async runs in order, one piece at a time.
#include <functional>
#include <memory>
#include <string>

#include "support/Queue.h"

namespace asio {
class io_context;
}

namespace tovren {

class SerialQueue final : public Queue {
public:
    explicit SerialQueue(std::string label);
    // Stops the thread after the work already posted has run; delayed work
    // that has not come due is dropped.
    ~SerialQueue() override;
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    void async(std::function<void()> work) override;
    std::shared_ptr<CancelHandle> asyncAfter(std::chrono::milliseconds delay,
                                             std::function<void()> work) override;
    // Runs `work` on the queue and waits for it. Never call it from the queue
    // itself (it would wait for ever): that is a programming error and aborts.
    void sync(const std::function<void()>& work);
    bool isCurrent() const override;

    const std::string& label() const;
    // The io_context the queue runs; Asio objects bound to this queue (sockets,
    // timers) are created on it and used only from the queue.
    asio::io_context& context();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// A queue that runs only when pumped, for tests and for code that must be
// driven step by step. Delayed work comes due on a virtual clock moved by
// advance().
class ManualQueue final : public Queue {
public:
    ManualQueue();
    ~ManualQueue() override;

    void async(std::function<void()> work) override;
    std::shared_ptr<CancelHandle> asyncAfter(std::chrono::milliseconds delay,
                                             std::function<void()> work) override;
    bool isCurrent() const override;

    // Runs work until none is ready; answers how many pieces ran. Thread-safe
    // to post from other threads while pumping.
    std::size_t runUntilIdle();
    // Moves the virtual clock and runs everything that came due, in order.
    std::size_t advance(std::chrono::milliseconds by);
    // Waits (real time, at most `limit`) until work is posted, then runs until
    // idle; for tests whose completion comes from another thread.
    std::size_t runUntilIdleOrWait(std::chrono::milliseconds limit);

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace tovren
