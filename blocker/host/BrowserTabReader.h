#pragma once
// Reads the front tab of a browser through a lookup run on a worker queue
// (which may be the main queue itself), one read at a time:
// a read asked for while one runs gets no tab; the completion runs once on
// the main queue, with the tab when the lookup answered within 1.0 second
// and none otherwise. A lookup that overruns keeps the reader busy until it
// has really ended.
#include <atomic>
#include <functional>
#include <memory>

#include "blocker/host/BlockerWaitSource.h"
#include "blocker/host/BrowserTabReading.h"

namespace tovren {

class Queue;

class BrowserTabReader final : public BrowserTabReading {
public:
    // Runs on the worker queue.
    using Lookup = std::function<std::optional<BrowserTab>(SupportedBrowser, std::int32_t,
                                                           std::optional<BrowserFrontWindow>)>;

    BrowserTabReader(Queue& main, Queue& worker, BlockerWaitSource& waiter, Lookup lookup);
    ~BrowserTabReader() override;

    void read(SupportedBrowser browser, std::int32_t pid, std::optional<BrowserFrontWindow> window,
              std::function<void(std::optional<BrowserTab>)> completion) override;
    bool busy() const { return *busy_; }

    static constexpr double answerLimit = 1.0;

private:
    Queue& main_;
    Queue& worker_;
    BlockerWaitSource& waiter_;
    Lookup lookup_;
    // Shared with the work in flight, which may outlive the reader.
    std::shared_ptr<bool> busy_ = std::make_shared<bool>(false);
    // False once the reader is gone. A worker on another thread must have
    // finished its lookups before the lookup's owner goes.
    std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
};

}  // namespace tovren
