#pragma once
// The engine's HTTP session: libcurl's multi interface driven on the
// engine's own queue, so every event of every exchange (redirect, response,
// data, completion) runs there and reaches the task that started it with no
// lock and no thread hop. Redirects are never followed by the transport:
// each one is offered to the owner, who decides.
//
// No cookies, no cache, no stored credentials; at most 6 connections per
// host. Call start() and cancel() on the engine queue only.
#include <cstdint>
#include <memory>

#include "packs/core/stream/RoutedTask.h"

namespace tovren {

class SerialQueue;

// One running exchange. cancel() is safe at any time on the engine queue,
// also from inside the owner's own callbacks; the completion then follows
// later with the error "cancelled".
class FetchTask {
public:
    virtual ~FetchTask() = default;
    virtual std::uint64_t identifier() const = 0;
    virtual void cancel() = 0;
};

class PackSession {
public:
    // The queue must outlive the session.
    explicit PackSession(SerialQueue& queue);
    // Cancels what still runs, without calling its owners.
    ~PackSession();
    PackSession(const PackSession&) = delete;
    PackSession& operator=(const PackSession&) = delete;

    SerialQueue& queue() const;
    // Starts the exchange; the owner is held until its completion has run.
    std::shared_ptr<FetchTask> start(const FetchRequest& request,
                                     std::shared_ptr<RoutedTask> owner);
    // Cancels every task; no task starts afterwards (start answers a task
    // that completes at once as cancelled).
    void invalidate();

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace tovren
