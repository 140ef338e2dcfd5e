#pragma once
// Downloads one segment object, or a byte range of it, and cuts the body at
// piece boundaries while it arrives: only the piece being assembled is
// buffered, each is checked against its SHA-256 before it is handed on, and
// the transfer is cancelled as soon as the last wanted piece is complete.
// With a checker the digests are taken on its thread while the transfer
// reads on; the verdicts come back in order, and `finish` waits for them.
//
// The first decided ending wins (watchdog, response, data, redirect refusal
// or the engine's cancel); the outcome is settled at completion only, so
// `finish` always sees the final state and comes after every piece's
// verdict. Runs on the session's queue only.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "packs/core/catalogue/Delivery.h"
#include "packs/core/stream/FetchEnding.h"
#include "packs/core/stream/PackSession.h"
#include "packs/core/stream/PackStreamConfig.h"

namespace tovren {

class CancelHandle;
class PieceBuffers;
class PieceChecker;

// An inclusive byte range.
struct ByteRange {
    std::int64_t lower = 0;
    std::int64_t upper = 0;

    friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

class SpanFetch final : public RoutedTask, public std::enable_shared_from_this<SpanFetch> {
public:
    struct Order {
        std::string url;
        std::optional<ByteRange> range;  // absent: the whole segment
        std::int64_t segmentBytes = 0;
        std::vector<DeliveryPiece> pieces;  // wanted, ascending offsets
        Deadlines deadlines;
        // The transport has no per-request network class; the engine keeps
        // fill off constrained paths before it starts a fetch.
        bool allowsConstrained = false;
        bool allowsExpensive = true;
        bool followsOneRedirect = false;
        bool allowLoopbackHTTP = false;
        // Where the pieces' buffers come from; plain allocations when absent.
        std::shared_ptr<PieceBuffers> buffers;
        // Takes the digests off the session's queue; checked in line when
        // absent or gone. Its verdicts are posted to the session's queue, so
        // it must be gone before that queue.
        std::weak_ptr<PieceChecker> checker;
    };

    struct Outcome {
        FetchEnding ending = FetchEnding::network();
        bool ignoredRange = false;  // a range was asked and the whole segment came
        bool gotBytes = false;
        std::optional<std::string> finalURL;  // the followed redirect's target
    };

    using IsCached = std::function<bool(const std::string& sha)>;
    using OnPiece = std::function<void(const DeliveryPiece&, std::string bytes)>;
    using OnMismatch = std::function<void(const DeliveryPiece&)>;
    using Finish = std::function<void(const Outcome&)>;

    static std::shared_ptr<SpanFetch> make(Order order, PackSession& session, IsCached isCached,
                                           OnPiece onPiece, OnMismatch onMismatch, Finish finish);

    std::function<void()> onIgnoredRange;
    std::function<void(const std::string& url)> onResolved;
    // The whole body is in but verdicts are still to come: its connection
    // is free again, the finish follows the last verdict.
    std::function<void()> onBodyIn;

    // Arms the first-byte watchdog and hands the request to the session.
    void start();
    // The ending becomes `cancelled` unless one is decided already. Pieces
    // still being checked are dropped, as if the cancel had come before
    // them, and the ending is then `cancelled` whatever was decided.
    void cancel();

    const Order& order() const { return order_; }
    // How far the transfer has read into the segment.
    std::int64_t position() const { return position_; }
    bool started() const { return started_; }
    // The transfer is over with every wanted byte in; `finish` may still
    // wait for verdicts. (One cut short goes on with another transfer once
    // they are back, so it is not counted as over.)
    bool bodyIn() const { return ended_ && outcome_.ending.kind == FetchEnding::Kind::done; }
    // `finish` has run: nothing more comes from this fetch.
    bool finished() const { return finished_; }
    // The piece has arrived whole and waits for its verdict.
    bool checking(const std::string& sha) const;
    const std::optional<FetchEnding>& verdict() const { return verdict_; }

    FetchRequest request(const std::string& url) const;
    // "bytes <start>-<end>/<total>" as (start, end, total).
    static std::optional<std::tuple<std::int64_t, std::int64_t, std::int64_t>> contentRange(
        const std::string* value);
    // Retry-After as a number of seconds; nothing for a date or junk.
    static std::optional<double> retryAfterSeconds(const std::string* value);

    bool receive(const FetchResponse& response) override;
    void receive(std::string_view data) override;
    std::optional<FetchRequest> redirect(const FetchRequest& proposed) override;
    void complete(const std::optional<std::string>& error) override;

    SpanFetch(Order order, PackSession& session, IsCached isCached, OnPiece onPiece,
              OnMismatch onMismatch, Finish finish);
    ~SpanFetch() override;

private:
    void arm(double seconds);
    void watchStall();
    void expired();
    void decide(FetchEnding ending);
    void stopTransfer();
    void take(std::string_view bytes);
    void cut(const DeliveryPiece& piece);
    void checked(const DeliveryPiece& piece, bool matches, std::string bytes);
    void deliverFinish();
    bool allCut() const { return index_ >= order_.pieces.size(); }

    Order order_;
    PackSession& session_;
    IsCached isCached_;
    OnPiece onPiece_;
    OnMismatch onMismatch_;
    Finish finish_;
    std::shared_ptr<FetchTask> task_;
    Outcome outcome_;
    std::optional<FetchEnding> verdict_;
    int redirects_ = 0;
    std::int64_t position_ = 0;
    std::int64_t expectedEnd_ = 0;
    std::int64_t bodyEnd_ = 0;
    std::size_t index_ = 0;
    std::string buffer_;
    // Digests of pieces that arrived whole, in arrival order, whose
    // verdicts have not come back yet.
    std::deque<std::string> checking_;
    bool dropChecks_ = false;
    bool ended_ = false;  // the transfer is over; the finish may still wait
    bool finished_ = false;
    bool started_ = false;
    std::shared_ptr<CancelHandle> timer_;
    // After the response the watchdog is for stalls: it fires once
    // `deadlines.stall` has passed since the last bytes came.
    bool stallWatch_ = false;
    std::chrono::steady_clock::time_point progressAt_;
};

}  // namespace tovren
