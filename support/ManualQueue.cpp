#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "support/SerialQueue.h"

namespace tovren {

namespace {

using Millis = std::chrono::milliseconds;

}  // namespace

struct ManualCore {
    struct Ready {
        std::uint64_t id;  // 0 for work that cannot be cancelled
        std::function<void()> work;
    };
    // Delayed work is ordered by due time, then by the order it was posted.
    using DueKey = std::pair<Millis, std::uint64_t>;

    std::mutex mutex;
    std::condition_variable posted;
    std::deque<Ready> ready;
    std::map<DueKey, std::function<void()>> delayed;
    Millis now{0};
    std::uint64_t nextId = 1;
    std::thread::id runner;  // the thread running a piece of work, if any

    // Moves the delayed work that is due at `now` to the ready line.
    void promoteDue() {
        while (!delayed.empty() && delayed.begin()->first.first <= now) {
            auto node = delayed.extract(delayed.begin());
            ready.push_back(Ready{node.key().second, std::move(node.mapped())});
        }
    }

    // Removes not-yet-run work; the caller destroys it outside the lock.
    std::function<void()> remove(std::uint64_t id) {
        for (auto it = delayed.begin(); it != delayed.end(); ++it) {
            if (it->first.second == id) {
                auto work = std::move(it->second);
                delayed.erase(it);
                return work;
            }
        }
        auto it =
            std::find_if(ready.begin(), ready.end(), [id](const Ready& r) { return r.id == id; });
        if (it != ready.end()) {
            auto work = std::move(it->work);
            ready.erase(it);
            return work;
        }
        return {};
    }
};

namespace {

class ManualCancelHandle final : public CancelHandle {
public:
    ManualCancelHandle(std::weak_ptr<ManualCore> core, std::uint64_t id)
        : core_(std::move(core)), id_(id) {}

    void cancel() override {
        auto core = core_.lock();
        if (!core) return;
        std::function<void()> dropped;
        {
            std::lock_guard lock(core->mutex);
            dropped = core->remove(id_);
        }
        // `dropped` (and what it captured) is destroyed here, outside the lock.
    }

private:
    std::weak_ptr<ManualCore> core_;
    std::uint64_t id_;
};

}  // namespace

struct ManualQueue::State {
    std::shared_ptr<ManualCore> core = std::make_shared<ManualCore>();

    // Runs one ready piece of work; false when none is ready.
    bool runOne() {
        std::function<void()> work;
        std::thread::id previous;
        {
            std::lock_guard lock(core->mutex);
            core->promoteDue();
            if (core->ready.empty()) return false;
            work = std::move(core->ready.front().work);
            core->ready.pop_front();
            previous = core->runner;
            core->runner = std::this_thread::get_id();
        }
        struct Restore {
            ManualCore& core;
            std::thread::id previous;
            ~Restore() {
                std::lock_guard lock(core.mutex);
                core.runner = previous;
            }
        } restore{*core, previous};
        work();
        return true;
    }
};

ManualQueue::ManualQueue() : state_(std::make_unique<State>()) {}

ManualQueue::~ManualQueue() {
    // Take the pending work out first so that destroying it (and what it
    // captured) cannot re-enter the queue under its lock.
    std::deque<ManualCore::Ready> ready;
    std::map<ManualCore::DueKey, std::function<void()>> delayed;
    std::lock_guard lock(state_->core->mutex);
    ready.swap(state_->core->ready);
    delayed.swap(state_->core->delayed);
}

void ManualQueue::async(std::function<void()> work) {
    auto& core = *state_->core;
    // Notified under the lock: a pumping thread that wakes may run the work
    // and destroy the queue before an unlocked notify would have finished.
    std::lock_guard lock(core.mutex);
    core.ready.push_back(ManualCore::Ready{0, std::move(work)});
    core.posted.notify_all();
}

std::shared_ptr<CancelHandle> ManualQueue::asyncAfter(std::chrono::milliseconds delay,
                                                      std::function<void()> work) {
    auto& core = *state_->core;
    std::uint64_t id = 0;
    {
        std::lock_guard lock(core.mutex);
        id = core.nextId++;
        core.delayed.emplace(ManualCore::DueKey{core.now + std::max(delay, Millis{0}), id},
                             std::move(work));
        core.posted.notify_all();
    }
    return std::make_shared<ManualCancelHandle>(state_->core, id);
}

bool ManualQueue::isCurrent() const {
    std::lock_guard lock(state_->core->mutex);
    return state_->core->runner == std::this_thread::get_id();
}

std::size_t ManualQueue::runUntilIdle() {
    std::size_t count = 0;
    while (state_->runOne()) ++count;
    return count;
}

std::size_t ManualQueue::advance(std::chrono::milliseconds by) {
    auto& core = *state_->core;
    std::size_t count = runUntilIdle();
    Millis target;
    {
        std::lock_guard lock(core.mutex);
        target = core.now + std::max(by, Millis{0});
    }
    // Step the clock from one due time to the next so that work scheduled by
    // work that ran on the way also runs, in due order, when it falls inside
    // the window.
    for (;;) {
        {
            std::lock_guard lock(core.mutex);
            if (core.delayed.empty() || core.delayed.begin()->first.first > target) {
                core.now = target;
                break;
            }
            core.now = std::max(core.now, core.delayed.begin()->first.first);
        }
        count += runUntilIdle();
    }
    count += runUntilIdle();
    return count;
}

std::size_t ManualQueue::runUntilIdleOrWait(std::chrono::milliseconds limit) {
    auto& core = *state_->core;
    {
        std::unique_lock lock(core.mutex);
        core.posted.wait_for(lock, limit, [&core] {
            return !core.ready.empty() ||
                   (!core.delayed.empty() && core.delayed.begin()->first.first <= core.now);
        });
    }
    return runUntilIdle();
}

}  // namespace tovren
