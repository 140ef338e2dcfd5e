/*
 * Gathers a response body in memory and hands the outcome to one callback. start arms the timer
 * and opens the session task, which then drives redirect, receive and complete. A timeout, cancel,
 * oversized body or refused redirect only sets refused_ and cancels the task; the callback runs
 * from complete alone. The session is held by reference and must outlive the fetch.
 */
#include "packs/core/stream/BodyFetch.h"

#include <algorithm>
#include <cmath>

#include "packs/core/catalogue/StreamIndexV2.h"
#include "support/Queue.h"
#include "support/SerialQueue.h"

namespace tovren {

BodyFetch::BodyFetch(std::string url, std::int64_t limit, bool followsOneRedirect,
                     bool allowLoopbackHTTP, Deadlines deadlines, PackSession& session,
                     Finish finish)
    : url_(std::move(url)),
      finish_(std::move(finish)),
      limit_(limit),
      followsOneRedirect_(followsOneRedirect),
      allowLoopbackHTTP_(allowLoopbackHTTP),
      deadlines_(deadlines),
      session_(session) {}

std::shared_ptr<BodyFetch> BodyFetch::start(const std::string& url, std::int64_t limit,
                                            bool followsOneRedirect, bool allowLoopbackHTTP,
                                            Deadlines deadlines, PackSession& session,
                                            Finish finish) {
    auto fetch = std::make_shared<BodyFetch>(url, limit, followsOneRedirect, allowLoopbackHTTP,
                                             deadlines, session, std::move(finish));
    FetchRequest request;
    request.url = url;
    request.timeout = deadlines.firstByte + deadlines.stall;
    request.headers.emplace_back("Cache-Control", "no-cache");
    // Armed before the task starts, so the wait for the first byte is timed from the beginning.
    fetch->arm(deadlines.firstByte);
    fetch->task_ = session.start(request, fetch);
    return fetch;
}

void BodyFetch::cancel() {
    if (finished_) return;
    refused_ = true;
    if (task_) task_->cancel();
}

void BodyFetch::arm(double seconds) {
    if (timer_) timer_->cancel();
    // The weak pointer keeps a pending timer from holding the fetch alive.
    std::weak_ptr<BodyFetch> weak = weak_from_this();
    // Rounded to whole milliseconds, with negative values taken as zero: 1.5 gives 1500.
    auto delay = std::chrono::milliseconds(
        static_cast<std::int64_t>(std::llround(std::max(0.0, seconds) * 1000)));
    timer_ = session_.queue().asyncAfter(delay, [weak] {
        auto self = weak.lock();
        if (!self || self->finished_) return;
        self->refused_ = true;
        if (self->task_) self->task_->cancel();
    });
}

bool BodyFetch::receive(const FetchResponse& response) {
    arm(deadlines_.stall);
    if (response.status == 0) {
        result_.status.reset();
        return false;
    }
    result_.status = response.status;
    // The announced length is only a first test; the bytes that really arrive are counted in the
    // other receive.
    return response.status == 200 && response.expectedLength <= limit_;
}

void BodyFetch::receive(std::string_view data) {
    arm(deadlines_.stall);
    body_.append(data);
    // A body of exactly the limit passes: with a limit of 100, the 101st byte refuses it.
    if (static_cast<std::int64_t>(body_.size()) > limit_) {
        refused_ = true;
        if (task_) task_->cancel();
    }
}

std::optional<FetchRequest> BodyFetch::redirect(const FetchRequest& proposed) {
    if (followsOneRedirect_ && redirects_ == 0 && !proposed.url.empty() &&
        StreamIndexV2::redirectAllowed(proposed.url, allowLoopbackHTTP_)) {
        ++redirects_;
        result_.finalURL = proposed.url;
        return proposed;
    }
    // A second redirect lands here too, because redirects_ is then 1.
    refused_ = true;
    if (task_) task_->cancel();
    return std::nullopt;
}

void BodyFetch::complete(const std::optional<std::string>& error) {
    if (finished_) return;
    finished_ = true;
    if (timer_) timer_->cancel();
    if (!refused_ && !error && result_.status == 200) result_.body = std::move(body_);
    // Keeps a refused fetch from reporting 200 without a body; another status, such as 404, stays
    // visible.
    if (refused_ && result_.status == 200) result_.status.reset();
    // Moved to a local, so whatever the callback captured is released when this call returns, not
    // when the fetch dies.
    auto finish = std::move(finish_);
    if (finish) finish(result_);
}

}  // namespace tovren
