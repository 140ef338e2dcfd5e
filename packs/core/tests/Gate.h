#pragma once
// A gate a test holds shut while a mirror or an engine thread waits at it,
// and opens once; waiting at an open gate passes at once. Any thread.
#include <condition_variable>
#include <mutex>

namespace tovren::packtest {

class Gate {
public:
    void wait() {
        std::unique_lock lock(mutex_);
        opened_.wait(lock, [&] { return open_; });
    }
    void release() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        opened_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable opened_;
    bool open_ = false;
};

}  // namespace tovren::packtest
