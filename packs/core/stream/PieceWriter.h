#pragma once
// Stores checked pieces off the engine queue, in batches, on two threads:
// one writes each piece to its part file as it comes and starts it on its
// way to the disk; the other flushes whatever has been written meanwhile
// once and renames it into the cache. So the disk is flushed once per batch
// rather than twice per piece, it is kept busy while a flush waits, and the
// transfers never wait for it. A piece's memory goes as soon as its part
// file is written (the part file holds it until it is durable), so a batch
// may gather for a while: it is flushed once it is full, once its first
// part has waited `gather`, or as soon as the caller has nothing more to
// hand in (flushSoon, drain). Results come back on the placing thread.
#include <chrono>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "packs/core/catalogue/StreamStore.h"
#include "packs/core/stream/HeldPiece.h"

namespace tovren {

class PieceWriter {
public:
    struct Job {
        std::shared_ptr<HeldPiece> piece;
    };
    struct Result {
        std::string sha;
        bool stored = false;  // in the cache, durably
    };
    using Report = std::function<void(std::vector<Result>)>;

    // The most pieces one flush takes.
    static constexpr std::size_t batchLimit = 64;

    // `store` must outlive the writer. A batch takes at most `limit` pieces
    // and gathers for at most `gather`.
    PieceWriter(StreamStore& store, Report report, std::size_t limit,
                std::chrono::milliseconds gather);
    // Finishes the jobs already handed in, then stops.
    ~PieceWriter();
    PieceWriter(const PieceWriter&) = delete;
    PieceWriter& operator=(const PieceWriter&) = delete;

    void submit(Job job);
    // Returns once every job handed in before the call has been stored and
    // reported.
    void drain();
    // Nothing more is coming for now: what has been handed in is flushed
    // without gathering more.
    void flushSoon();
    // The bytes handed in and not yet written: what the disk keeps in memory.
    std::int64_t bytesInMemory() const { return inMemory_.load(); }

private:
    void writeLoop();
    void placeLoop();

    StreamStore& store_;
    Report report_;
    const std::size_t batchLimit_;
    const std::chrono::milliseconds gather_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Job> queued_;
    std::vector<StreamStore::Part> written_;
    std::atomic<std::int64_t> inMemory_{0};
    std::size_t submitted_ = 0;
    std::size_t finished_ = 0;
    // Pieces handed in before this count are flushed without gathering.
    std::size_t hurryUntil_ = 0;
    std::chrono::steady_clock::time_point firstWrittenAt_;
    bool stopping_ = false;
    bool writing_ = true;  // the write thread still runs
    std::thread placer_;
    std::thread writer_;
};

}  // namespace tovren
