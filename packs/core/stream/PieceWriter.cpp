#include "packs/core/stream/PieceWriter.h"

#include <algorithm>

namespace tovren {

PieceWriter::PieceWriter(StreamStore& store, Report report, std::size_t limit,
                         std::chrono::milliseconds gather)
    : store_(store),
      report_(std::move(report)),
      batchLimit_(std::max<std::size_t>(1, limit)),
      gather_(gather),
      placer_([this] { placeLoop(); }),
      writer_([this] { writeLoop(); }) {}

PieceWriter::~PieceWriter() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    writer_.join();
    placer_.join();
}

void PieceWriter::submit(Job job) {
    inMemory_ += job.piece->size();
    {
        std::lock_guard lock(mutex_);
        queued_.push_back(std::move(job));
        ++submitted_;
    }
    changed_.notify_all();
}

void PieceWriter::drain() {
    std::unique_lock lock(mutex_);
    const std::size_t target = submitted_;
    hurryUntil_ = std::max(hurryUntil_, target);
    changed_.notify_all();
    changed_.wait(lock, [&] { return finished_ >= target; });
}

void PieceWriter::flushSoon() {
    {
        std::lock_guard lock(mutex_);
        if (hurryUntil_ >= submitted_) return;
        hurryUntil_ = submitted_;
    }
    changed_.notify_all();
}

void PieceWriter::writeLoop() {
    for (;;) {
        std::vector<Job> jobs;
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return stopping_ || !queued_.empty(); });
            if (queued_.empty()) {
                writing_ = false;  // stopping, nothing left to write
                break;
            }
            jobs.swap(queued_);
        }
        for (auto& job : jobs) {
            HeldPiece& piece = *job.piece;
            StreamStore::Part part{piece.sha(), {}, false};
            if (auto bytes = piece.bytes()) part = store_.writePart(piece.sha(), *bytes);
            // Whole in its part file, or in the cache already: the file
            // holds the bytes from now on. A piece that could not be written
            // keeps its memory until its failure is reported.
            if (!part.path.empty()) {
                piece.written(part.path);
            } else if (part.cached) {
                piece.written(store_.pieceURL(piece.sha()));
            }
            inMemory_ -= piece.size();
            {
                std::lock_guard lock(mutex_);
                if (written_.empty()) firstWrittenAt_ = std::chrono::steady_clock::now();
                written_.push_back(std::move(part));
            }
            changed_.notify_all();
        }
    }
    changed_.notify_all();
}

void PieceWriter::placeLoop() {
    for (;;) {
        std::vector<StreamStore::Part> batch;
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return !writing_ || !written_.empty(); });
            if (written_.empty()) return;  // nothing written, nothing more to come
            // Every flush costs the whole file system a journal commit and
            // holds up the writes behind it: a batch gathers a while unless
            // it is full or nothing more is on its way.
            changed_.wait_until(lock, firstWrittenAt_ + gather_, [&] {
                return !writing_ || written_.size() >= batchLimit_ ||
                       finished_ < hurryUntil_;
            });
            const std::size_t take = std::min(batchLimit_, written_.size());
            batch.assign(std::make_move_iterator(written_.begin()),
                         std::make_move_iterator(written_.begin() + static_cast<long>(take)));
            written_.erase(written_.begin(), written_.begin() + static_cast<long>(take));
        }
        const std::vector<bool> placed = store_.placeParts(batch);
        std::vector<Result> results;
        results.reserve(batch.size());
        for (std::size_t i = 0; i < batch.size(); ++i)
            results.push_back({std::move(batch[i].sha), placed[i]});
        if (report_) report_(std::move(results));
        {
            std::lock_guard lock(mutex_);
            finished_ += batch.size();
        }
        changed_.notify_all();
    }
}

}  // namespace tovren
