#pragma once
// The loopback TCP listener of the local server and the single-instance
// decision: bind 127.0.0.1:<port> (own), or find another running copy of the
// application on that port (foreign), or neither (failed).
#include <chrono>
#include <functional>
#include <memory>

#include "support/ServerOwnership.h"

namespace tovren {

class SerialQueue;

class LoopbackListener {
public:
    // Called on the listener's queue with each accepted connection: a
    // connected TCP socket, non-blocking and close-on-exec, that the handler
    // now owns. Connections from another account of the machine are closed
    // before they get here (PeerOwnerCheck).
    using ConnectionHandler = std::function<void(int fd)>;
    // Asked only when the port could not be bound: is another copy serving it?
    using Probe = std::function<bool()>;

    struct Started {
        ServerOwnership ownership = ServerOwnership::failed;
        std::unique_ptr<LoopbackListener> listener;  // present exactly when own
    };

    // Binds on `queue` and waits up to `settle` for the bind to finish. A bind
    // that has not finished by then is abandoned (failed, no probe). Never
    // call it on `queue` itself.
    static Started start(unsigned short port, SerialQueue& queue, ConnectionHandler onConnection,
                         Probe probe,
                         std::chrono::milliseconds settle = std::chrono::milliseconds(2000));

    // True when GET /api/health on that loopback port answers 200 with a JSON
    // object whose "service" is "tovren-local" (1 s time-out).
    static bool probeTovren(unsigned short port);

    // Stops accepting and releases the port. Safe from any thread; idempotent.
    void close();
    ~LoopbackListener();

    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    struct State;

private:
    explicit LoopbackListener(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

}  // namespace tovren
