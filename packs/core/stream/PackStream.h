#pragma once
// The sound-pack engine: one per process. It owns the pack store, the HTTP
// session, the held catalogue, each mode's state, the piece cache's
// bookkeeping, parked piece requests and the running fetch units.
//
// Queues: the engine queue owns every piece of mutable state and also runs
// the session's callbacks, the watchdogs and every deferred step; the files
// queue runs bulk file work (adopting archive-era pieces); the piece checker
// takes the digests of arriving pieces and posts its verdicts back; the
// piece writer stores checked pieces in batches. Nothing on the engine queue
// waits for another queue. A checked piece is served from memory until the
// writer reports it durable; only then is it counted in the cache. Deferred work holds the engine
// weakly and captures `generation`; it drops its result when the generation
// has moved on, which only stop() (and the store wipe) do.
//
// Callers enter the engine queue synchronously for listings, build files,
// piece lengths and cached lists (never from the engine queue itself), and
// asynchronously for a piece, whose reply comes on the engine queue.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "packs/core/catalogue/StreamBuild.h"
#include "packs/core/catalogue/StreamIndex.h"
#include "packs/core/catalogue/StreamStore.h"
#include "packs/core/stream/ActiveChoice.h"
#include "packs/core/catalogue/CacheLimits.h"
#include "packs/core/stream/Base.h"
#include "packs/core/stream/BodyFetch.h"
#include "packs/core/stream/NetworkMonitor.h"
#include "packs/core/stream/PackStreamConfig.h"
#include "packs/core/stream/PieceAnswer.h"
#include "packs/core/stream/PieceBuffers.h"
#include "packs/core/stream/PieceChecker.h"
#include "packs/core/stream/PieceWriter.h"
#include "packs/core/stream/Unit.h"

namespace tovren {

class Clock;
class CancelHandle;
class PackSession;
class SerialQueue;

struct ModeState {
    std::optional<Active> active;
    std::optional<StreamBuild> update;
    std::optional<std::string> updateFailed;
    bool starting = false;
    std::optional<std::string> failed;
    std::optional<std::string> fillError;
    bool migrating = false;
};

// What the engine takes from its surroundings besides its settings.
struct PackStreamEnvironment {
    Clock* clock = nullptr;         // the system clock when absent
    NetworkMonitorFactory monitor;  // no path monitor when absent
    // Tests: runs on the digest thread before each arriving piece is checked.
    std::function<void()> beforePieceCheck;
};

class PackStream : public std::enable_shared_from_this<PackStream> {
public:
    using Environment = PackStreamEnvironment;

    static std::shared_ptr<PackStream> make(PackStreamConfig config, Environment environment = {});
    ~PackStream();
    PackStream(const PackStream&) = delete;
    PackStream& operator=(const PackStream&) = delete;

    const PackStreamConfig& config() const { return config_; }

    // Reconciles memory with the store and the bundle, starts the path
    // monitor and the first pump; the caller waits until it is done.
    void start();
    // Cancels every fetch and answers every parked request "unavailable";
    // there is no way back.
    void stop();
    // Returns once all work queued before it has run.
    void sync();
    void setPathForTests(bool satisfied);
    // Returns once the file work, digest checks and piece writes queued so
    // far and what they handed back to the engine queue have run.
    void settleFileWorkForTests();

    nlohmann::json listing(const std::string& mode);
    std::optional<std::string> buildFile(const std::string& mode, const std::string& pack,
                                         const std::string& name);
    std::optional<std::int64_t> pieceLength(const std::string& mode, const std::string& pack,
                                            const std::string& name);
    std::optional<nlohmann::json> cachedList(const std::string& mode);

    // The page asks for a mode: {"pack": row or null, "checking": bool}.
    nlohmann::json ensure(const std::string& mode, bool retry);
    // {"packs": rows, "checking": bool, "cache": {"bytes", "cap"}}, and
    // "catalogue": {"refused": why, "usingStored": bool} while the last
    // fetched catalogue that failed its check is not followed by a good one.
    nlohmann::json status();
    // Deletes the downloaded pieces nobody needs right now and forgets every
    // play; answers {"cache": {"bytes", "cap"}}.
    nlohmann::json clearDownloaded();
    // Resets the engine to the builds shipped in the bundle and deletes the
    // pack store; true when the store's folder is gone.
    bool wipe();
    std::set<std::string> cachedDigests();
    std::optional<std::string> activeRelease(const std::string& mode);
    bool activeIsLegacy(const std::string& mode);
    // `reply` runs once, later, on the engine queue.
    void piece(const std::string& mode, const std::string& pack, const std::string& name,
               std::function<void(PieceAnswer)> reply);

    // A copy of the engine's state, taken on the engine queue.
    struct Snapshot {
        std::int64_t generation = 0;
        std::optional<std::int64_t> indexSequence;
        std::set<std::string> wanted;
        std::map<std::string, std::int64_t> played;
        std::map<std::string, ModeState> modes;
        std::map<std::string, StreamBuild> bundled;
        std::set<std::string> bundledPieces;
        std::vector<StreamBuild> installed;
        std::vector<LegacyBuild> legacy;
        std::map<std::string, std::int64_t> cached;
        std::size_t storing = 0;  // checked pieces not yet durable
        std::int64_t storedBatches = 0;  // flushes of the piece writer reported
        std::set<std::string> served;
        std::map<std::string, std::string> missing;
        std::map<std::string, Base> bases;
        std::map<std::string, std::size_t> waiters;  // digest -> parked requests
        std::size_t urgentQueue = 0;
        std::size_t urgent = 0;
        std::size_t fills = 0;
        bool pathSatisfied = true;
        bool pathConstrained = false;
        bool pathExpensive = false;
        bool pathReported = false;  // the path monitor has reported once
        std::int64_t netErrorsInRow = 0;
        bool diskStopped = false;
        bool monitoring = false;
        bool fillAllowed = false;
        bool refreshing = false;
        bool checking = false;
        std::optional<std::string> indexRefused;
        bool indexFetched = false;  // a catalogue was accepted in this run
        std::int64_t indexMisses = 0;
        bool retryPending = false;
        std::set<std::string> downloads;  // build downloads under way
        bool lowDiskPaused = false;
    };
    Snapshot snapshot();

    PackStream(PackStreamConfig config, Environment environment);

private:
    struct Waiter {
        std::int64_t id = 0;
        std::function<void(PieceAnswer)> reply;
    };
    struct Remembered {
        std::string url;
        EngineTime at;
    };
    using UnitPtr = std::shared_ptr<Unit>;
    using BuildPtr = std::shared_ptr<const StreamBuild>;
    // A piece a page waits for, queued until an urgent slot is free.
    struct UrgentAsk {
        DeliveryPiece piece;
        BuildPtr build;
    };

    // Lifecycle and the pump.
    void startMonitor();
    void pathStep(const NetworkPath& path);
    void forgiveBases();
    void pump();
    void startFills();
    bool fillAllowed();
    void schedulePump(double seconds);
    void cancelEverything();
    EngineTime now() const;
    std::int64_t nowMs() const;
    std::int64_t freeBytes();

    // Catalogue refresh.
    void refreshIndex(bool forEnsure);
    void beginPass();
    void askIndex(std::size_t at, int notFound, std::int64_t started, std::int64_t pass);
    void indexFetched(const BodyFetch::Result& result, std::size_t at, int notFound,
                      std::int64_t started, std::int64_t pass);
    void endPass(std::int64_t started, std::int64_t pass);
    // A fetched catalogue failed its check: kept for the page, logged once a
    // pass.
    void catalogueRefused(std::string_view word, const std::string& url);
    void scheduleRefreshTimer();

    // Build fetch and install.
    struct Download;
    using Done = std::function<void(std::optional<std::string>, const std::string&)>;
    void startWanted();
    void reconcile();
    void fetchBuild(const StreamEntry& entry, bool isUpdate);
    void fetchJSON(const FileRef& ref, const StreamEntry& entry, std::set<std::string> tried,
                   std::int64_t started, std::shared_ptr<Download> record, Done done);
    void installFetched(const StreamEntry& entry, const std::map<std::string, std::string>& files,
                        const std::optional<std::string>& failure, bool isUpdate);

    // Background fill and the cache cap.
    std::optional<UnitPtr> nextFillUnit();
    std::vector<CacheLimits::Mode> policyModes() const;
    std::set<std::string> protectedPieces();
    bool fits(const Unit& unit, const std::string& mode);
    bool diskAllowsFill();
    void enforceCap();
    bool constrainedPath() const;
    bool expensivePath() const;

    // Status rows.
    nlohmann::json rows();
    std::optional<nlohmann::json> row(const std::string& mode);
    nlohmann::json cacheInfo() const;
    std::optional<std::string> fillHold(const StreamBuild& build);
    std::optional<EngineTime> retryAt(const StreamEntry* entry);

    // Start-up.
    void launch();
    void chooseActive();
    void migrate(const std::string& mode);
    std::optional<StreamIndex> storedIndex();

    // Held pieces: in the cache, shipped in the bundle, or checked and on
    // their way to the disk. What the engine fetches goes by these.
    bool isCached(const std::string& sha) const;
    bool isComplete(const StreamBuild& build) const;
    // Held durably: in the cache or the bundle. What the page is told goes
    // by these, so a crash never loses a piece it was told is kept.
    bool isDurable(const std::string& sha) const;
    bool isDurablyComplete(const StreamBuild& build) const;
    bool stillNeeded(const std::string& sha) const;

    // Serving.
    void servePiece(const std::string& mode, const std::string& pack, const std::string& name,
                    std::function<void(PieceAnswer)> reply);
    // The mode's active build when it is that pack; valid until the modes
    // change.
    const Active* activeFor(const std::string& mode, const std::string& pack) const;
    std::vector<std::string> fillModes() const;
    void notePlayed(const std::string& mode, bool persist);
    // The piece from memory, the cache or the bundle, checked; null when
    // none of them has it.
    std::shared_ptr<const std::string> readCached(const DeliveryPiece& piece);
    void wait(const std::string& sha, std::function<void(PieceAnswer)> reply);
    void answer(const std::string& sha, PieceAnswer answer);
    void askUrgent(const DeliveryPiece& piece, const BuildPtr& build);
    void startUrgent(const UrgentAsk& ask);

    // Units.
    // The one shared copy of the build that units fetch from, made when no
    // unit holds one.
    BuildPtr sharedBuild(const StreamBuild& build);
    Base& base(const std::string& url);
    void succeeded(const std::string& url);
    // Climb the base's ladder for a download of the given try, unless
    // another download of that try already has.
    void failed(const std::string& url, const Base::Try& of);
    void throttle(const std::string& url, std::optional<double> retryAfter, const Base::Try& of);
    std::string segmentURL(const Unit& unit, const std::string& base) const;
    void run(const UnitPtr& unit);
    void startFetch(const UnitPtr& unit, const std::string& url, const std::string& base,
                    bool whole);
    // The transfer's whole body is in; its verdicts are still to come.
    void bodyIn(const UnitPtr& unit, const std::string& base);
    void verified(const DeliveryPiece& piece, std::string bytes);
    void stored(std::vector<PieceWriter::Result> results);
    void corrupt(const std::string& sha, const std::string& base, const StreamBuild& build);
    void finished(const UnitPtr& unit, const std::string& base, const SpanFetch::Outcome& outcome);
    void continueAfter(const UnitPtr& unit, std::int64_t resumeFrom, std::int64_t reached);
    void retryElsewhere(const UnitPtr& unit);
    void unitGaveUp(const UnitPtr& unit);
    void done(const UnitPtr& unit);

    const PackStreamConfig config_;
    Environment environment_;
    Clock& clock_;
    std::shared_ptr<SerialQueue> queue_;
    std::shared_ptr<SerialQueue> work_;
    StreamStore store_;
    std::unique_ptr<PackSession> session_;
    // Made by start(); destroyed before the store it writes to.
    std::unique_ptr<PieceWriter> writer_;
    // Made by start(); destroyed before the engine queue its verdicts go to.
    // Fetches hold it weakly, so it always goes with the engine.
    std::shared_ptr<PieceChecker> checker_;
    // The memory of stored pieces, for the next ones while pieces flow.
    std::shared_ptr<PieceBuffers> buffers_;

    // Engine queue only, from here on.
    std::int64_t generation_ = 0;
    bool stopped_ = false;
    std::optional<StreamIndex> index_;
    std::optional<EngineTime> indexAt_;
    // The pass that holds the refresh flag, by its tag; none when idle. A
    // pass ending clears the flag only while it still holds it, so a pass
    // outlived by a stop or wipe cannot free the flag of a newer pass.
    std::optional<std::int64_t> refreshingPass_;
    std::int64_t passSeq_ = 0;
    bool checking_ = false;
    // Why the last fetched catalogue that failed its check was refused
    // ("signature", "key", "payload"), until one is accepted; and whether
    // the running pass has met one and said so in the log.
    std::optional<std::string> indexRefused_;
    bool passMetRefusal_ = false;
    std::int64_t indexMisses_ = 0;
    std::shared_ptr<CancelHandle> indexRetryItem_;
    std::shared_ptr<CancelHandle> timer_;
    std::map<std::string, std::vector<std::shared_ptr<BodyFetch>>> jsonFetches_;
    bool lowDiskPaused_ = false;
    std::shared_ptr<CancelHandle> lowDiskItem_;
    std::unique_ptr<NetworkMonitor> monitor_;
    std::set<std::string> wanted_;
    std::map<std::string, ModeState> modes_;
    std::map<std::string, StreamBuild> bundled_;
    std::map<std::string, std::filesystem::path> bundledPieces_;
    std::vector<StreamBuild> installed_;
    std::vector<LegacyBuild> legacy_;
    std::map<std::string, std::int64_t> cached_;
    // Checked pieces handed to the writer and not yet reported back.
    std::map<std::string, std::shared_ptr<HeldPiece>> storing_;
    std::int64_t storingBytes_ = 0;
    // Cleared by the person while on their way: deleted once placed.
    std::set<std::string> dropped_;
    std::set<std::string> served_;
    std::map<std::string, std::string> missing_;
    std::map<std::string, std::set<std::string>> corruptFrom_;
    std::map<std::string, std::set<std::string>> absentFrom_;
    std::map<std::string, Base> bases_;
    std::map<std::string, Remembered> finalURLs_;
    std::map<std::string, EngineTime> reResolvedAt_;
    std::map<std::string, std::vector<Waiter>> waiters_;
    std::int64_t waiterSeq_ = 0;
    std::deque<UrgentAsk> urgentQueue_;
    std::map<std::string, UnitPtr> urgent_;
    std::vector<UnitPtr> fills_;
    std::map<std::string, std::weak_ptr<const StreamBuild>> sharedBuilds_;  // by release
    bool pathSatisfied_ = true;
    bool pathConstrained_ = false;
    bool pathExpensive_ = false;
    // Until the path monitor has reported, whether the link is metered or
    // low-data is unknown: background fill waits for the first report.
    bool pathReported_ = false;
    std::int64_t netErrorsInRow_ = 0;
    std::int64_t storedBatches_ = 0;
    bool diskStopped_ = false;
    std::map<std::string, std::int64_t> played_;
    std::map<std::string, EngineTime> playedWrittenAt_;
    std::map<std::string, EngineTime> servedAt_;
};

}  // namespace tovren
