/*
 * Turns one HTTP exchange into verified pieces and a single outcome. start() sends the request;
 * the response sets where the body begins and may end, and each chunk goes through take(), which
 * fills the current piece's buffer and calls cut() when it is whole. Problems and early stops are
 * noted in verdict_ while the exchange runs on to complete(), which settles the ending. If pieces
 * are still with the checker by then, the last checked() delivers the finish instead. Apart from
 * the hashing, everything runs on the session's queue, so the state has no lock.
 */
#include "packs/core/stream/SpanFetch.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "packs/core/catalogue/StreamIndexV2.h"
#include "packs/core/stream/PieceBuffers.h"
#include "packs/core/stream/PieceChecker.h"
#include "support/Ascii.h"
#include "support/Queue.h"
#include "support/SerialQueue.h"

namespace tovren {

namespace {

// Accepts digits alone: the loop turns away signs and spaces, and from_chars reports a value too
// large for 64 bits. Both give nothing.
std::optional<std::int64_t> decimal(std::string_view text) {
    if (text.empty()) return std::nullopt;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Rounds to the nearest millisecond, so 1.5 gives 1500; negative values become 0.
std::chrono::milliseconds secondsAsMillis(double seconds) {
    return std::chrono::milliseconds(
        static_cast<std::int64_t>(std::llround(std::max(0.0, seconds) * 1000)));
}

}  // namespace

std::string describe(const FetchEnding& ending) {
    switch (ending.kind) {
        case FetchEnding::Kind::partial:
            return "partial(" + std::to_string(ending.resumeFrom) + ")";
        case FetchEnding::Kind::status:
            return "status(" + std::to_string(ending.code) + ", " +
                   (ending.retryAfter ? std::to_string(*ending.retryAfter) : "none") + ", " +
                   (ending.rateLimited ? "limited" : "not limited") + ")";
        case FetchEnding::Kind::done:
            return "done";
        case FetchEnding::Kind::notSatisfiable:
            return "notSatisfiable";
        case FetchEnding::Kind::corrupt:
            return "corrupt";
        case FetchEnding::Kind::network:
            return "network";
        case FetchEnding::Kind::cancelled:
            return "cancelled";
    }
    return "?";
}

SpanFetch::SpanFetch(Order order, PackSession& session, IsCached isCached, OnPiece onPiece,
                     OnMismatch onMismatch, Finish finish)
    : order_(std::move(order)),
      session_(session),
      isCached_(std::move(isCached)),
      onPiece_(std::move(onPiece)),
      onMismatch_(std::move(onMismatch)),
      finish_(std::move(finish)) {
    // Provisional bounds for the body, both inclusive offsets into the segment; the response sets
    // them again.
    position_ = order_.range ? order_.range->lower : 0;
    expectedEnd_ = order_.range ? order_.range->upper : order_.segmentBytes - 1;
}

SpanFetch::~SpanFetch() {
    // A fetch that ends in the middle of a piece still returns that piece's memory to the pool.
    if (order_.buffers && buffer_.capacity() > 0) order_.buffers->give(std::move(buffer_));
}

std::shared_ptr<SpanFetch> SpanFetch::make(Order order, PackSession& session, IsCached isCached,
                                           OnPiece onPiece, OnMismatch onMismatch, Finish finish) {
    return std::make_shared<SpanFetch>(std::move(order), session, std::move(isCached),
                                       std::move(onPiece), std::move(onMismatch),
                                       std::move(finish));
}

FetchRequest SpanFetch::request(const std::string& url) const {
    FetchRequest request;
    request.url = url;
    // One second more than the longer watchdog, so the watchdog here fires before the transport's
    // own timeout: deadlines of 10 and 20 seconds give 21.
    request.timeout = std::max(order_.deadlines.firstByte, order_.deadlines.stall) + 1;
    if (order_.range) {
        request.headers.emplace_back("Range", "bytes=" + std::to_string(order_.range->lower) + "-" +
                                                  std::to_string(order_.range->upper));
    }
    // Offsets are offsets into the stored bytes: never a coded body.
    request.headers.emplace_back("Accept-Encoding", "identity");
    return request;
}

void SpanFetch::start() {
    if (started_) return;
    started_ = true;
    arm(order_.deadlines.firstByte);
    // The session gets a shared pointer to this object, so the fetch must already be owned by one,
    // as make() arranges.
    task_ = session_.start(request(order_.url), shared_from_this());
}

void SpanFetch::cancel() {
    if (finished_) return;
    // Marked even after the transfer is over, since verdicts on their way back must then be
    // discarded.
    if (!checking_.empty()) dropChecks_ = true;
    if (ended_) return;  // the finish follows the verdicts
    // Decided before the task is cancelled, so complete() finds this ending and doesn't judge by
    // the transport's error.
    decide(FetchEnding::cancelled());
    if (task_) task_->cancel();
}

bool SpanFetch::checking(const std::string& sha) const {
    return std::find(checking_.begin(), checking_.end(), sha) != checking_.end();
}

void SpanFetch::arm(double seconds) {
    if (timer_) timer_->cancel();
    // The timer holds the fetch weakly: a pending watchdog doesn't keep it alive.
    std::weak_ptr<SpanFetch> weak = weak_from_this();
    timer_ = session_.queue().asyncAfter(secondsAsMillis(seconds), [weak] {
        if (auto self = weak.lock()) self->expired();
    });
}

void SpanFetch::watchStall() {
    progressAt_ = std::chrono::steady_clock::now();
    stallWatch_ = true;
    arm(order_.deadlines.stall);
}

void SpanFetch::expired() {
    if (ended_) return;
    if (stallWatch_) {
        // Bytes came since the watchdog was set: it waits out the rest.
        const std::chrono::duration<double> idle = std::chrono::steady_clock::now() - progressAt_;
        const double left = order_.deadlines.stall - idle.count();
        // With a stall limit of 20 seconds and the last bytes 5 seconds ago, it sleeps another
        // 15.001. The extra millisecond keeps a tiny remainder from rounding to a zero delay.
        if (left > 0) return arm(left + 0.001);
    }
    // Not final: complete() turns a network verdict into partial or done according to what has
    // arrived.
    decide(FetchEnding::network());
    if (task_) task_->cancel();
}

void SpanFetch::decide(FetchEnding ending) {
    if (!verdict_) verdict_ = std::move(ending);
}

void SpanFetch::stopTransfer() {
    if (task_) task_->cancel();
}

bool SpanFetch::receive(const FetchResponse& response) {
    if (verdict_ || response.status == 0) return false;
    watchStall();
    // Reported only after a followed redirect has answered with a body, so a target that merely
    // returns an error is not passed on.
    if ((response.status == 200 || response.status == 206) && outcome_.finalURL && onResolved) {
        onResolved(*outcome_.finalURL);
    }
    if (response.status == 200) {
        if (order_.range) {
            outcome_.ignoredRange = true;
            if (onIgnoredRange) onIgnoredRange();
        }
        // A 200 carries the whole segment even if a range was asked, so counting starts at 0. For
        // range 1000-1999 of a 5000-byte segment, the end becomes 4999 and take() skips the bytes
        // before the first wanted piece.
        position_ = 0;
        expectedEnd_ = order_.segmentBytes - 1;
        bodyEnd_ = 0;
        return true;
    }
    if (response.status == 206) {
        auto parsed = contentRange(response.header("content-range"));
        if (order_.range && parsed) {
            auto [first, last, total] = *parsed;
            // The answer must start where asked and name the right total, but may stop early. If
            // 1000-1999 was asked, "bytes 1000-1499/5000" is accepted, and a clean end with pieces
            // missing then becomes partial. A 206 to a request without a range is corrupt.
            if (first == order_.range->lower && last >= first && last <= order_.range->upper &&
                total == order_.segmentBytes) {
                position_ = first;
                bodyEnd_ = first;
                expectedEnd_ = last;
                return true;
            }
        }
        decide(FetchEnding::corrupt());
        stopTransfer();
        return false;
    }
    if (response.status == 416) {
        decide(FetchEnding::notSatisfiable());
        stopTransfer();
        return false;
    }
    auto retryAfter = retryAfterSeconds(response.header("retry-after"));
    auto remaining = response.header("x-ratelimit-remaining");
    // 429 counts as rate limiting by itself. 403 does so only with a usable Retry-After or a
    // remaining quota of 0; otherwise it is an ordinary refusal.
    bool limited = response.status == 429 ||
                   (response.status == 403 &&
                    (retryAfter || (remaining && ascii::trimWhitespace(*remaining) == "0")));
    decide(FetchEnding::status(response.status, retryAfter, limited));
    stopTransfer();
    return false;
}

void SpanFetch::receive(std::string_view data) {
    // An empty chunk is not progress and leaves the watchdog's mark alone.
    if (data.empty()) return;
    if (verdict_) {
        // Bytes beyond a body already settled: not worth reading.
        stopTransfer();
        return;
    }
    // Progress only moves the mark the watchdog looks at when it fires: one
    // timer for a body, not one for each of its chunks.
    if (stallWatch_) {
        progressAt_ = std::chrono::steady_clock::now();
    } else {
        watchStall();
    }
    outcome_.gotBytes = true;
    auto length = static_cast<std::int64_t>(data.size());
    if (position_ + length > expectedEnd_ + 1) {
        // Longer than the answer may be: keep what fits, then stop.
        auto fits = std::max<std::int64_t>(0, expectedEnd_ + 1 - position_);
        take(data.substr(0, static_cast<std::size_t>(fits)));
        decide(FetchEnding::corrupt());
        stopTransfer();
        return;
    }
    take(data);
    if (allCut()) {
        std::int64_t lastWanted = order_.range ? order_.range->upper : order_.segmentBytes - 1;
        // Normally the rest of the asked range is read out even after the last wanted piece. When
        // the range was ignored, the remainder may be most of a segment, so the transfer is done
        // as soon as the pieces are in.
        if (outcome_.ignoredRange || position_ > lastWanted) {
            decide(FetchEnding::done());
            // A body read to its end lets the exchange finish by itself, so
            // its connection goes back to the session for the next request;
            // only a body with unwanted bytes still to come is cut off.
            if (position_ <= expectedEnd_) stopTransfer();
        }
    }
}

// Splits a chunk over as many pieces as it touches. With pieces at 0-99 and 100-299 and position
// 80, a chunk of 50 gives 20 bytes to the first, which is cut, and 30 to the second.
void SpanFetch::take(std::string_view bytes) {
    while (!bytes.empty()) {
        if (allCut()) {
            // Trailing bytes are counted but not kept; complete() compares the position with the
            // segment's length.
            position_ += static_cast<std::int64_t>(bytes.size());
            return;
        }
        const DeliveryPiece& piece = order_.pieces[index_];
        // Bytes between wanted pieces are stepped over without being buffered.
        if (position_ < piece.offset) {
            auto skip = std::min<std::int64_t>(static_cast<std::int64_t>(bytes.size()),
                                               piece.offset - position_);
            bytes.remove_prefix(static_cast<std::size_t>(skip));
            position_ += skip;
            continue;
        }
        auto count = std::min<std::int64_t>(static_cast<std::int64_t>(bytes.size()),
                                            piece.end() - position_);
        if (!isCached_(piece.sha256)) {
            // One buffer per piece, not a copy at every doubling.
            if (buffer_.empty()) {
                const auto size = static_cast<std::size_t>(piece.bytes);
                if (order_.buffers && buffer_.capacity() < size)
                    buffer_ = order_.buffers->take(size);
                else
                    buffer_.reserve(size);
            }
            buffer_.append(bytes.substr(0, static_cast<std::size_t>(count)));
        }
        bytes.remove_prefix(static_cast<std::size_t>(count));
        position_ += count;
        if (position_ >= piece.end()) {
            // Asked again because the piece may have reached the cache by another way while it was
            // arriving; its bytes are then dropped.
            if (!isCached_(piece.sha256)) cut(piece);
            buffer_.clear();
            ++index_;
        }
    }
}

void SpanFetch::cut(const DeliveryPiece& piece) {
    auto checker = order_.checker.lock();
    if (!checker) {
        if (static_cast<std::int64_t>(buffer_.size()) == piece.bytes &&
            StreamIndexV2::sha256(buffer_) == piece.sha256) {
            onPiece_(piece, std::move(buffer_));
        } else {
            onMismatch_(piece);
        }
        return;
    }
    // Appended in hand-in order, because checked() removes the front entry without comparing
    // digests.
    checking_.push_back(piece.sha256);
    SerialQueue& queue = session_.queue();
    checker->check(std::move(buffer_), piece.bytes, piece.sha256,
                   [self = shared_from_this(), piece, &queue](bool matches,
                                                               std::string bytes) mutable {
                       queue.async([self = std::move(self), piece, matches,
                                    bytes = std::move(bytes)]() mutable {
                           self->checked(piece, matches, std::move(bytes));
                       });
                   });
    // A moved-from string has no specified content; the next piece must start from an empty one.
    buffer_ = std::string();
}

void SpanFetch::checked(const DeliveryPiece& piece, bool matches, std::string bytes) {
    // Removed before the callbacks run, so checking() no longer reports this piece while they do.
    if (!checking_.empty()) checking_.pop_front();
    if (matches && !dropChecks_) {
        onPiece_(piece, std::move(bytes));
    } else {
        // Rejected or dropped bytes go back to the pool here; accepted ones now belong to
        // onPiece_.
        if (order_.buffers) order_.buffers->give(std::move(bytes));
        if (!dropChecks_) onMismatch_(piece);
    }
    // The transfer ended earlier and this was the last verdict it waited for.
    if (ended_ && checking_.empty() && !finished_) deliverFinish();
}

std::optional<FetchRequest> SpanFetch::redirect(const FetchRequest& proposed) {
    if (order_.followsOneRedirect && redirects_ == 0 && !proposed.url.empty() &&
        StreamIndexV2::redirectAllowed(proposed.url, order_.allowLoopbackHTTP)) {
        ++redirects_;
        outcome_.finalURL = proposed.url;
        // Built afresh, not taken from the proposal, so the new target gets the same Range and
        // identity encoding headers.
        return request(proposed.url);
    }
    decide(FetchEnding::network());
    stopTransfer();
    return std::nullopt;
}

void SpanFetch::complete(const std::optional<std::string>& error) {
    if (ended_) return;
    ended_ = true;
    if (timer_) timer_->cancel();
    // Resuming starts at the first piece not yet cut, since a half-assembled one is discarded.
    // With pieces at 0, 100 and 300 and a break at 250, the ending is partial(100).
    auto asNetwork = [&] {
        if (!outcome_.gotBytes) return FetchEnding::network();
        if (allCut()) return FetchEnding::done();
        return FetchEnding::partial(order_.pieces[index_].offset);
    };
    if (verdict_) {
        // Any verdict but network stands as decided.
        outcome_.ending = verdict_->kind == FetchEnding::Kind::network ? asNetwork() : *verdict_;
    } else if (!error && (!order_.range || outcome_.ignoredRange) &&
               position_ != order_.segmentBytes) {
        outcome_.ending = FetchEnding::corrupt();
    } else if (!error && allCut()) {
        outcome_.ending = FetchEnding::done();
    } else {
        outcome_.ending = asNetwork();
    }
    if (checking_.empty()) {
        deliverFinish();
    } else if (onBodyIn && bodyIn()) {
        onBodyIn();
    }
}

void SpanFetch::deliverFinish() {
    // Set before the callback, so finished() is already true inside it. Moving the callback out
    // means it runs once and its captures go when this returns.
    finished_ = true;
    if (dropChecks_) outcome_.ending = FetchEnding::cancelled();
    auto finish = std::move(finish_);
    if (finish) finish(outcome_);
}

std::optional<std::tuple<std::int64_t, std::int64_t, std::int64_t>> SpanFetch::contentRange(
    const std::string* value) {
    if (!value) return std::nullopt;
    auto text = ascii::trimWhitespace(*value);
    if (!text.starts_with("bytes ")) return std::nullopt;
    text.remove_prefix(6);
    auto slash = text.find('/');
    if (slash == std::string_view::npos || text.find('/', slash + 1) != std::string_view::npos) {
        return std::nullopt;
    }
    auto total = decimal(text.substr(slash + 1));
    auto span = text.substr(0, slash);
    auto dash = span.find('-');
    if (!total || dash == std::string_view::npos ||
        span.find('-', dash + 1) != std::string_view::npos) {
        return std::nullopt;
    }
    auto first = decimal(span.substr(0, dash));
    auto last = decimal(span.substr(dash + 1));
    if (!first || !last) return std::nullopt;
    return std::tuple{*first, *last, *total};
}

std::optional<double> SpanFetch::retryAfterSeconds(const std::string* value) {
    if (!value) return std::nullopt;
    auto text = std::string(ascii::trimWhitespace(*value));
    if (text.empty()) return std::nullopt;
    double seconds = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    // The whole text must be a number: "120" and "1.5" pass, a date doesn't. from_chars also reads
    // "inf" and "nan", which the last test turns away.
    if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(seconds)) {
        return std::nullopt;
    }
    return seconds;
}

}  // namespace tovren
