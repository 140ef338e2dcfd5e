#pragma once
// How long the web view's load of the application's address may go without
// an answer before the waiting page takes its place. The limit counts only
// while nothing has come back: the address's answer (the main frame's
// response, which the web view hands over for a decision before the page can
// commit), the commit and a failure each end it. On a busy machine the
// commit of a page that already shows can reach the main loop after the
// limit has passed; by then the answer has stopped the limit, so the waiting
// page never replaces a page that works.
#include <chrono>
#include <functional>
#include <memory>

namespace tovren {

class CancelHandle;
class Queue;

class LoadLimit {
public:
    // The limit's timer runs on `queue`.
    explicit LoadLimit(Queue& queue);
    ~LoadLimit();
    LoadLimit(const LoadLimit&) = delete;
    LoadLimit& operator=(const LoadLimit&) = delete;

    // A load begins: `expired` runs once `limit` has passed without an
    // answer, commit or failure. Replaces a limit that still counts.
    void start(std::chrono::milliseconds limit, std::function<void()> expired);

    // The main frame's response arrived, the page committed or the load
    // failed: the limit no longer counts.
    void end();

    bool counting() const { return timer_ != nullptr; }

private:

    Queue& queue_;
    std::shared_ptr<CancelHandle> timer_;
};

}  // namespace tovren
