#include "guards/LoopbackListener.h"

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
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

// The listener's own thread: it accepts, asks the kernel who owns the peers
// of each burst and hands the admitted sockets to the server's queue, which
// then spends nothing on accepting or checking. The lookups add only their
// own time to a connection, never a round trip between two threads.
struct ListenerAcceptLane {
    // Used only on `queue`.
    PeerOwnerCheck peers{"local server"};
    std::optional<asio::ip::tcp::acceptor> acceptor;
    std::optional<asio::steady_timer> retry;
    bool armed = false;  // an accept wait or a retry is pending
    // The listener's own address, which is every accepted connection's
    // local end: it is bound to 127.0.0.1 and one port, never a wildcard.
    sockaddr_storage local{};
    SerialQueue* server = nullptr;  // the server's queue, which outlives the listener
    // Sockets handed to the server's queue that it has not taken yet. A
    // bound, so that a flood of connections cannot pile up descriptors that
    // no connection limit sees yet; past it accepting rests until the server
    // has taken some.
    static constexpr int maxHandedOver = 256;
    std::atomic<int> handedOver{0};
    std::atomic<bool> resting{false};
    SerialQueue queue{"com.quelvarion.tovren.local-accept"};  // stops (after its work) before the rest goes
};

// Admitted sockets on their way to the server's queue. Those still here when
// it is dropped (refused, or the listener closed meanwhile) are closed.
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
    bool open = true;  // on `queue`: once closed, sockets still on their way are closed unserved
    // Its work never holds the State, so the State is never destroyed on the
    // lane's own thread.
    std::unique_ptr<ListenerAcceptLane> lane = std::make_unique<ListenerAcceptLane>();

    State(SerialQueue& q, ConnectionHandler handler) : queue(q), onConnection(std::move(handler)) {
        lane->server = &q;
    }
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

void acceptNext(ListenerAcceptLane* lane, const std::weak_ptr<LoopbackListener::State>& weak);

void closeOnLane(ListenerAcceptLane& lane) {
    if (lane.acceptor) {
        asio::error_code ignored;
        lane.acceptor->close(ignored);
        lane.acceptor.reset();
    }
    lane.retry.reset();
}

// On the server's queue: takes the sockets of a checked burst and serves
// them, and lets the lane accept again if it rested for the server.
void serveChecked(ListenerAcceptLane* lane, LoopbackListener::State& state,
                  const std::weak_ptr<LoopbackListener::State>& weak,
                  ListenerAcceptedBurst& burst) {
    const int taken = static_cast<int>(burst.taken);
    for (std::size_t i = 0; i < burst.taken; ++i) {
        // A handler may have closed the listener: the rest are not served.
        if (burst.fds[i] < 0 || !state.open) continue;
        state.onConnection(std::exchange(burst.fds[i], -1));
    }
    if (lane->handedOver.fetch_sub(taken) - taken < ListenerAcceptLane::maxHandedOver &&
        lane->resting.exchange(false))
        lane->queue.async([lane, weak] { acceptNext(lane, weak); });
}

// Waits until connections are pending, then takes all of them (up to a
// bound, so that one burst cannot starve the connections already open).
// accept4 hands out sockets that are already close-on-exec and non-blocking:
// child processes (agent daemon, sidecar) never inherit them. The whole burst
// is checked in one exchange with the kernel before any of it is read.
void acceptNext(ListenerAcceptLane* lane, const std::weak_ptr<LoopbackListener::State>& weak) {
    if (!lane->acceptor || lane->armed) return;
    if (lane->handedOver.load() >= ListenerAcceptLane::maxHandedOver) {
        // Rest, unless the server took some meanwhile (then whichever side
        // clears `resting` first goes on accepting).
        lane->resting.store(true);
        if (lane->handedOver.load() >= ListenerAcceptLane::maxHandedOver ||
            !lane->resting.exchange(false))
            return;
    }
    lane->armed = true;
    lane->acceptor->async_wait(asio::socket_base::wait_read, [lane, weak](asio::error_code ec) {
        lane->armed = false;
        if (!lane->acceptor || ec == asio::error::operation_aborted) return;
        auto burst = std::make_shared<ListenerAcceptedBurst>();
        bool pause = false;
        while (burst->taken < ListenerAcceptedBurst::capacity) {
            PeerOwnerCheck::Ends& connection = burst->ends[burst->taken];
            socklen_t length = sizeof connection.peer;
            const int fd = ::accept4(lane->acceptor->native_handle(),
                                     reinterpret_cast<sockaddr*>(&connection.peer), &length,
                                     SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                // Out of descriptors or a similar passing failure: wait a
                // little rather than spin on a listener that stays readable.
                pause = errno != EAGAIN && errno != EWOULDBLOCK;
                break;
            }
            connection.local = lane->local;
            burst->fds[burst->taken++] = fd;
        }
        if (burst->taken > 0) {
            // Another account's connection is closed before a byte of it is
            // read: the port is shared by every user of the machine.
            lane->peers.admit(std::span(burst->ends.data(), burst->taken),
                              std::span(burst->admitted.data(), burst->taken));
            for (std::size_t i = 0; i < burst->taken; ++i) {
                if (burst->admitted[i]) continue;
                ::close(burst->fds[i]);
                burst->fds[i] = -1;
            }
            lane->handedOver += static_cast<int>(burst->taken);
            // Only the server's queue takes hold of the State.
            lane->server->async([lane, weak, burst] {
                if (const auto state = weak.lock()) serveChecked(lane, *state, weak, *burst);
            });
        }
        if (!pause) {
            acceptNext(lane, weak);
            return;
        }
        lane->armed = true;
        lane->retry.emplace(lane->queue.context(), std::chrono::milliseconds(50));
        lane->retry->async_wait([lane, weak](asio::error_code waitError) {
            lane->armed = false;
            if (!waitError) acceptNext(lane, weak);
        });
    });
}

// Binds on the server's queue, for the lane to accept on; answers whether
// the listener is ready.
bool bindOnQueue(ListenerAcceptLane& lane, unsigned short port) {
    using asio::ip::tcp;
    asio::error_code ec;
    tcp::acceptor acceptor(lane.queue.context());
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
    socklen_t length = sizeof lane.local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&lane.local), &length) != 0) return false;
    lane.acceptor.emplace(std::move(acceptor));
    return true;
}

}  // namespace

LoopbackListener::LoopbackListener(std::shared_ptr<State> state) : state_(std::move(state)) {}

LoopbackListener::~LoopbackListener() { close(); }

void LoopbackListener::close() {
    if (!state_) return;
    auto state = std::move(state_);
    // Nothing more is served once this returns: sockets still on their way
    // are closed unread.
    if (state->queue.isCurrent()) {
        state->open = false;
    } else {
        state->queue.sync([&] { state->open = false; });
    }
    ListenerAcceptLane* lane = state->lane.get();
    lane->queue.sync([lane] { closeOnLane(*lane); });  // releases the port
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
        ListenerAcceptLane* lane = state->lane.get();
        const bool ready = bindOnQueue(*lane, port);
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
            std::weak_ptr<LoopbackListener::State> weak = state;
            lane->queue.async([lane, weak] { acceptNext(lane, weak); });
        } else {
            closeOnLane(*lane);  // the lane has not seen it yet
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
