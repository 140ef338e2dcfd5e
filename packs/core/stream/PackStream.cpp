// The engine's lifecycle: construction, start, the network path, the pump
// that starts fetch units, and stop.
#include "packs/core/stream/PackStream.h"

#include <algorithm>
#include <cmath>
#include <thread>

#include "packs/core/catalogue/CacheLimits.h"
#include "packs/core/stream/PackSession.h"
#include "support/Clock.h"
#include "support/SerialQueue.h"

namespace tovren {

std::shared_ptr<PackStream> PackStream::make(PackStreamConfig config, Environment environment) {
    return std::make_shared<PackStream>(std::move(config), std::move(environment));
}

PackStream::PackStream(PackStreamConfig config, Environment environment)
    : config_(std::move(config)),
      environment_(std::move(environment)),
      clock_(environment_.clock ? *environment_.clock : SystemClock::shared()),
      queue_(std::make_shared<SerialQueue>("com.quelvarion.tovren.packs.stream")),
      work_(std::make_shared<SerialQueue>("com.quelvarion.tovren.packs.files")),
      store_(config_.root),
      session_(std::make_unique<PackSession>(*queue_)),
      // About what the writer holds at most while the network outruns it.
      buffers_(PieceBuffers::make(64 << 20)) {}

PackStream::~PackStream() {
    if (queue_->isCurrent()) {
        // Deferred work held the last reference: everything engine-owned goes
        // here, the queues (which cannot join their own thread) elsewhere.
        fills_.clear();
        urgent_.clear();
        waiters_.clear();
        monitor_.reset();
        session_.reset();
        // The writer's threads use the store, which goes with this object:
        // they end here. They never wait for the engine queue, so joining
        // them from it cannot hang.
        writer_.reset();
        std::thread([queue = std::move(queue_), work = std::move(work_),
                     checker = std::move(checker_)]() mutable {
            checker.reset();
            work.reset();
            queue.reset();
        }).detach();
        return;
    }
    if (monitor_) monitor_->cancel();
    session_.reset();
    if (work_->isCurrent()) {
        std::thread([work = std::move(work_)]() mutable { work.reset(); }).detach();
    }
}

EngineTime PackStream::now() const { return clock_.monotonicNow(); }

std::int64_t PackStream::nowMs() const { return toUnixMillis(clock_.now()); }

std::int64_t PackStream::freeBytes() {
    return config_.freeBytes ? config_.freeBytes() : store_.freeBytes();
}

void PackStream::start() {
    if (!checker_) checker_ = std::make_shared<PieceChecker>(environment_.beforePieceCheck);
    if (!writer_) {
        std::weak_ptr<PackStream> weak = weak_from_this();
        std::weak_ptr<SerialQueue> queue = queue_;
        writer_ = std::make_unique<PieceWriter>(
            store_,
            [weak, queue](std::vector<PieceWriter::Result> results) {
                if (auto engineQueue = queue.lock()) {
                    engineQueue->async([weak, results = std::move(results)]() mutable {
                        if (auto engine = weak.lock()) engine->stored(std::move(results));
                    });
                }
            },
            PieceWriter::batchLimit,
            std::chrono::milliseconds(std::llround(std::max(0.0, config_.batchWait) * 1000)));
    }
    queue_->sync([this] {
        launch();
        refreshIndex(false);
        scheduleRefreshTimer();
        if (config_.monitorPath) startMonitor();
        pump();
    });
}

void PackStream::stop() {
    queue_->sync([this] {
        ++generation_;
        stopped_ = true;
        if (timer_) timer_->cancel();
        timer_.reset();
        if (indexRetryItem_) indexRetryItem_->cancel();
        if (monitor_) {
            monitor_->cancel();
            monitor_.reset();
        }
        cancelEverything();
        session_->invalidate();
    });
}

void PackStream::sync() {
    queue_->sync([] {});
}

void PackStream::settleFileWorkForTests() {
    work_->sync([] {});
    queue_->sync([] {});
    if (checker_) checker_->drain();
    queue_->sync([] {});
    if (writer_) writer_->drain();
    queue_->sync([] {});
}

void PackStream::setPathForTests(bool satisfied) {
    queue_->sync([this, satisfied] {
        pathSatisfied_ = satisfied;
        if (satisfied) forgiveBases();
        pump();
    });
}

void PackStream::startMonitor() {
    if (!environment_.monitor) return;
    monitor_ = environment_.monitor();
    if (!monitor_) return;
    // Path tracking is not tied to a generation: a wipe must not leave the
    // engine blind to the network for the rest of the run. Only stop() ends
    // it, by cancelling the monitor.
    std::weak_ptr<PackStream> weak = weak_from_this();
    auto queue = queue_;
    monitor_->start([weak, queue](const NetworkPath& path) {
        if (weak.expired()) return;
        queue->async([weak, path] {
            if (auto engine = weak.lock()) engine->pathStep(path);
        });
    });
}

void PackStream::pathStep(const NetworkPath& path) {
    if (stopped_) return;
    bool was = pathSatisfied_;
    pathReported_ = true;
    pathSatisfied_ = path.satisfied;
    pathConstrained_ = path.constrained;
    pathExpensive_ = path.expensive;
    if (!was && pathSatisfied_) {
        forgiveBases();
        if (!index_) refreshIndex(false);
    }
    pump();
}

void PackStream::forgiveBases() {
    netErrorsInRow_ = 0;
    for (auto& [url, record] : bases_) record.forgiveRest();
}

void PackStream::pump() {
    if (stopped_) return;  // a stopped engine starts nothing on its closed session
    while (static_cast<long>(urgent_.size()) < config_.urgentLimit && !urgentQueue_.empty()) {
        UrgentAsk ask = std::move(urgentQueue_.front());
        urgentQueue_.pop_front();
        const auto& sha = ask.piece.sha256;
        if (urgent_.contains(sha) || isCached(sha) || !waiters_.contains(sha)) continue;
        startUrgent(ask);
    }
    if (fillAllowed() && diskAllowsFill()) startFills();
    // Nothing running: the last pieces go to the disk without waiting for
    // more to share their flush.
    if (writer_ && fills_.empty() && urgent_.empty()) writer_->flushSoon();
}

void PackStream::startFills() {
    // A fill unit holds a connection while its transfer runs; once its whole
    // body is in, only the verdicts of its last pieces are awaited, and the
    // next unit starts rather than leaving the link idle meanwhile. Only a
    // corrupt piece can then send it to the network again. The units waiting
    // for verdicts stay bounded too, so a checker slower than the link never
    // gathers more than that many segments in memory.
    auto transferring = [this] {
        return std::count_if(fills_.begin(), fills_.end(), [](const UnitPtr& unit) {
            return !unit->fetch || !unit->fetch->bodyIn();
        });
    };
    while (transferring() < config_.fillLimit &&
           static_cast<long>(fills_.size()) < 2 * config_.fillLimit) {
        auto unit = nextFillUnit();
        if (!unit) break;
        fills_.push_back(*unit);
        run(*unit);
    }
}

bool PackStream::fillAllowed() {
    if (diskStopped_) return false;
    if (config_.lowDataMode ? config_.lowDataMode() : pathConstrained_) return false;
    if (!pathSatisfied_) return false;
    // Not a byte in the background before the link is known: it may be
    // metered, and the person may have said no fill there.
    if (monitor_ && !pathReported_) return false;
    if (urgent_.size() >= 2) return false;
    // The disk is behind the network: no new background work until the
    // writer catches up. Checked pieces wait in memory until their part file
    // is written, and in part files until a flush makes them durable; both
    // stay bounded.
    constexpr std::int64_t inMemoryLimit = 64 << 20;
    constexpr std::int64_t storingLimit = 256 << 20;
    if (writer_ && writer_->bytesInMemory() >= inMemoryLimit) return false;
    if (storingBytes_ >= storingLimit) return false;
    return true;
}

void PackStream::schedulePump(double seconds) {
    std::weak_ptr<PackStream> weak = weak_from_this();
    auto generation = generation_;
    auto delay = std::chrono::milliseconds(
        static_cast<std::int64_t>(std::llround(std::max(0.0, seconds) * 1000)) + 10);
    queue_->asyncAfter(delay, [weak, generation] {
        auto engine = weak.lock();
        if (engine && engine->generation_ == generation) engine->pump();
    });
}

void PackStream::cancelEverything() {
    auto cancelUnit = [](const UnitPtr& unit) {
        if (unit->fetch && !unit->fetch->finished()) unit->fetch->cancel();
    };
    for (const auto& unit : fills_) cancelUnit(unit);
    for (const auto& [sha, unit] : urgent_) cancelUnit(unit);
    for (auto& [key, fetches] : jsonFetches_) {
        for (const auto& fetch : fetches) fetch->cancel();
    }
    fills_.clear();
    urgent_.clear();
    urgentQueue_.clear();
    jsonFetches_.clear();
    auto parked = std::move(waiters_);
    waiters_.clear();
    for (auto& [sha, list] : parked) {
        for (auto& waiter : list) waiter.reply(PieceAnswer::unavailable());
    }
}

std::vector<std::string> PackStream::fillModes() const {
    return CacheLimits::fillSet(wanted_, played_, nowMs(), config_.recentWindowMs());
}

PackStream::Snapshot PackStream::snapshot() {
    Snapshot out;
    queue_->sync([&] {
        out.generation = generation_;
        if (index_) out.indexSequence = index_->sequence;
        out.wanted = wanted_;
        out.played = played_;
        out.modes = modes_;
        out.bundled = bundled_;
        for (const auto& [sha, path] : bundledPieces_) out.bundledPieces.insert(sha);
        out.installed = installed_;
        out.legacy = legacy_;
        out.cached = cached_;
        out.storing = storing_.size();
        out.storedBatches = storedBatches_;
        out.served = served_;
        out.missing = missing_;
        out.bases = bases_;
        for (const auto& [sha, list] : waiters_) out.waiters[sha] = list.size();
        out.urgentQueue = urgentQueue_.size();
        out.urgent = urgent_.size();
        out.fills = fills_.size();
        out.pathSatisfied = pathSatisfied_;
        out.pathConstrained = pathConstrained_;
        out.pathExpensive = pathExpensive_;
        out.pathReported = pathReported_;
        out.netErrorsInRow = netErrorsInRow_;
        out.diskStopped = diskStopped_;
        out.monitoring = monitor_ != nullptr;
        out.fillAllowed = fillAllowed();
        out.refreshing = refreshingPass_.has_value();
        out.checking = checking_;
        out.indexRefused = indexRefused_;
        out.indexFetched = indexAt_.has_value();
        out.indexMisses = indexMisses_;
        out.retryPending = indexRetryItem_ != nullptr;
        for (const auto& [key, list] : jsonFetches_) out.downloads.insert(key);
        out.lowDiskPaused = lowDiskPaused_;
    });
    return out;
}

}  // namespace tovren
