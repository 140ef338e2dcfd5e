// Catalogue refresh: one pass at a time through the catalogue URLs until one
// yields a catalogue that verifies and may replace the held one, the retry
// ladder while none is held, and the repeating refresh timer.
#include <cmath>

#include "packs/core/catalogue/StreamIndexV2.h"
#include "packs/core/stream/PackStream.h"
#include "support/SerialQueue.h"

namespace tovren {

namespace {

// Seconds to whole milliseconds, rounded, with negatives raised to zero: 0.25 gives 250 and -3
// gives 0.
std::chrono::milliseconds millis(double seconds) {
    return std::chrono::milliseconds(
        static_cast<std::int64_t>(std::llround(std::max(0.0, seconds) * 1000)));
}

}  // namespace

// The flag is set even when a pass is already running, so an ensure joins that pass instead of
// starting a second one.
void PackStream::refreshIndex(bool forEnsure) {
    if (forEnsure) checking_ = true;
    if (refreshingPass_ || stopped_) return;
    beginPass();
}

void PackStream::beginPass() {
    auto pass = ++passSeq_;
    refreshingPass_ = pass;
    passMetRefusal_ = false;
    // This pass takes the place of the scheduled retry, which would otherwise start another later.
    if (indexRetryItem_) indexRetryItem_->cancel();
    indexRetryItem_.reset();
    askIndex(0, 0, generation_, pass);
}

void PackStream::scheduleRefreshTimer() {
    std::weak_ptr<PackStream> weak = weak_from_this();
    timer_ = queue_->asyncAfter(millis(config_.refreshEvery), [weak] {
        auto engine = weak.lock();
        if (!engine || engine->stopped_) return;
        // Re-armed before the pass starts, so the timer goes on whatever becomes of it. A tick
        // that meets a running pass is skipped, not saved up.
        engine->scheduleRefreshTimer();
        if (!engine->refreshingPass_) engine->beginPass();
    });
}

// Walks the URLs by index, one request at a time. A URL that is not allowed is passed over without
// a request, and running off the end closes the pass.
void PackStream::askIndex(std::size_t at, int notFound, std::int64_t started, std::int64_t pass) {
    if (at >= config_.indexURLs.size()) return endPass(started, pass);
    const std::string& url = config_.indexURLs[at];
    if (!StreamIndexV2::indexURLAllowed(url, config_.allowLoopbackHTTP)) {
        return askIndex(at + 1, notFound, started, pass);
    }
    std::weak_ptr<PackStream> weak = weak_from_this();
    BodyFetch::start(url, StreamIndexV2::indexBytesMax, StreamIndexV2::isMirror(url),
                     config_.allowLoopbackHTTP, config_.jsonDeadlines, *session_,
                     [weak, at, notFound, started, pass](const BodyFetch::Result& result) {
                         if (auto engine = weak.lock()) {
                             engine->indexFetched(result, at, notFound, started, pass);
                         }
                     });
}

void PackStream::indexFetched(const BodyFetch::Result& result, std::size_t at, int notFound,
                              std::int64_t started, std::int64_t pass) {
    // The generation changed while the request was out, so its body is ignored. The pass mark is
    // cleared if it is still this pass's, and a new pass begins if the page is still waiting on
    // checking_.
    if (started != generation_) {
        if (refreshingPass_ == pass) refreshingPass_.reset();
        if (checking_) refreshIndex(true);
        return;
    }
    std::optional<StreamIndex> fetched;
    if (result.body) {
        auto checked =
            StreamIndexV2::check(*result.body, config_.publicKey, config_.allowLoopbackHTTP);
        if (auto* index = std::get_if<StreamIndex>(&checked)) {
            fetched = std::move(*index);
        } else {
            catalogueRefused(StreamIndexV2::word(std::get<StreamIndexV2::Refusal>(checked)),
                             config_.indexURLs[at]);
        }
    }
    // A catalogue that verifies but may not replace the held one is not an end either: the next
    // URL is asked, just as after a refusal.
    if (fetched && StreamIndexV2::accepts(*fetched, index_ ? &*index_ : nullptr)) {
        if (refreshingPass_ == pass) refreshingPass_.reset();
        checking_ = false;
        indexMisses_ = 0;
        indexRefused_.reset();
        // An identical text is not written again, yet indexAt_ below is still renewed, so the held
        // catalogue counts as fresh.
        if (!index_ || index_->text != fetched->text) {
            try {
                store_.saveIndex(fetched->text);
            } catch (...) {
                // Held in memory; the next acceptance writes it.
            }
        }
        index_ = std::move(fetched);
        indexAt_ = now();
        // reconcile handles modes with an active build and startWanted those without; both read
        // the index_ set just above.
        reconcile();
        startWanted();
        pump();
        return;
    }
    askIndex(at + 1, result.status == 404 ? notFound + 1 : notFound, started, pass);
}

// indexRefused_ takes the latest refusal, while the log gets one line per pass, for the first.
void PackStream::catalogueRefused(std::string_view word, const std::string& url) {
    indexRefused_ = std::string(word);
    if (passMetRefusal_) return;
    passMetRefusal_ = true;
    std::string line = "packs \u00b7 catalogue refused \u00b7 ";
    line.append(word);
    line += index_ ? " \u00b7 using the stored catalogue" : " \u00b7 no catalogue held";
    config_.log(line + " \u00b7 " + url);
}

void PackStream::endPass(std::int64_t started, std::int64_t pass) {
    if (refreshingPass_ == pass) refreshingPass_.reset();
    checking_ = false;
    // With delays of 2, 10 and 60 seconds, the first three passes without a catalogue schedule
    // retries after 2, 10 and 60; the fourth schedules none and leaves it to the timer or an
    // ensure. Accepting a catalogue sets the count back to 0.
    if (!index_ && indexMisses_ < static_cast<std::int64_t>(config_.indexRetry.size())) {
        double delay = config_.indexRetry[static_cast<std::size_t>(indexMisses_)];
        ++indexMisses_;
        std::weak_ptr<PackStream> weak = weak_from_this();
        indexRetryItem_ = queue_->asyncAfter(millis(delay), [weak, started] {
            auto engine = weak.lock();
            if (!engine || engine->generation_ != started || engine->refreshingPass_) return;
            engine->beginPass();
        });
    }
    // A failed refresh still lets wanted modes start from a held catalogue; with none held the
    // call returns at once.
    startWanted();
}

}  // namespace tovren
