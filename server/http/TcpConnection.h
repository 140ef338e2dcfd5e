#pragma once
// The socket side of a loopback connection. Everything here runs on the
// server's queue, except LocalConnection's write and cancel, which hop onto it.
//
// Reads and writes go straight to the non-blocking descriptor; Asio is used
// only to wait when the descriptor is not ready. A request that has already
// arrived when the connection is accepted (the usual case on loopback) is
// read, answered and closed without ever being registered with the queue's
// event loop or given a timer.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <atomic>
#include <optional>
#include <string>
#include <unordered_map>

#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include "server/http/ConnectionLimits.h"
#include "server/http/LocalConnection.h"

namespace tovren {

class SerialQueue;
class TcpConnection;

// Shared by the server and its connections: the way onto the server's queue,
// open until the server stops, and the list of connections still open.
class ConnectionHub {
public:
    explicit ConnectionHub(SerialQueue& queue, ConnectionLimits limits = {});

    // Runs `work` on the queue (at once when already there) unless the server
    // has stopped; answers whether it will run. Any thread.
    bool post(std::function<void()> work);
    SerialQueue& queue() { return queue_; }
    // True once stop() has run. Any thread.
    bool stopped() const { return stopped_.load(std::memory_order_acquire); }

    // Queue only. Ids, not addresses, name the entries: a new connection may
    // reuse the address of one whose removal is still on its way.
    std::uint64_t add(std::weak_ptr<TcpConnection> connection);
    void remove(std::uint64_t id);
    // Queue only: makes room for one more connection under the cap; answers
    // false when the new one must be refused.
    bool admit();
    std::size_t openCount() const { return open_.size(); }
    // Queue only: bytes buffered across all connections.
    bool reserveBuffered(std::size_t bytes);
    void releaseBuffered(std::size_t bytes) { buffered_ -= std::min(bytes, buffered_); }
    // Queue only: closes every open connection; afterwards nothing more is
    // posted. The server calls it before its queue goes away.
    void stop();

private:
    SerialQueue& queue_;
    std::mutex mutex_;
    std::atomic<bool> stopped_{false};
    std::uint64_t nextId_ = 0;
    ConnectionLimits limits_;
    std::size_t buffered_ = 0;
    std::unordered_map<std::uint64_t, std::weak_ptr<TcpConnection>> open_;
};

struct ConnectionTimeouts {
    std::chrono::milliseconds idle;
    std::chrono::milliseconds request;
    std::chrono::milliseconds linger;
};

class TcpConnection final : public LocalConnection,
                            public std::enable_shared_from_this<TcpConnection> {
public:
    // Queue only. Takes ownership of `fd`, a connected, non-blocking,
    // close-on-exec TCP socket.
    static std::shared_ptr<TcpConnection> start(int fd, std::shared_ptr<ConnectionHub> hub,
                                                ConnectionTimeouts timeouts);
    ~TcpConnection() override;

    // Queue only. Reads the next chunk (1 to 65536 bytes) into buffer(),
    // waiting when nothing is there yet; `done(ended)` then runs, with ended
    // true when the peer has finished sending or the read failed. Not called
    // when the connection is closed meanwhile (for example by its deadline).
    void receive(std::function<void(bool ended)> done);
    std::string& buffer() { return buffer_; }
    // How many of buffer()'s first bytes are known to hold no end of head.
    std::size_t& headScanned() { return headScanned_; }
    // Queue only. A request has been parsed: its deadline ends. `inputEnded`:
    // nothing was left unread (false when a body was refused unread or more
    // bytes followed the request), so the close needs no draining.
    void requestComplete(bool inputEnded);

    void write(std::string head, std::shared_ptr<const std::string> body) override;
    void cancel() override;

    // Queue only: closes at once, without an answer.
    void closeNow();
    // Queue only: still waiting for its request to arrive.
    bool waitingForRequest() const { return fd_ >= 0 && reading_; }

    struct Private;
    TcpConnection(Private, int fd, std::shared_ptr<ConnectionHub> hub, ConnectionTimeouts timeouts);

private:
    enum class Wait { read, write };
    void waitThen(Wait what, std::function<void()> then);
    void receiveNow(std::function<void(bool ended)> done);
    void writeNow(std::string head, std::shared_ptr<const std::string> body);
    void continueWrite();
    void finish();
    void drain();
    std::optional<std::chrono::steady_clock::time_point> currentDeadline() const;
    void armDeadline(std::chrono::steady_clock::time_point at);
    std::chrono::steady_clock::time_point readDeadline() const;

    std::shared_ptr<ConnectionHub> hub_;
    std::uint64_t id_ = 0;
    ConnectionTimeouts timeouts_;
    int fd_ = -1;  // -1 once closed
    // Made only when the connection has to wait; from then on it owns fd_.
    std::optional<asio::ip::tcp::socket> socket_;
    std::optional<asio::steady_timer> deadline_;
    std::chrono::steady_clock::time_point started_;
    std::chrono::steady_clock::time_point lastRead_;
    std::chrono::steady_clock::time_point lastWrite_;
    std::string buffer_;
    std::size_t headScanned_ = 0;
    std::size_t counted_ = 0;  // bytes of buffer_ counted in the hub
    bool received_ = false;    // a chunk has already been read
    std::string head_;
    std::shared_ptr<const std::string> body_;
    std::size_t written_ = 0;
    bool reading_ = true;      // before the request is complete
    bool inputEnded_ = false;  // nothing more to read from the peer
    bool answered_ = false;
    bool writing_ = false;  // an answer is being sent
    bool lingering_ = false;
};

}  // namespace tovren
