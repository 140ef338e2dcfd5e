#include "packs/core/stream/PieceWriter.h"

#include <algorithm>

#include "packs/core/catalogue/StreamStore.h"

namespace tovren {

PieceWriter::PieceWriter(StreamStore& store, Report report, std::size_t batchLimit)
    : store_(store),
      report_(std::move(report)),
      batchLimit_(std::max<std::size_t>(1, batchLimit)),
      thread_([this] { loop(); }) {}

PieceWriter::~PieceWriter() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

void PieceWriter::submit(Job job) {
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
    changed_.wait(lock, [&] { return finished_ >= target; });
}

void PieceWriter::loop() {
    for (;;) {
        std::vector<Job> batch;
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return stopping_ || !queued_.empty(); });
            if (queued_.empty()) return;  // stopping, nothing left
            const std::size_t take = std::min(batchLimit_, queued_.size());
            batch.assign(std::make_move_iterator(queued_.begin()),
                         std::make_move_iterator(queued_.begin() + static_cast<long>(take)));
            queued_.erase(queued_.begin(), queued_.begin() + static_cast<long>(take));
        }
        std::vector<StreamStore::PieceBytes> pieces;
        pieces.reserve(batch.size());
        for (const auto& job : batch) pieces.push_back({job.sha, *job.bytes});
        const std::vector<bool> placed = store_.commitBatch(pieces);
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
