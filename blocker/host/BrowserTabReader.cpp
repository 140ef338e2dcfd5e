/*
 * Looks up a browser's tab on the worker queue, one lookup at a time, and answers with the tab, or
 * with none once answerLimit has passed.
 */
#include "blocker/host/BrowserTabReader.h"

#include <utility>

#include "support/Queue.h"

namespace tovren {

namespace {

// The completion with its once-flag and its time limit.
struct Answer {
    std::function<void(std::optional<BrowserTab>)> completion;
    std::unique_ptr<BlockerWaitToken> limit;

    // The lookup and the time limit both end here. The first to arrive takes the completion out,
    // so the later one finds it empty and does nothing.
    void finish(std::optional<BrowserTab> tab) {
        if (limit) limit->cancel();
        limit.reset();
        if (auto done = std::exchange(completion, nullptr)) done(std::move(tab));
    }
};

}  // namespace

BrowserTabReader::BrowserTabReader(Queue& main, Queue& worker, BlockerWaitSource& waiter,
                                   Lookup lookup)
    : main_(main), worker_(worker), waiter_(waiter), lookup_(std::move(lookup)) {}

// Doesn't wait for queued work; the shared flag outlives the reader and tells a job not yet
// started to skip its lookup.
BrowserTabReader::~BrowserTabReader() { *alive_ = false; }

void BrowserTabReader::read(SupportedBrowser browser, std::int32_t pid,
                            std::optional<BrowserFrontWindow> window,
                            std::function<void(std::optional<BrowserTab>)> completion) {
    // The flag clears when the lookup returns, not when the limit expires, so reads during a stuck
    // lookup get none.
    if (*busy_) {
        main_.async([completion = std::move(completion)] { completion(std::nullopt); });
        return;
    }
    *busy_ = true;
    auto answer = std::make_shared<Answer>();
    answer->completion = std::move(completion);
    answer->limit = waiter_.wait(answerLimit, [answer] { answer->finish(std::nullopt); });
    // Captures copies and shared flags instead of the reader, which may be gone by then; the main
    // queue is held by reference and must outlive the job.
    worker_.async(
        [lookup = lookup_, browser, pid, window, answer, busy = busy_, alive = alive_, &main = main_] {
            // A reader dropped before its lookup ran looks nothing up.
            std::optional<BrowserTab> tab;
            if (*alive) tab = lookup(browser, pid, window);
            main.async([answer, busy, tab = std::move(tab)]() mutable {
                *busy = false;
                answer->finish(std::move(tab));
            });
        });
}

}  // namespace tovren
