/*
 * Runs a small HTTP/1.1 server on loopback sockets whose replies are scripted by a replaceable
 * handler. One acceptor thread polls the listening socket and starts a thread per connection; that
 * thread reads one request head, records it, runs the handler and plays the reply back with its
 * delay, trickle or stall. The handler, the request log and the thread list are shared under one
 * mutex. A wake pipe, written once at destruction, ends the acceptor's wait and the timed waits of
 * connections.
 */
#include "packs/testkit/FakeMirror.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <stdexcept>

namespace tovren::testkit {

namespace {

// The cast to unsigned char is needed because tolower is undefined for negative values, which a
// plain char above 127 can be.
std::string lower(std::string text) {
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Strips blanks and line ends from both sides only, so " a b " becomes "a b"; text that is all
// blanks gives an empty string.
std::string trim(const std::string& text) {
    auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return "";
    auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

// A send may take only part of the data, so the loop moves on by what was taken. MSG_NOSIGNAL
// turns a vanished client into a false result instead of a SIGPIPE that would end the process.
bool sendAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        auto sent = ::send(fd, data, size, MSG_NOSIGNAL);
        if (sent <= 0) return false;
        data += sent;
        size -= static_cast<std::size_t>(sent);
    }
    return true;
}

const char* reason(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 206:
            return "Partial Content";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 307:
            return "Temporary Redirect";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 410:
            return "Gone";
        case 416:
            return "Range Not Satisfiable";
        case 429:
            return "Too Many Requests";
        case 503:
            return "Service Unavailable";
        default:
            // Any other code still gets a well-formed status line: 418 goes out as "HTTP/1.1 418
            // Status".
            return "Status";
    }
}

}  // namespace

// The lookup is exact, so the caller passes the name in lower case. The pointer is into this
// request's map and lives no longer than the request.
const std::string* MirrorRequest::header(const std::string& lowerName) const {
    auto found = headers.find(lowerName);
    return found == headers.end() ? nullptr : &found->second;
}

MirrorReply MirrorReply::object(const MirrorRequest& request, const std::string& content,
                                bool honourRanges) {
    MirrorReply reply;
    auto range = request.header("range");
    if (honourRanges && range && range->starts_with("bytes=")) {
        auto rangeText = range->substr(6);
        auto dash = rangeText.find('-');
        auto size = static_cast<std::int64_t>(content.size());
        std::int64_t first = std::stoll(rangeText.substr(0, dash));
        // With 150 bytes of content, "100-199" gives first 100 and last 199, cut to 149 below: 50
        // bytes, announced as "bytes 100-149/150". "100-" has nothing after the dash, so last is
        // 149 straight away.
        std::int64_t last = dash + 1 < rangeText.size() ? std::stoll(rangeText.substr(dash + 1)) : size - 1;
        // A start at or past the end has no byte to send. Empty content therefore answers 416 even
        // to a range from 0.
        if (first >= size) {
            reply.status = 416;
            reply.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
            return reply;
        }
        last = std::min(last, size - 1);
        reply.status = 206;
        reply.body = content.substr(static_cast<std::size_t>(first),
                                    static_cast<std::size_t>(last - first + 1));
        reply.headers.emplace_back("Content-Range", "bytes " + std::to_string(first) + "-" +
                                                        std::to_string(last) + "/" +
                                                        std::to_string(size));
        return reply;
    }
    reply.body = content;
    return reply;
}

MirrorReply MirrorReply::answer(int code,
                                std::vector<std::pair<std::string, std::string>> headers) {
    MirrorReply reply;
    reply.status = code;
    reply.headers = std::move(headers);
    return reply;
}

MirrorReply MirrorReply::redirect(const std::string& location, int code) {
    return answer(code, {{"Location", location}});
}

FakeMirror::FakeMirror() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port; getsockname reads the choice back below, so several
    // mirrors can run side by side.
    address.sin_port = 0;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) ||
        ::listen(listener_, 64) || ::pipe2(wake_, O_CLOEXEC)) {
        throw std::runtime_error("fake mirror: cannot listen");
    }
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // Set before the acceptor thread starts, so even the first connection finds a callable
    // handler.
    handler_ = [](const MirrorRequest&) { return MirrorReply::answer(404); };
    acceptor_ = std::thread([this] { acceptLoop(); });
}

FakeMirror::~FakeMirror() {
    // The order matters: raise the flag, wake the pollers, then join the acceptor. Once it has
    // ended, no connection thread can be added to the list.
    stopping_ = true;
    char byte = 0;
    [[maybe_unused]] auto ignored = ::write(wake_[1], &byte, 1);
    acceptor_.join();
    std::vector<std::thread> connections;
    {
        // The threads are moved out and joined without the lock, because serve() takes the same
        // mutex and a join under it could wait for ever.
        std::lock_guard lock(mutex_);
        connections.swap(connections_);
    }
    for (auto& thread : connections) thread.join();
    ::close(listener_);
    ::close(wake_[0]);
    ::close(wake_[1]);
}

std::string FakeMirror::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

// Takes effect for requests that fetch their handler afterwards; one already being answered keeps
// its own copy.
void FakeMirror::setHandler(Handler handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
}

void FakeMirror::serveObjects(std::map<std::string, std::string> objects, bool honourRanges) {
    setHandler([objects = std::move(objects), honourRanges](const MirrorRequest& request) {
        // The whole request target is the key, leading slash and any query included, so "/a?x=1"
        // does not find "/a".
        auto found = objects.find(request.target);
        if (found == objects.end()) return MirrorReply::answer(404);
        return MirrorReply::object(request, found->second, honourRanges);
    });
}

// Returns a snapshot in the order the heads were recorded. A request is logged before its handler
// runs, so it may appear here while its reply is still pending.
std::vector<MirrorRequest> FakeMirror::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void FakeMirror::acceptLoop() {
    while (!stopping_) {
        pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) <= 0) continue;
        // Checked before accepting, so a stop wins over a waiting client. The wake byte is never
        // read, which keeps the pipe readable for every other poller too.
        if (fds[1].revents) break;
        int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // Finished threads stay in the list until the destructor joins them.
        std::lock_guard lock(mutex_);
        connections_.emplace_back([this, fd] { serve(fd); });
    }
}

void FakeMirror::serve(int fd) {
    // Waits until the client has gone or the server stops; true when stopping.
    auto holdOpen = [this, fd](int ms) {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!stopping_) {
            // A negative time means no deadline. Zero returns false at once, without polling.
            if (ms >= 0 && std::chrono::steady_clock::now() >= until) return false;
            pollfd fds[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
            // Polling in slices of 20 ms lets the deadline and the stop flag be noticed on a quiet
            // socket. A wait of 5 ms can thus last about 20.
            if (::poll(fds, 2, 20) > 0) {
                if (fds[1].revents) return true;
                char scratch[512];
                // Extra input is read and dropped, or the socket would stay readable and the loop
                // would spin. End of stream or an error also returns true, so true means "give up"
                // in either case.
                if (::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT) <= 0) return true;
            }
        }
        return true;
    };
    std::string head;
    char buffer[4096];
    // The head can arrive in pieces, so bytes gather until the blank line. A request body is not
    // interpreted.
    while (head.find("\r\n\r\n") == std::string::npos) {
        auto got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) {
            ::close(fd);
            return;
        }
        head.append(buffer, static_cast<std::size_t>(got));
    }
    MirrorRequest request;
    auto lineEnd = head.find("\r\n");
    auto requestLine = head.substr(0, lineEnd);
    // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the 2 characters from 4.
    auto firstSpace = requestLine.find(' ');
    auto secondSpace = requestLine.find(' ', firstSpace + 1);
    request.method = requestLine.substr(0, firstSpace);
    request.target = requestLine.substr(firstSpace + 1, secondSpace - firstSpace - 1);
    std::size_t at = lineEnd + 2;
    while (true) {
        auto next = head.find("\r\n", at);
        // A line end right at the start of a line is the blank line that closes the headers.
        if (next == std::string::npos || next == at) break;
        auto line = head.substr(at, next - at);
        auto colon = line.find(':');
        if (colon != std::string::npos) {
            // Lower-casing makes "Range" and "range" one key; a repeated header keeps its last
            // value.
            request.headers[lower(trim(line.substr(0, colon)))] = trim(line.substr(colon + 1));
        }
        at = next + 2;
    }
    Handler handler;
    {
        // The handler is copied out and called without the lock, so it may be slow or call
        // setHandler() and requests() itself. Requests on different connections can run it at the
        // same time, so state it shares needs its own guard.
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
        handler = handler_;
    }
    MirrorReply reply = handler(request);
    if (reply.delayMs > 0 && holdOpen(reply.delayMs)) {
        ::close(fd);
        return;
    }
    std::string out =
        "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) + "\r\n";
    for (auto& [name, value] : reply.headers) out += name + ": " + value + "\r\n";
    // A declared length above the body's size makes the client see the body end early.
    auto length = reply.declaredLength.value_or(static_cast<std::int64_t>(reply.body.size()));
    if (!reply.omitLength) out += "Content-Length: " + std::to_string(length) + "\r\n";
    out += "Connection: close\r\n\r\n";
    bool ok = sendAll(fd, out.data(), out.size());
    // A HEAD request gets the same headers, length included, but no body.
    if (ok && request.method != "HEAD") {
        std::size_t count = reply.body.size();
        if (reply.stallAfter)
            count = std::min<std::size_t>(count, static_cast<std::size_t>(*reply.stallAfter));
        // Without trickling the body goes in one step. With 1000 bytes, a stall after 300 and bits
        // of 128, the sends are 128, 128 and 44, followed by the silence.
        const std::size_t bit = reply.trickleBytes > 0 ? reply.trickleBytes : count;
        for (std::size_t at = 0; ok && at < count; at += bit) {
            if (at > 0 && holdOpen(reply.trickleMs)) ok = false;  // the client left
            if (ok) ok = sendAll(fd, reply.body.data() + at, std::min(bit, count - at));
        }
        if (ok && reply.stallAfter) holdOpen(-1);
    }
    ::shutdown(fd, SHUT_WR);
    // After the half-close the client gets up to 200 ms to finish and close first; closing with
    // unread input could reset the connection and lose bytes still on their way.
    holdOpen(200);
    ::close(fd);
}

}  // namespace tovren::testkit
