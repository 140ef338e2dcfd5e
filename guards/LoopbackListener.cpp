#include "guards/LoopbackListener.h"

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include <asio/ip/address_v4.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include "support/HttpClient.h"
#include "support/Json.h"
#include "support/PeerOwnerCheck.h"
#include "support/SerialQueue.h"

namespace tovren {

struct LoopbackListener::State {
    SerialQueue& queue;
    ConnectionHandler onConnection;
    // Used only on the queue.
    std::optional<asio::ip::tcp::acceptor> acceptor;
    std::optional<asio::steady_timer> retry;
    PeerOwnerCheck peers{"local server"};
    // The listener's own address, which is every accepted connection's
    // local end: it is bound to 127.0.0.1 and one port, never a wildcard.
    sockaddr_storage local{};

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

// Waits until connections are pending, then takes all of them (up to a
// bound, so that one burst cannot starve the connections already open).
// accept4 hands out sockets that are already close-on-exec and non-blocking:
// child processes (agent daemon, sidecar) never inherit them. The whole burst
// is checked in one exchange with the kernel before any of it is read.
void acceptNext(const std::shared_ptr<LoopbackListener::State>& state) {
    if (!state->acceptor) return;
    std::weak_ptr<LoopbackListener::State> weak = state;
    state->acceptor->async_wait(asio::socket_base::wait_read, [weak](asio::error_code ec) {
        const auto state = weak.lock();
        if (!state || !state->acceptor) return;
        if (ec == asio::error::operation_aborted) return;
        constexpr std::size_t burst = 64;
        std::array<int, burst> fds;
        std::array<PeerOwnerCheck::Ends, burst> ends;
        std::size_t taken = 0;
        bool pause = false;
        while (taken < burst) {
            PeerOwnerCheck::Ends& connection = ends[taken];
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
            fds[taken++] = fd;
        }
        // Another account's connection is closed before a byte of it is
        // read: the port is shared by every user of the machine.
        std::array<bool, burst> admitted;
        state->peers.admit(std::span(ends.data(), taken), std::span(admitted.data(), taken));
        for (std::size_t i = 0; i < taken; ++i) {
            // A handler may have closed the listener: the rest are not served.
            if (admitted[i] && state->acceptor) {
                state->onConnection(fds[i]);
            } else {
                ::close(fds[i]);
            }
        }
        if (!state->acceptor) return;
        if (!pause) {
            acceptNext(state);
            return;
        }
        state->retry.emplace(state->queue.context(), std::chrono::milliseconds(50));
        state->retry->async_wait([weak](asio::error_code waitError) {
            if (waitError) return;
            if (const auto s = weak.lock()) acceptNext(s);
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
