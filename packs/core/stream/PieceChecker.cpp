/*
 * Runs one worker thread over a first-in, first-out queue guarded by a mutex. check() queues a job
 * and counts it; loop() takes it out, hashes and calls the verdict without the lock, then counts
 * it finished. drain() compares the two counts.
 */
#include "packs/core/stream/PieceChecker.h"

#include "packs/core/catalogue/StreamIndexV2.h"

namespace tovren {

PieceChecker::PieceChecker(std::function<void()> beforeEach)
    : beforeEach_(std::move(beforeEach)), thread_([this] { loop(); }) {}

PieceChecker::~PieceChecker() {
    // Outlives the locked block, so the dropped verdicts and whatever they captured are destroyed
    // outside the mutex.
    std::deque<Job> dropped;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        dropped.swap(queued_);
    }
    changed_.notify_all();
    thread_.join();
}

void PieceChecker::check(std::string bytes, std::int64_t length, std::string sha256,
                         Verdict verdict) {
    {
        std::lock_guard lock(mutex_);
        queued_.push_back({std::move(bytes), length, std::move(sha256), std::move(verdict)});
        ++submitted_;
    }
    changed_.notify_all();
}

void PieceChecker::drain() {
    std::unique_lock lock(mutex_);
    // Fixed at the call: with 5 submitted and 3 finished it waits for 5, however many come later.
    // Stopping also ends the wait.
    const std::size_t target = submitted_;
    changed_.wait(lock, [&] { return stopping_ || finished_ >= target; });
}

void PieceChecker::loop() {
    for (;;) {
        Job job;
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return stopping_ || !queued_.empty(); });
            if (stopping_) return;
            job = std::move(queued_.front());
            queued_.pop_front();
        }
        if (beforeEach_) beforeEach_();
        // The length is compared first, so a piece of the wrong size is not hashed.
        const bool matches = static_cast<std::int64_t>(job.bytes.size()) == job.length &&
                             StreamIndexV2::sha256(job.bytes) == job.sha256;
        job.verdict(matches, std::move(job.bytes));
        job = Job{};  // whatever the verdict held goes before the count moves
        {
            std::lock_guard lock(mutex_);
            ++finished_;
        }
        changed_.notify_all();
    }
}

}  // namespace tovren
