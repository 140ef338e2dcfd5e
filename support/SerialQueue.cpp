#include "support/SerialQueue.h"

#include <asio.hpp>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <utility>

#include "support/IoContextThread.h"

namespace tovren {

// What a delay handle and the queue share: the handle may outlive the queue,
// so it reaches the io_context only through this block, under its mutex.
struct QueueCore {
    std::mutex mutex;
    asio::io_context* context = nullptr;  // null once the queue is gone
};

namespace {

struct DelayedWork {
    explicit DelayedWork(asio::io_context& context) : timer(context) {}
    asio::steady_timer timer;
    std::function<void()> work;
    std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);
};

class SerialCancelHandle final : public CancelHandle {
public:
    SerialCancelHandle(std::shared_ptr<QueueCore> core, std::weak_ptr<DelayedWork> delayed,
                       std::shared_ptr<std::atomic<bool>> cancelled)
        : core_(std::move(core)), delayed_(std::move(delayed)), cancelled_(std::move(cancelled)) {}

    void cancel() override {
        // The flag is read on the queue just before the work would run, so a
        // cancel made on the queue itself always wins, even when the timer has
        // already fired and its handler is waiting in line.
        if (cancelled_->exchange(true)) return;
        // Stopping the timer releases the work (and what it captured) now
        // rather than when the delay would have ended. The timer belongs to
        // the queue's thread, so the stop is done there.
        std::lock_guard lock(core_->mutex);
        if (core_->context == nullptr) return;
        asio::io_context& context = *core_->context;
        auto stop = [delayed = delayed_] {
            if (auto d = delayed.lock()) d->timer.cancel();
        };
        if (context.get_executor().running_in_this_thread()) {
            stop();
        } else {
            asio::post(context, std::move(stop));
        }
    }

private:
    std::shared_ptr<QueueCore> core_;
    std::weak_ptr<DelayedWork> delayed_;
    std::shared_ptr<std::atomic<bool>> cancelled_;
};

}  // namespace

struct SerialQueue::State {
    explicit State(std::string name) : label(std::move(name)) {}

    std::string label;
    asio::io_context context;
    asio::executor_work_guard<asio::io_context::executor_type> guard{context.get_executor()};
    std::shared_ptr<QueueCore> core = std::make_shared<QueueCore>();
    std::thread thread;

    // A piece of work that throws must not take the queue (and every later
    // piece of work) down with it: it is noted and the queue carries on.
    void run() { serveIoContext(context, label, "queue " + label); }
};

SerialQueue::SerialQueue(std::string label) : state_(std::make_unique<State>(std::move(label))) {
    state_->core->context = &state_->context;
    state_->thread = std::thread([state = state_.get()] { state->run(); });
}

SerialQueue::~SerialQueue() {
    // Runs after everything posted before it (posting is first in, first
    // out); stop() then drops the timers that have not come due.
    asio::post(state_->context, [state = state_.get()] {
        state->guard.reset();
        state->context.stop();
    });
    if (state_->thread.joinable()) {
        if (state_->thread.get_id() == std::this_thread::get_id()) {
            std::fprintf(stderr, "[tovren] queue %s destroyed from its own thread\n",
                         state_->label.c_str());
            std::abort();
        }
        state_->thread.join();
    }
    std::lock_guard lock(state_->core->mutex);
    state_->core->context = nullptr;
}

void SerialQueue::async(std::function<void()> work) {
    asio::post(state_->context, std::move(work));
}

std::shared_ptr<CancelHandle> SerialQueue::asyncAfter(std::chrono::milliseconds delay,
                                                      std::function<void()> work) {
    auto delayed = std::make_shared<DelayedWork>(state_->context);
    delayed->work = std::move(work);
    auto handle = std::make_shared<SerialCancelHandle>(state_->core, delayed, delayed->cancelled);
    delayed->timer.expires_after(delay);
    // The handler owns the delayed work; the handle only watches it.
    delayed->timer.async_wait([delayed](const std::error_code& error) {
        if (error || delayed->cancelled->load()) return;
        auto work = std::move(delayed->work);
        work();
    });
    return handle;
}

void SerialQueue::sync(const std::function<void()>& work) {
    if (isCurrent()) {
        std::fprintf(stderr, "[tovren] sync called on queue %s from its own thread\n",
                     state_->label.c_str());
        std::abort();
    }
    runAndWait(state_->context, work);
}

bool SerialQueue::isCurrent() const {
    return state_->context.get_executor().running_in_this_thread();
}

const std::string& SerialQueue::label() const { return state_->label; }

asio::io_context& SerialQueue::context() { return state_->context; }

}  // namespace tovren
