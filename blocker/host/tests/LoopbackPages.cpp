#include "LoopbackPages.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace tovren::hosttest {

namespace {

// The title names the page's path from the start: a title a script
// changes after the load reaches the window and the accessibility bus at
// different times (Chromium's window kept the first for over a minute on a
// loaded machine).
constexpr const char* pageHead = R"(<!doctype html>
<html><head><title>Loopback page )";
// The page it is sent to polls too and stays: loading itself again on every
// answer kept the browser reloading it three times a second until the test
// ended, and on a loaded machine kept GNOME Shell too busy to answer the
// blocker in time for the cover to go.
constexpr const char* pageBody = R"(</title></head>
<body style="background:#3366cc"><h1>A page on loopback</h1>
<script>
setInterval(async () => {
  const r = await fetch('/go', {cache: 'no-store'});
  const to = await r.text();
  if (to && to !== location.href) location.href = to;
}, 150);
</script></body></html>)";

void answer(int client, const std::string& body, const char* type) {
    const std::string response =
        "HTTP/1.1 200 OK\r\nContent-Type: " + std::string(type) +
        "\r\nCache-Control: no-store\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\nConnection: close\r\n\r\n" + body;
    std::size_t sent = 0;
    while (sent < response.size()) {
        const ssize_t n =
            send(client, response.data() + sent, response.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
}

}  // namespace

LoopbackPages::LoopbackPages() {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;  // the kernel's choice, far from the app's own ports
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) ||
        listen(listener_, 16)) {
        throw std::runtime_error("no loopback listener");
    }
    socklen_t length = sizeof address;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
}

LoopbackPages::~LoopbackPages() {
    stopping_ = true;
    thread_.join();
    close(listener_);
}

void LoopbackPages::leave(const std::string& leaveTo) {
    leaveTo_ = leaveTo;
    leaving_ = true;
}

void LoopbackPages::serve() {
    while (!stopping_) {
        pollfd p{listener_, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        std::string request;
        char buffer[2048];
        while (request.find("\r\n\r\n") == std::string::npos) {
            pollfd c{client, POLLIN, 0};
            if (poll(&c, 1, 1000) <= 0) break;
            const ssize_t n = recv(client, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            request.append(buffer, static_cast<std::size_t>(n));
        }
        if (request.starts_with("GET /go ")) {
            answer(client, leaving_ ? leaveTo_ : std::string(), "text/plain");
        } else {
            // "GET <path> HTTP/1.1": the path, with what HTML would read as
            // markup left out.
            const std::size_t from = request.find(' ') + 1;
            const std::size_t to = request.find(' ', from);
            std::string path = from > 0 && to != std::string::npos
                                   ? request.substr(from, to - from)
                                   : std::string("/");
            std::erase_if(path, [](char c) { return c == '<' || c == '>' || c == '&'; });
            answer(client, pageHead + path + pageBody, "text/html");
        }
        close(client);
    }
}

}  // namespace tovren::hosttest
