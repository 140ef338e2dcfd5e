#pragma once
// Checks assembled pieces against their digests on a thread of its own, so
// the engine queue that reads the transfers never stops to hash. Checks run
// in the order they are handed in and each verdict is called on the
// checker's thread, in that order; the bytes come back with it.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace tovren {

class PieceChecker {
public:
    // True when the bytes are the piece: its length and its SHA-256.
    using Verdict = std::function<void(bool matches, std::string bytes)>;

    // `beforeEach` runs on the checker's thread before each check (tests
    // hold the verdicts back with it); nothing when empty.
    explicit PieceChecker(std::function<void()> beforeEach = {});
    // Drops the checks not begun (their verdicts never come), finishes the
    // one under way.
    ~PieceChecker();
    PieceChecker(const PieceChecker&) = delete;
    PieceChecker& operator=(const PieceChecker&) = delete;

    void check(std::string bytes, std::int64_t length, std::string sha256, Verdict verdict);
    // Returns once every check handed in before the call has had its verdict.
    void drain();

private:
    struct Job {
        std::string bytes;
        std::int64_t length = 0;
        std::string sha256;
        Verdict verdict;
    };
    void loop();

    const std::function<void()> beforeEach_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Job> queued_;
    std::size_t submitted_ = 0;
    std::size_t finished_ = 0;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace tovren
