/*
 * A small HTTP server on a loopback port for tests, with a raw client beside it. The constructor
 * binds the port and starts one thread, where serve takes connections one at a time, reads a
 * request, records it, asks the handler for an answer and closes the connection. A mutex guards
 * the recorded requests and the handler, which test threads read or replace while the server runs.
 */
#include "calendar/google/tests/FakeGoogle.h"
#include "testkit/LoopbackConnect.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

namespace tovren::google::testing {
namespace {

// The cast matters because std::tolower is undefined for negative char values.
std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Gives false when the peer closes or fails before the request is complete; serve then closes the
// connection without recording or answering it.
bool readRequest(int fd, FakeRequest& out) {
    std::string buffer;
    char chunk[4096];
    std::size_t headEnd;
    // The head may arrive in several chunks, so the whole buffer is searched again after each one.
    while ((headEnd = buffer.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return false;
        buffer.append(chunk, static_cast<std::size_t>(n));
    }
    const std::string head = buffer.substr(0, headEnd);
    std::size_t lineEnd = head.find("\r\n");
    const std::string requestLine = head.substr(0, lineEnd);
    const auto firstSpace = requestLine.find(' ');
    const auto secondSpace = requestLine.find(' ', firstSpace + 1);
    out.method = requestLine.substr(0, firstSpace);
    out.target = requestLine.substr(firstSpace + 1, secondSpace - firstSpace - 1);
    // A head without a line break is just the request line, so the header loop is skipped.
    std::size_t at = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
    while (at < head.size()) {
        std::size_t end = head.find("\r\n", at);
        if (end == std::string::npos) end = head.size();
        const std::string line = head.substr(at, end - at);
        const auto colon = line.find(':');
        if (colon != std::string::npos) {
            std::string value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.erase(0, 1);
            // Names are stored in lower case, so the content-length lookup below works for any
            // spelling. A repeated header keeps its last value.
            out.headers[lower(line.substr(0, colon))] = value;
        }
        at = end + 2;
    }
    std::size_t length = 0;
    if (auto found = out.headers.find("content-length"); found != out.headers.end())
        length = std::strtoul(found->second.c_str(), nullptr, 10);
    // The last chunk may already hold part of the body. With a Content-Length of 10 and 4 bytes
    // here, the loop below waits for the other 6; without the header it waits for none.
    out.body = buffer.substr(headEnd + 4);
    while (out.body.size() < length) {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return false;
        out.body.append(chunk, static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

FakeGoogle::FakeGoogle(Handler handler) : handler_(std::move(handler)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, so the system picks a free one; getsockname reads it back below.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 16) != 0)
        std::abort();
    socklen_t size = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    // Started last, when the listener is ready for serve to poll.
    thread_ = std::thread([this] { serve(); });
}

FakeGoogle::~FakeGoogle() {
    // The flag goes first so that the loop ends after its current turn. The listener is closed
    // only after the join, since the thread could otherwise poll a closed or reused descriptor.
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
}

std::vector<FakeRequest> FakeGoogle::requests() {
    std::lock_guard lock(mutex_);
    return requests_;
}

void FakeGoogle::setHandler(Handler handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
}

void FakeGoogle::serve() {
    while (!stopping_) {
        pollfd waiting{listener_, POLLIN, 0};
        // Waking every 50 ms lets the loop notice stopping_ even when nobody connects.
        if (::poll(&waiting, 1, 50) <= 0) continue;
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        FakeRequest request;
        if (readRequest(fd, request)) {
            Handler handler;
            {
                // The request is recorded before it is answered, so a client that has its answer
                // will find it in requests(). The handler is copied and called outside the lock,
                // so it may block or call requests() without a deadlock.
                std::lock_guard lock(mutex_);
                requests_.push_back(request);
                handler = handler_;
            }
            const FakeAnswer answer = handler(request);
            // Content-Length and "Connection: close" mark the end of the answer, as one connection
            // serves one request.
            std::string text = "HTTP/1.1 " + std::to_string(answer.status) +
                               " X\r\nContent-Length: " + std::to_string(answer.body.size()) +
                               "\r\nConnection: close\r\n";
            for (const auto& [name, value] : answer.headers) text += name + ": " + value + "\r\n";
            text += "\r\n" + answer.body;
            ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
        }
        ::close(fd);
    }
}

// Sends the bytes as they are and collects the reply until the peer closes or is silent for ten
// seconds. A failed connection gives an empty text; a broken-off reply gives what had arrived.
std::string rawExchange(unsigned short port, const std::string& request) {
    const int fd = testkit::connectLoopback(port);
    if (fd < 0) return "";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string out;
    char chunk[4096];
    while (true) {
        pollfd waiting{fd, POLLIN, 0};
        if (::poll(&waiting, 1, 10000) <= 0) break;  // a peer that never answers
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        out.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

}  // namespace tovren::google::testing
