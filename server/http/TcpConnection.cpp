#include "server/http/TcpConnection.h"

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "server/http/LocalRequest.h"
#include "support/SerialQueue.h"

namespace tovren {

ConnectionHub::ConnectionHub(SerialQueue& queue, ConnectionLimits limits)
    : queue_(queue), limits_(limits) {}

bool ConnectionHub::admit() {
    while (open_.size() >= limits_.connections) {
        // Ids grow with each connection: the lowest waiting one is the oldest.
        std::shared_ptr<TcpConnection> oldest;
        std::uint64_t oldestId = 0;
        for (const auto& [id, weak] : open_) {
            if (oldest && id > oldestId) continue;
            auto connection = weak.lock();
            if (connection && connection->waitingForRequest()) {
                oldest = std::move(connection);
                oldestId = id;
            }
        }
        if (!oldest) return false;
        oldest->closeNow();  // removes its entry
    }
    return true;
}

bool ConnectionHub::reserveBuffered(std::size_t bytes) {
    if (bytes > limits_.bufferedBytes - std::min(buffered_, limits_.bufferedBytes)) return false;
    buffered_ += bytes;
    return true;
}

bool ConnectionHub::post(std::function<void()> work) {
    std::unique_lock lock(mutex_);
    if (stopped()) return false;
    if (queue_.isCurrent()) {
        lock.unlock();
        work();
        return true;
    }
    queue_.async(std::move(work));
    return true;
}

std::uint64_t ConnectionHub::add(std::weak_ptr<TcpConnection> connection) {
    const std::uint64_t id = ++nextId_;
    open_.emplace(id, std::move(connection));
    return id;
}

void ConnectionHub::remove(std::uint64_t id) { open_.erase(id); }

void ConnectionHub::stop() {
    {
        std::lock_guard lock(mutex_);
        stopped_.store(true, std::memory_order_release);
    }
    // closeNow removes each entry, so work on a copy.
    const auto open = open_;
    for (const auto& [id, weak] : open) {
        if (const auto connection = weak.lock()) connection->closeNow();
    }
    open_.clear();
}

namespace {

// Every read lands here first and only what arrived is copied on, so a
// connection costs no 64 KiB buffer. Reads run on the server's queue only.
char* scratch() {
    thread_local std::array<char, LocalRequest::readChunk> chunk;
    return chunk.data();
}

}  // namespace

struct TcpConnection::Private {};

std::shared_ptr<TcpConnection> TcpConnection::start(int fd, std::shared_ptr<ConnectionHub> hub,
                                                    ConnectionTimeouts timeouts) {
    if (!hub->admit()) {
        ::close(fd);
        return nullptr;
    }
    auto connection = std::make_shared<TcpConnection>(Private{}, fd, std::move(hub), timeouts);
    connection->id_ = connection->hub_->add(connection);
    return connection;
}

TcpConnection::TcpConnection(Private, int fd, std::shared_ptr<ConnectionHub> hub,
                             ConnectionTimeouts timeouts)
    : hub_(std::move(hub)), timeouts_(timeouts), fd_(fd) {
    started_ = std::chrono::steady_clock::now();
    lastRead_ = started_;
}

TcpConnection::~TcpConnection() {
    if (fd_ < 0) return;
    // Dropped while still open (a route kept it and let it go unanswered),
    // possibly off the queue.
    if (!socket_) {
        ::close(fd_);
        hub_->post([hub = hub_, id = id_] { hub->remove(id); });
        return;
    }
    // Asio objects are closed and destroyed on the queue that runs them.
    auto socket = std::make_shared<asio::ip::tcp::socket>(std::move(*socket_));
    std::shared_ptr<asio::steady_timer> timer;
    if (deadline_) timer = std::make_shared<asio::steady_timer>(std::move(*deadline_));
    socket_.reset();
    deadline_.reset();
    hub_->post([hub = hub_, id = id_, socket, timer] {
        hub->remove(id);
        asio::error_code ignored;
        socket->close(ignored);
    });
}

std::chrono::steady_clock::time_point TcpConnection::readDeadline() const {
    return std::min(lastRead_ + timeouts_.idle, started_ + timeouts_.request);
}

std::optional<std::chrono::steady_clock::time_point> TcpConnection::currentDeadline() const {
    if (lingering_) return std::nullopt;  // fixed when the lingering began
    if (reading_) return readDeadline();
    // A peer that stops taking the answer is given up like an idle one.
    if (writing_) return lastWrite_ + timeouts_.idle;
    return std::nullopt;  // routed: the route answers in its own time
}

void TcpConnection::armDeadline(std::chrono::steady_clock::time_point at) {
    if (!deadline_) deadline_.emplace(hub_->queue().context());
    deadline_->expires_at(at);
    deadline_->async_wait([self = shared_from_this()](const asio::error_code& error) {
        if (error || self->fd_ < 0) return;
        if (self->lingering_) {
            self->closeNow();
            return;
        }
        // Progress only moves a time stamp; the timer looks at the real
        // deadline when it fires, so a read or write costs no timer update.
        const auto due = self->currentDeadline();
        if (!due) return;
        if (std::chrono::steady_clock::now() >= *due) {
            self->closeNow();
        } else {
            self->armDeadline(*due);
        }
    });
}

void TcpConnection::waitThen(Wait what, std::function<void()> then) {
    if (!socket_) {
        // From here on Asio owns the descriptor (and closes it).
        socket_.emplace(hub_->queue().context());
        asio::error_code error;
        socket_->assign(asio::ip::tcp::v4(), fd_, error);
        if (error) {
            socket_.reset();
            closeNow();
            return;
        }
    }
    // The first wait of each phase (request, answer) starts its deadline.
    if (!deadline_) {
        if (const auto due = currentDeadline()) armDeadline(*due);
    }
    const auto kind =
        what == Wait::read ? asio::socket_base::wait_read : asio::socket_base::wait_write;
    socket_->async_wait(
        kind, [self = shared_from_this(), then = std::move(then)](const asio::error_code& error) {
            if (self->fd_ < 0) return;
            if (error == asio::error::operation_aborted) return;
            // Any other error shows up again in the read or write itself.
            then();
        });
}

void TcpConnection::receive(std::function<void(bool ended)> done) {
    if (fd_ < 0 || !reading_) return;
    if (!received_) {
        // The first read at accept runs at once: on loopback the whole
        // request is usually there already.
        received_ = true;
        receiveNow(std::move(done));
        return;
    }
    // Every later read goes back through the queue, so a peer whose bytes
    // keep arriving cannot hold it in one long chain of reads, and its
    // deadline runs from here even when it never has to wait.
    if (!deadline_) {
        if (const auto due = currentDeadline()) armDeadline(*due);
    }
    hub_->queue().async([self = shared_from_this(), done = std::move(done)]() mutable {
        self->receiveNow(std::move(done));
    });
}

void TcpConnection::receiveNow(std::function<void(bool ended)> done) {
    if (fd_ < 0 || !reading_) return;
    char* const chunk = scratch();
    ssize_t n;
    do {
        n = ::recv(fd_, chunk, LocalRequest::readChunk, 0);
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
        if (!hub_->reserveBuffered(static_cast<std::size_t>(n))) {
            closeNow();  // all connections together hold too much already
            return;
        }
        counted_ += static_cast<std::size_t>(n);
        buffer_.append(chunk, static_cast<std::size_t>(n));
        lastRead_ = std::chrono::steady_clock::now();
        done(false);
        return;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        waitThen(Wait::read, [self = shared_from_this(), done = std::move(done)]() mutable {
            self->receiveNow(std::move(done));
        });
        return;
    }
    inputEnded_ = true;  // the peer closed, or the read failed
    done(true);
}

void TcpConnection::requestComplete(bool inputEnded) {
    reading_ = false;
    // The request has been parsed out of the buffer: its bytes no longer
    // count against the shared cap.
    hub_->releaseBuffered(counted_);
    counted_ = 0;
    inputEnded_ = inputEnded_ || inputEnded;
    if (deadline_) deadline_->cancel();
}

void TcpConnection::write(std::string head, std::shared_ptr<const std::string> body) {
    hub_->post(
        [self = shared_from_this(), head = std::move(head), body = std::move(body)]() mutable {
            self->writeNow(std::move(head), std::move(body));
        });
}

void TcpConnection::cancel() {
    hub_->post([self = shared_from_this()] { self->closeNow(); });
}

void TcpConnection::writeNow(std::string head, std::shared_ptr<const std::string> body) {
    if (answered_ || fd_ < 0) return;
    answered_ = true;
    reading_ = false;
    writing_ = true;
    lastWrite_ = std::chrono::steady_clock::now();
    if (deadline_) {
        // Restarted for the write, if it has to wait.
        deadline_->cancel();
        deadline_.reset();
    }
    head_ = std::move(head);
    body_ = std::move(body);
    written_ = 0;
    continueWrite();
}

void TcpConnection::continueWrite() {
    const std::size_t bodySize = body_ ? body_->size() : 0;
    const std::size_t total = head_.size() + bodySize;
    while (written_ < total) {
        iovec parts[2];
        int count = 0;
        if (written_ < head_.size()) {
            parts[count++] = {head_.data() + written_, head_.size() - written_};
            if (bodySize > 0) parts[count++] = {const_cast<char*>(body_->data()), bodySize};
        } else {
            const std::size_t offset = written_ - head_.size();
            parts[count++] = {const_cast<char*>(body_->data()) + offset, bodySize - offset};
        }
        msghdr message{};
        message.msg_iov = parts;
        message.msg_iovlen = static_cast<std::size_t>(count);
        // MSG_NOSIGNAL: a peer that has gone must not raise SIGPIPE.
        const ssize_t n = ::sendmsg(fd_, &message, MSG_NOSIGNAL);
        if (n >= 0) {
            written_ += static_cast<std::size_t>(n);
            if (deadline_) lastWrite_ = std::chrono::steady_clock::now();
            continue;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            waitThen(Wait::write, [self = shared_from_this()] { self->continueWrite(); });
            return;
        }
        closeNow();  // write failures are not reported
        return;
    }
    finish();
}

void TcpConnection::finish() {
    writing_ = false;
    head_.clear();
    body_.reset();
    // The close itself ends the stream, unless input is left unread: closing
    // then makes the kernel reset the connection, which can destroy the
    // answer before the peer reads it. So end our side and read the rest
    // first, for a bounded time.
    if (inputEnded_) {
        closeNow();
        return;
    }
    ::shutdown(fd_, SHUT_WR);
    lingering_ = true;
    armDeadline(std::chrono::steady_clock::now() + timeouts_.linger);
    drain();
}

void TcpConnection::drain() {
    if (fd_ < 0) return;
    buffer_.clear();
    char* const chunk = scratch();
    for (int turn = 0;; ++turn) {
        if (turn == 16) {
            // A peer that keeps sending must not hold the queue.
            hub_->queue().async([self = shared_from_this()] { self->drain(); });
            return;
        }
        const ssize_t n = ::recv(fd_, chunk, LocalRequest::readChunk, 0);
        if (n > 0) continue;
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            waitThen(Wait::read, [self = shared_from_this()] { self->drain(); });
            return;
        }
        closeNow();
        return;
    }
}

void TcpConnection::closeNow() {
    if (fd_ < 0) return;
    if (socket_) {
        asio::error_code ignored;
        socket_->close(ignored);
        socket_.reset();
    } else {
        ::close(fd_);
    }
    fd_ = -1;
    deadline_.reset();
    hub_->releaseBuffered(counted_);
    counted_ = 0;
    buffer_.clear();
    buffer_.shrink_to_fit();
    hub_->remove(id_);
}

}  // namespace tovren
