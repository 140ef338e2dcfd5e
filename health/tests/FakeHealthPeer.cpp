/*
 * Serves scripted HTTP answers over loopback sockets and offers raw socket helpers for tests. The
 * constructor binds a listener and starts an accept thread; that thread gives each connection a
 * worker, which reads one request, records it, looks up its route, answers and closes. One mutex
 * guards the routes, the recorded requests, the worker list and the stop flag. The destructor
 * raises the flag, wakes the accept thread through a pipe and joins it before the workers, so that
 * no worker can be added while it waits for them.
 */
#include "health/tests/FakeHealthPeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace tovren::healthtest {
namespace {

// send() may take only part of the bytes, so the loop goes on from what was taken. MSG_NOSIGNAL
// makes a closed connection an error return instead of a SIGPIPE that would end the test process;
// the rest is then dropped.
void writeAll(int fd, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<std::size_t>(n);
    }
}

std::string lower(std::string text) {
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

}  // namespace

struct FakeHealthPeer::State {
    int listenFd = -1;
    // The accept thread polls the read end, wake[0], beside the listener; the destructor writes
    // one byte to wake[1] to end that otherwise endless poll.
    int wake[2] = {-1, -1};
    unsigned short port = 0;
    std::thread acceptThread;
    mutable std::mutex mutex;
    // Cuts short the wait of workers that hold back a delayed reply.
    std::condition_variable stopped;
    bool stopping = false;
    std::vector<std::thread> workers;
    std::vector<PeerRequest> requests;
    std::map<std::string, std::function<PeerReply(const PeerRequest&)>> routes;

    void serve(int fd) {
        std::string buffer;
        char chunk[4096];
        std::size_t headEnd;
        // The head may come in several pieces, and the last piece may already carry the start of
        // the body, which stays in the buffer.
        while ((headEnd = buffer.find("\r\n\r\n")) == std::string::npos) {
            ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) return ::close(fd), void();
            buffer.append(chunk, static_cast<std::size_t>(n));
        }
        PeerRequest request;
        std::string head = buffer.substr(0, headEnd);
        std::size_t lineEnd = head.find("\r\n");
        std::string requestLine = head.substr(0, lineEnd);
        auto firstSpace = requestLine.find(' ');
        // For "GET /a?b=1 HTTP/1.1" the spaces are at 3 and 10, so the target is the 6 characters
        // from 4, "/a?b=1", and the path "/a". Without a '?' the path is the whole target.
        auto secondSpace = requestLine.find(' ', firstSpace + 1);
        request.method = requestLine.substr(0, firstSpace);
        request.target = requestLine.substr(firstSpace + 1, secondSpace - firstSpace - 1);
        request.path = request.target.substr(0, request.target.find('?'));
        std::size_t at = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
        while (at < head.size()) {
            std::size_t end = head.find("\r\n", at);
            if (end == std::string::npos) end = head.size();
            std::string line = head.substr(at, end - at);
            auto colon = line.find(':');
            if (colon != std::string::npos) {
                std::string value = line.substr(colon + 1);
                // A value of blanks alone becomes empty, as npos erases everything. A repeated
                // header keeps its last value.
                value.erase(0, value.find_first_not_of(" \t"));
                request.headers[lower(line.substr(0, colon))] = value;
            }
            at = end + 2;
        }
        std::size_t length = 0;
        if (auto it = request.headers.find("content-length"); it != request.headers.end())
            length = std::stoul(it->second);
        // Skips the 4 bytes of the blank line; only what Content-Length still lacks is read from
        // the socket.
        request.body = buffer.substr(headEnd + 4);
        while (request.body.size() < length) {
            ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) break;
            request.body.append(chunk, static_cast<std::size_t>(n));
        }
        std::function<PeerReply(const PeerRequest&)> script;
        {
            // The request is recorded before it is answered, so a client that has its answer finds
            // it in received(). The script is copied out and called after the lock is released, so
            // it may itself call route() or received() without deadlock.
            std::lock_guard guard(mutex);
            requests.push_back(request);
            auto route = routes.find(request.method + " " + request.path);
            if (route != routes.end()) script = route->second;
        }
        PeerReply reply = script ? script(request) : PeerReply{404, "{}"};
        if (reply.delay.count() > 0) {
            std::unique_lock lock(mutex);
            // True only when the peer is stopping: the connection then closes unanswered. When the
            // delay runs out instead, the reply is sent.
            if (stopped.wait_for(lock, reply.delay, [&] { return stopping; }))
                return ::close(fd), void();
        }
        std::string answer = "HTTP/1.1 " + std::to_string(reply.status) + " Answer\r\n";
        for (const auto& [name, value] : reply.headers) answer += name + ": " + value + "\r\n";
        answer += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
        answer += "Connection: close\r\n\r\n" + reply.body;
        writeAll(fd, answer);
        ::close(fd);
    }
};

FakeHealthPeer::FakeHealthPeer() : state_(std::make_shared<State>()) {
    State& s = *state_;
    s.listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // The port stays zero from the initialiser, so the system picks a free one; getsockname()
    // reads it back below.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(s.listenFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(s.listenFd, 64) != 0 || ::pipe(s.wake) != 0)
        throw std::runtime_error("fake peer: cannot listen");
    socklen_t size = sizeof address;
    ::getsockname(s.listenFd, reinterpret_cast<sockaddr*>(&address), &size);
    s.port = ntohs(address.sin_port);
    // Borrows the state as a raw pointer, which holds because the destructor joins this thread and
    // the workers before state_ is released.
    s.acceptThread = std::thread([state = state_.get()] {
        pollfd fds[2] = {{state->listenFd, POLLIN, 0}, {state->wake[0], POLLIN, 0}};
        for (;;) {
            if (::poll(fds, 2, -1) < 0) continue;
            // Tested before accept(), so a connection still pending at shutdown gets no worker.
            if (fds[1].revents) return;
            int fd = ::accept(state->listenFd, nullptr, nullptr);
            if (fd < 0) continue;
            std::lock_guard guard(state->mutex);
            state->workers.emplace_back([state, fd] { state->serve(fd); });
        }
    });
}

FakeHealthPeer::~FakeHealthPeer() {
    State& s = *state_;
    {
        // Changing the flag under the mutex keeps a worker from testing it, missing the
        // notification and then sleeping out its full delay.
        std::lock_guard guard(s.mutex);
        s.stopping = true;
    }
    s.stopped.notify_all();
    char byte = 1;
    [[maybe_unused]] ssize_t n = ::write(s.wake[1], &byte, 1);
    s.acceptThread.join();
    // The threads are joined without the mutex, because a worker that is still finishing may need
    // it to record its request.
    std::vector<std::thread> workers;
    {
        std::lock_guard guard(s.mutex);
        workers.swap(s.workers);
    }
    for (auto& worker : workers) worker.join();
    ::close(s.listenFd);
    ::close(s.wake[0]);
    ::close(s.wake[1]);
}

std::string FakeHealthPeer::base() const {
    return "http://127.0.0.1:" + std::to_string(state_->port);
}

void FakeHealthPeer::route(const std::string& key, PeerReply reply) {
    route(key, [reply](const PeerRequest&) { return reply; });
}

void FakeHealthPeer::route(const std::string& key,
                           std::function<PeerReply(const PeerRequest&)> script) {
    // A later script for the same key replaces the earlier one for requests looked up from then
    // on.
    std::lock_guard guard(state_->mutex);
    state_->routes[key] = std::move(script);
}

std::vector<PeerRequest> FakeHealthPeer::received() const {
    std::lock_guard guard(state_->mutex);
    return state_->requests;
}

// Filters a snapshot and takes no lock itself: received() locks the same non-recursive mutex.
// Paths carry no query, so "GET /a" also finds "/a?x=1".
std::vector<PeerRequest> FakeHealthPeer::received(const std::string& key) const {
    std::vector<PeerRequest> found;
    for (auto& r : received())
        if (r.method + " " + r.path == key) found.push_back(r);
    return found;
}

unsigned short freeLoopbackPort() {
    for (int attempt = 0; attempt < 50; ++attempt) {
        int v4 = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(v4, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t size = sizeof a;
        ::getsockname(v4, reinterpret_cast<sockaddr*>(&a), &size);
        unsigned short port = ntohs(a.sin_port);
        int v6 = ::socket(AF_INET6, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(v6, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        sockaddr_in6 b{};
        b.sin6_family = AF_INET6;
        b.sin6_addr = in6addr_loopback;
        b.sin6_port = htons(port);
        bool free6 = ::bind(v6, reinterpret_cast<sockaddr*>(&b), sizeof b) == 0;
        ::close(v4);
        ::close(v6);
        // Ports 55180 to 55182 are passed over even when free: 55181 leads to another attempt,
        // 55183 is returned.
        if (free6 && (port < 55180 || port > 55182)) return port;
    }
    throw std::runtime_error("no free loopback port");
}

std::string rawExchange(int family, unsigned short port, const std::string& bytes) {
    int fd = ::socket(family, SOCK_STREAM, 0);
    int connected;
    if (family == AF_INET) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        connected = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_loopback;
        a.sin6_port = htons(port);
        connected = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    if (connected != 0) {
        ::close(fd);
        // Stands for a failed connect of whatever cause, and differs from the empty string, which
        // means connected but nothing received.
        return "<refused>";
    }
    // After 10 seconds without data recv() fails and the loop ends with what has arrived, so a
    // silent server cannot hang a test.
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    writeAll(fd, bytes);
    std::string answer;
    char chunk[4096];
    for (;;) {
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        answer.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return answer;
}

// Content-Length counts bytes, not characters: a UTF-8 "é" in the message counts as 2.
std::string listenerAnswer(bool ok, const std::string& message) {
    return std::string(ok ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.1 400 Bad Request\r\n") +
           "Content-Type: text/plain; charset=utf-8\r\n"
           "Cache-Control: no-store\r\n"
           "Content-Length: " +
           std::to_string(message.size()) +
           "\r\n"
           "Connection: close\r\n"
           "\r\n" +
           message;
}

}  // namespace tovren::healthtest
