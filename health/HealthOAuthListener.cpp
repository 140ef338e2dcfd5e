/*
 * Serves the loopback end of an OAuth sign-in: a small HTTP listener that waits for the one
 * redirect carrying the expected state. start() checks the redirect address, opens an IPv4 and an
 * IPv6 loopback socket and launches an accept thread, which hands each admitted connection to a
 * detached thread. That thread parses one request: a mismatch gets a 400 page, while the match
 * claims `used`, stops the timer and runs the callback. The callback's reply closes the listener
 * before writing the browser's page. The threads and the timer share one State, whose mutex
 * decides which of them comes first.
 */
#include "health/HealthOAuthListener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <thread>
#include <vector>

#include "health/HealthNativeError.h"
#include "support/Crypto.h"
#include "support/PeerOwnerCheck.h"
#include "support/Queue.h"
#include "support/Text.h"
#include "support/Url.h"

namespace tovren {
namespace {

constexpr std::size_t kChunk = 2048;
// Checked before each read, so a head can grow to at most 65536 + 2048 = 67584 bytes before it is
// refused.
constexpr std::size_t kMaxHead = 65536;
constexpr std::size_t kMaxRequestLine = 8192;
constexpr const char* kInvalid = "Invalid request.";

}  // namespace

// A connected socket, closed when the last holder lets go.
struct OAuthConnection {
    explicit OAuthConnection(int fd) : fd(fd) {}
    ~OAuthConnection() {
        if (fd >= 0) ::close(fd);
    }
    int fd;
};

namespace {

// Loops because send may take only part of the bytes. An error or an expired send time-out ends it
// silently: the page is lost, and callers are not told.
void writeAll(int fd, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL: a peer that went away must not raise SIGPIPE.
        ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            return;
        }
        sent += static_cast<std::size_t>(n);
    }
}

std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (;;) {
        std::size_t end = text.find("\r\n", start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start));
            return lines;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 2;
    }
}

// Runs of spaces count as one separator and yield no empty parts, so "GET  /cb HTTP/1.1" still
// gives three.
std::vector<std::string> splitSpaces(const std::string& line) {
    std::vector<std::string> parts;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && line[i] == ' ') ++i;
        if (i == line.size()) break;
        std::size_t end = line.find(' ', i);
        if (end == std::string::npos) end = line.size();
        parts.push_back(line.substr(i, end - i));
        i = end;
    }
    return parts;
}

bool startsWithHostColon(const std::string& line) {
    if (line.size() < 5) return false;
    static const char* prefix = "host:";
    for (int i = 0; i < 5; ++i)
        if (std::tolower(static_cast<unsigned char>(line[i])) != prefix[i]) return false;
    return true;
}

// The query items of an origin-form target, decoded; nullopt when a name
// repeats or an escape is malformed.
std::optional<HealthOAuthListener::Parameters> queryItems(const std::string& query) {
    // A name without "=" gets an empty value, and an empty piece counts as an item named "". So
    // "a=1&" is accepted, but "a=1&&" holds two empty names and is refused as a repeat.
    HealthOAuthListener::Parameters items;
    if (query.empty()) return items;
    std::size_t start = 0;
    for (;;) {
        std::size_t end = query.find('&', start);
        std::string piece =
            query.substr(start, end == std::string::npos ? std::string::npos : end - start);
        std::size_t eq = piece.find('=');
        auto name = percentDecode(piece.substr(0, eq));
        auto value = eq == std::string::npos ? std::optional<std::string>("")
                                             : percentDecode(piece.substr(eq + 1));
        if (!name || !value) return std::nullopt;
        if (!items.emplace(*name, *value).second) return std::nullopt;
        if (end == std::string::npos) return items;
        start = end + 1;
    }
}

}  // namespace

// Shared so that a connection thread can finish its request while the listener object goes away;
// such threads and the timer hold it weakly between uses.
struct HealthOAuthListener::State {
    State(Queue& queue, std::chrono::milliseconds readTimeout)
        : timerQueue(queue), readTimeout(readTimeout) {}
    // The pipe goes last, because close() still writes to it and the accept thread polls it until
    // joined.
    ~State() {
        close();
        for (int fd : wake)
            if (fd >= 0) ::close(fd);
    }

    // Held by reference, so the queue must outlive this state.
    Queue& timerQueue;
    std::chrono::milliseconds readTimeout;
    std::weak_ptr<State> self;

    // Set by start(), read by the connection threads.
    std::string expectedHost;
    std::string expectedPath;
    std::string expectedState;

    std::mutex lock;  // guards listeners, used, timer, acceptThread, callback
    Callback callback;
    std::vector<int> listeners;
    // Set by the first valid redirect or by close(), and never reset: one listener serves one
    // sign-in.
    bool used = false;
    std::shared_ptr<CancelHandle> timer;
    std::thread acceptThread;
    // Read end, then write end. The byte close() writes is not drained, so the accept loop stays
    // stopped.
    int wake[2] = {-1, -1};
    PeerOwnerCheck peers{"health sign-in listener"};  // the accept thread's

    // Ends listening from whichever side comes first: the owner, the time-out, a failed start or
    // the reply. Everything is moved out under the lock, so a repeated call finds nothing left to
    // release.
    void close() {
        std::vector<int> sockets;
        std::thread thread;
        // The callback may hold whoever holds this listener: letting it go
        // here breaks that cycle. It is destroyed outside the lock.
        Callback dropped;
        {
            std::lock_guard guard(lock);
            used = true;
            dropped = std::move(callback);
            sockets.swap(listeners);
            if (timer) {
                timer->cancel();
                timer.reset();
            }
            // A thread cannot join itself. The join also happens after the lock is released.
            if (acceptThread.joinable() && acceptThread.get_id() != std::this_thread::get_id())
                thread = std::move(acceptThread);
        }
        if (thread.joinable()) {
            // The accept thread polls without a time limit, so without this byte the join would
            // never return.
            char byte = 1;
            [[maybe_unused]] ssize_t n = ::write(wake[1], &byte, 1);
            thread.join();
        }
        // Only after the join: closing earlier could let the accept thread poll a descriptor
        // number the system has already given to something else.
        for (int fd : sockets) ::close(fd);
    }

    void acceptLoop(std::vector<int> sockets) {
        std::vector<pollfd> fds;
        for (int fd : sockets) fds.push_back({fd, POLLIN, 0});
        fds.push_back({wake[0], POLLIN, 0});
        for (;;) {
            int ready = ::poll(fds.data(), fds.size(), -1);
            if (ready < 0) {
                if (errno == EINTR) continue;
                return;
            }
            // The wake pipe is the last entry and is looked at first, so a close wins over
            // connections that are ready in the same round.
            if (fds.back().revents) return;
            for (std::size_t i = 0; i + 1 < fds.size(); ++i) {
                if (!(fds[i].revents & POLLIN)) continue;
                // One accept per readiness event; nothing pending is fine.
                int fd = ::accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0) continue;
                // Another account's connection is closed unread.
                if (!peers.admit(fd)) {
                    ::close(fd);
                    continue;
                }
                auto connection = std::make_shared<OAuthConnection>(fd);
                // A thread for each connection keeps a slow client from holding up the accept
                // loop. The weak pointer becomes a strong one only while receive() runs, which
                // keeps the state alive for that time.
                std::thread([weak = self, connection] {
                    if (auto state = weak.lock()) state->receive(connection);
                }).detach();
            }
        }
    }

    void refuse(const std::shared_ptr<OAuthConnection>& connection) {
        writeAll(connection->fd, answerPage(false, kInvalid));
        // Read what the client is still sending before closing, so that the
        // close does not reset the connection and lose the page.
        ::shutdown(connection->fd, SHUT_WR);
        char sink[kChunk];
        // Bounded at 4 * 65536 = 262144 bytes, and each recv by the read time-out, so a client
        // that keeps sending cannot hold the thread forever.
        for (std::size_t drained = 0; drained < 4 * kMaxHead;) {
            ssize_t n = ::recv(connection->fd, sink, sizeof sink, 0);
            if (n <= 0) break;
            drained += static_cast<std::size_t>(n);
        }
    }

    // Reads one request; the one valid redirect goes to the callback.
    void receive(const std::shared_ptr<OAuthConnection>& connection) {
        int fd = connection->fd;
        // Splits the milliseconds: 5000 gives 5 s and 0 us, 1500 gives 1 s and 500000 us. accept4
        // leaves the socket blocking, so these limits are what ends a silent recv.
        timeval tv{};
        tv.tv_sec = static_cast<time_t>(readTimeout.count() / 1000);
        tv.tv_usec = static_cast<suseconds_t>((readTimeout.count() % 1000) * 1000);
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);

        std::string buffer;
        while (buffer.find("\r\n\r\n") == std::string::npos) {
            if (buffer.size() > kMaxHead) return refuse(connection);
            char chunk[kChunk];
            ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return refuse(connection);
            buffer.append(chunk, static_cast<std::size_t>(n));
        }
        auto lines = splitLines(buffer);
        const std::string& requestLine = lines.front();
        if (requestLine.size() > kMaxRequestLine) return refuse(connection);
        auto parts = splitSpaces(requestLine);
        if (parts.size() != 3 || parts[0] != "GET") return refuse(connection);

        std::vector<std::string> hosts;
        for (std::size_t i = 1; i < lines.size(); ++i)
            if (startsWithHostColon(lines[i]))
                hosts.push_back(text::trimSpacesAndTabs(lines[i].substr(5)));
        if (hosts.size() != 1 || hosts.front() != expectedHost) return refuse(connection);

        // Origin form only: "/path?query", never "http://..." or "//host".
        std::string target = parts[1];
        if (target.empty() || target[0] != '/' || target.starts_with("//"))
            return refuse(connection);
        if (auto hash = target.find('#'); hash != std::string::npos) target.resize(hash);
        std::size_t question = target.find('?');
        // Both sides are compared decoded, since start() decodes the redirect's path too: "/a%2Db"
        // matches "/a-b".
        auto path = percentDecode(target.substr(0, question));
        if (!path || *path != expectedPath) return refuse(connection);
        auto items = queryItems(question == std::string::npos ? "" : target.substr(question + 1));
        if (!items) return refuse(connection);

        // A missing item reads as an empty string, so absent and empty are treated alike below.
        auto value = [&](const char* name) {
            auto it = items->find(name);
            return it == items->end() ? std::string() : it->second;
        };
        Callback accepted;
        {
            // Testing and setting `used` under one lock lets a single request through, even when
            // two valid ones arrive together.
            std::lock_guard guard(lock);
            if (used) return refuse(connection);
            if (!constantTimeEqual(value("state"), expectedState)) return refuse(connection);
            // A vendor's refusal arrives as "error" in place of "code", and the callback gets that
            // as well.
            if (value("code").empty() && value("error").empty()) return refuse(connection);
            used = true;
            // Copied and called after the lock is released, because a reply given at once runs
            // close(), which takes the same non-recursive mutex.
            accepted = callback;
            if (timer) {
                timer->cancel();
                timer.reset();
            }
        }
        // The reply holds the connection, so the browser waits until the callback answers. If the
        // reply is dropped uncalled, the socket closes without a page.
        accepted(*items, [weak = self, connection](bool ok, const std::string& message) {
            // The listening sockets close first, so that once the browser has
            // its page the port is free for the next sign-in.
            if (auto state = weak.lock()) state->close();
            writeAll(connection->fd, answerPage(ok, message));
            ::shutdown(connection->fd, SHUT_RDWR);
        });
    }
};

HealthOAuthListener::HealthOAuthListener(Queue& timerQueue, std::chrono::milliseconds readTimeout)
    : state_(std::make_shared<State>(timerQueue, readTimeout)) {
    // Weak, since a strong pointer to itself would keep the state from ever being destroyed.
    state_->self = state_;
}

// Closes explicitly, because a connection thread may hold the state a little longer and the port
// must not wait for it.
HealthOAuthListener::~HealthOAuthListener() { close(); }

void HealthOAuthListener::close() { state_->close(); }

std::string HealthOAuthListener::answerPage(bool ok, const std::string& message) {
    std::string page = ok ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.1 400 Bad Request\r\n";
    page += "Content-Type: text/plain; charset=utf-8\r\n";
    page += "Cache-Control: no-store\r\n";
    // Counts bytes, not characters, as HTTP requires: a UTF-8 "é" adds 2.
    page += "Content-Length: " + std::to_string(message.size()) + "\r\n";
    page += "Connection: close\r\n\r\n";
    page += message;
    return page;
}

void HealthOAuthListener::start(const std::string& redirect, const std::string& state,
                                std::chrono::milliseconds timeout, std::function<void()> onTimeout,
                                Callback callback) {
    using Code = HealthNativeError::Code;
    auto parts = splitUrl(redirect);
    if (!parts || !redirect.starts_with("http:") || parts->scheme != "http" ||
        !parts->hasAuthority || (parts->host != "localhost" && parts->host != "127.0.0.1") ||
        !parts->port || *parts->port == 0 || parts->query || parts->fragment || parts->user ||
        parts->password)
        throw HealthNativeError(Code::badAnswer);
    auto path = percentDecode(parts->path);
    if (!path) throw HealthNativeError(Code::badAnswer);
    unsigned short port = *parts->port;

    State& s = *state_;
    // Written before the accept thread exists, so the connection threads can read these three
    // without the lock.
    s.expectedHost = parts->host + ":" + std::to_string(port);
    s.expectedPath = *path;
    s.expectedState = state;
    if (s.wake[0] < 0 && ::pipe2(s.wake, O_CLOEXEC) != 0) throw HealthNativeError(Code::busy);

    std::vector<int> opened;
    // Does not return. `fd` is the socket not yet in `opened`, and `opened` is not yet in the
    // state, so close() does not close a descriptor twice.
    auto fail = [&](int fd) {
        if (fd >= 0) ::close(fd);
        for (int o : opened) ::close(o);
        close();
        throw HealthNativeError(Code::busy);
    };
    // A browser may resolve "localhost" to either address, so both must open; one failure gives up
    // the whole start with busy.
    for (int family : {AF_INET, AF_INET6}) {
        int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) fail(-1);
        int one = 1;
        // Lets the port be bound again while connections of an earlier sign-in linger in
        // TIME_WAIT.
        if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) fail(fd);
        int bound;
        if (family == AF_INET) {
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(port);
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        } else {
            // ::1 only; 127.0.0.1 has its own socket.
            if (::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0) fail(fd);
            sockaddr_in6 address{};
            address.sin6_family = AF_INET6;
            address.sin6_port = htons(port);
            address.sin6_addr = in6addr_loopback;
            bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        }
        if (bound != 0 || ::listen(fd, 8) != 0) fail(fd);
        // A client may vanish between poll and accept. A blocking accept would then hang the
        // thread, and close() would wait on its join.
        int flags = ::fcntl(fd, F_GETFL);
        if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) fail(fd);
        opened.push_back(fd);
    }

    {
        // Held until callback, thread and timer are all in place, so a redirect arriving at once
        // waits in receive() instead of finding no callback.
        std::lock_guard guard(s.lock);
        s.listeners = opened;
        s.callback = std::move(callback);
        // A raw pointer is enough, because the state's destructor joins this thread through
        // close().
        s.acceptThread = std::thread([raw = state_.get(), opened] { raw->acceptLoop(opened); });
        s.timer = s.timerQueue.asyncAfter(
            timeout, [weak = std::weak_ptr<State>(state_), onTimeout = std::move(onTimeout)] {
                // Closing comes first, so the port is already free when onTimeout runs.
                if (auto live = weak.lock()) live->close();
                if (onTimeout) onTimeout();
            });
    }
}

}  // namespace tovren
