#include "guards/LoopbackListener.h"

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include <asio/ip/address_v4.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include "support/HttpClient.h"
#include "support/Json.h"
#include "support/PeerOwnerCheck.h"
#include "support/SerialQueue.h"

namespace tovren {

// The peer check runs on a thread of its own beside the server's queue: the
// kernel's lookups for one burst then overlap with accepting and serving the
// connections around it instead of holding the queue up.
struct ListenerPeerCheckLane {
    PeerOwnerCheck peers{"local server"};  // used only on `queue`
    SerialQueue queue{"com.quelvarion.tovren.peer-check"};  // stops (after its work) before peers goes
};

// Accepted sockets on their way through the peer check. Those still here
// when it is dropped (refused, or the listener closed meanwhile) are closed.
struct ListenerAcceptedBurst {
    static constexpr std::size_t capacity = 64;
    std::array<int, capacity> fds{};
    std::array<PeerOwnerCheck::Ends, capacity> ends{};
    std::array<bool, capacity> admitted{};
    std::size_t taken = 0;

    ~ListenerAcceptedBurst() {
        for (std::size_t i = 0; i < taken; ++i)
            if (fds[i] >= 0) ::close(fds[i]);
    }
};

struct LoopbackListener::State {
    SerialQueue& queue;
    ConnectionHandler onConnection;
    // Used only on the queue.
    std::optional<asio::ip::tcp::acceptor> acceptor;
    std::optional<asio::steady_timer> retry;
    bool armed = false;  // an accept wait or a retry is pending
    // Bursts with the peer check; a bound, so that a flood of connections
    // cannot pile up descriptors that no connection limit sees yet.
    int checking = 0;
    static constexpr int maxChecking = 2;
    // The listener's own address, which is every accepted connection's
    // local end: it is bound to 127.0.0.1 and one port, never a wildcard.
    sockaddr_storage local{};
    // Destroyed only off the lane's thread: its work holds no State.
    std::unique_ptr<ListenerPeerCheckLane> lane = std::make_unique<ListenerPeerCheckLane>();

    State(SerialQueue& q, ConnectionHandler handler) : queue(q), onConnection(std::move(handler)) {}
};

namespace {

// The bind's outcome, shared between the waiting caller and the queue.
struct Settle {
    std::mutex mutex;
    std::condition_variable changed;
    bool decided = false;
    bool ready = false;
    bool abandoned = false;
};

void acceptNext(const std::shared_ptr<LoopbackListener::State>& state);

void closeOnQueue(LoopbackListener::State& state) {
    if (state.acceptor) {
        asio::error_code ignored;
        state.acceptor->close(ignored);
        state.acceptor.reset();
    }
    state.retry.reset();
}

// Hands the admitted sockets of a checked burst to the server, on its queue.
void serveChecked(const std::shared_ptr<LoopbackListener::State>& state,
                  ListenerAcceptedBurst& burst) {
    --state->checking;
    for (std::size_t i = 0; i < burst.taken; ++i) {
        // A handler may have closed the listener: the rest are not served.
        if (!burst.admitted[i] || !state->acceptor) continue;
        const int fd = std::exchange(burst.fds[i], -1);
        state->onConnection(fd);
    }
    if (state->acceptor && !state->armed) acceptNext(state);
}

// Waits until connections are pending, then takes all of them (up to a
// bound, so that one burst cannot starve the connections already open).
// accept4 hands out sockets that are already close-on-exec and non-blocking:
// child processes (agent daemon, sidecar) never inherit them. The whole burst
// is checked in one exchange with the kernel, on the lane, before any of it
// is read.
void acceptNext(const std::shared_ptr<LoopbackListener::State>& state) {
    if (!state->acceptor || state->checking >= LoopbackListener::State::maxChecking) return;
    state->armed = true;
    std::weak_ptr<LoopbackListener::State> weak = state;
    state->acceptor->async_wait(asio::socket_base::wait_read, [weak](asio::error_code ec) {
        const auto state = weak.lock();
        if (!state) return;
        state->armed = false;
        if (!state->acceptor || ec == asio::error::operation_aborted) return;
        auto burst = std::make_shared<ListenerAcceptedBurst>();
        bool pause = false;
        while (burst->taken < ListenerAcceptedBurst::capacity) {
            PeerOwnerCheck::Ends& connection = burst->ends[burst->taken];
            socklen_t length = sizeof connection.peer;
            const int fd = ::accept4(state->acceptor->native_handle(),
                                     reinterpret_cast<sockaddr*>(&connection.peer), &length,
                                     SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                // Out of descriptors or a similar passing failure: wait a
                // little rather than spin on a listener that stays readable.
                pause = errno != EAGAIN && errno != EWOULDBLOCK;
                break;
            }
            connection.local = state->local;
            burst->fds[burst->taken++] = fd;
        }
        if (burst->taken > 0) {
            ++state->checking;
            // Another account's connection is closed before a byte of it is
            // read: the port is shared by every user of the machine.
            ListenerPeerCheckLane* lane = state->lane.get();
            SerialQueue* server = &state->queue;
            lane->queue.async([lane, server, weak, burst] {
                lane->peers.admit(std::span(burst->ends.data(), burst->taken),
                                  std::span(burst->admitted.data(), burst->taken));
                server->async([weak, burst] {
                    if (const auto state = weak.lock()) serveChecked(state, *burst);
                });
            });
        }
        if (!pause) {
            acceptNext(state);
            return;
        }
        state->armed = true;
        state->retry.emplace(state->queue.context(), std::chrono::milliseconds(50));
        state->retry->async_wait([weak](asio::error_code waitError) {
            const auto s = weak.lock();
            if (!s) return;
            s->armed = false;
            if (!waitError) acceptNext(s);
        });
    });
}

// Binds on the queue; answers whether the listener is ready.
bool bindOnQueue(LoopbackListener::State& state, unsigned short port) {
    using asio::ip::tcp;
    asio::error_code ec;
    tcp::acceptor acceptor(state.queue.context());
    const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    acceptor.assign(endpoint.protocol(), fd, ec);
    if (ec) {
        ::close(fd);
        return false;
    }
    // SO_REUSEADDR only: a port left in TIME_WAIT can be taken again, a port
    // that another process listens on cannot.
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(tcp::acceptor::max_listen_connections, ec);
    if (ec) return false;
    socklen_t length = sizeof state.local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&state.local), &length) != 0) return false;
    state.acceptor.emplace(std::move(acceptor));
    return true;
}

}  // namespace

LoopbackListener::LoopbackListener(std::shared_ptr<State> state) : state_(std::move(state)) {}

LoopbackListener::~LoopbackListener() { close(); }

void LoopbackListener::close() {
    if (!state_) return;
    auto state = std::move(state_);
    if (state->queue.isCurrent()) {
        closeOnQueue(*state);
    } else {
        state->queue.sync([&] { closeOnQueue(*state); });
    }
}

LoopbackListener::Started LoopbackListener::start(unsigned short port, SerialQueue& queue,
                                                  ConnectionHandler onConnection, Probe probe,
                                                  std::chrono::milliseconds settle) {
    auto state = std::make_shared<State>(queue, std::move(onConnection));
    auto outcome = std::make_shared<Settle>();

    queue.async([state, outcome, port] {
        {
            std::lock_guard lock(outcome->mutex);
            if (outcome->abandoned) return;  // the caller has given up: never bind late
        }
        const bool ready = bindOnQueue(*state, port);
        bool keep = false;
        {
            std::lock_guard lock(outcome->mutex);
            if (!outcome->abandoned) {
                outcome->decided = true;
                outcome->ready = ready;
                keep = ready;
            }
        }
        if (keep) {
            acceptNext(state);
        } else {
            closeOnQueue(*state);
        }
        outcome->changed.notify_all();
    });

    bool decided = false;
    bool ready = false;
    {
        std::unique_lock lock(outcome->mutex);
        decided = outcome->changed.wait_for(lock, settle, [&] { return outcome->decided; });
        if (!decided) outcome->abandoned = true;
        ready = outcome->ready;
    }

    Started result;
    if (!decided) return result;  // failed, and no probe
    if (ready) {
        result.ownership = ServerOwnership::own;
        result.listener.reset(new LoopbackListener(std::move(state)));
        return result;
    }
    result.ownership = probe && probe() ? ServerOwnership::foreign : ServerOwnership::failed;
    return result;
}

bool LoopbackListener::probeTovren(unsigned short port) {
    HttpRequest request;
    request.method = "GET";
    request.url = "http://127.0.0.1:" + std::to_string(port) + "/api/health";
    request.timeout = std::chrono::milliseconds(1000);
    request.followRedirects = false;
    request.maxBodyBytes = 64 * 1024;

    HttpClient client;
    const HttpResult result = client.sendAndWait(std::move(request));
    if (!result.ok() || result.response->status != 200 || result.response->body.empty()) {
        return false;
    }
    const auto object = json::parseObject(result.response->body);
    if (!object) return false;
    const Json* service = json::member(*object, "service");
    return service && json::asString(*service) == std::optional<std::string>("tovren-local");
}

}  // namespace tovren
