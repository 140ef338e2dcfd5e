/*
 * Runs a small HTTP server on its own thread, so that client code can be tested over real sockets.
 * An accept loop starts one coroutine per connection; it reads a request head, records the target,
 * picks the route with the longest matching prefix, and then writes its bytes or parks the socket.
 * Test threads add routes and read the recorded targets while the server runs, so both are shared
 * under one mutex. A route has to be in place before the request that needs it, since an unmatched
 * target gets a 404.
 */
#pragma once
// A fake Open-Meteo on 127.0.0.1 for the weather tests: the forecast and
// geocoding APIs and the attribution marks, with answers chosen per path
// (valid answers, marks of 50,000 and 50,001 bytes, a JPEG mark, 304, 429,
// 5xx, and a path that never answers). Records every request target.
#include <asio.hpp>

#include <chrono>
#include <condition_variable>

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tovren::test {

class FakeWeatherServer {
public:
    // Raw answer bytes for a request target, or nullopt to hold the
    // connection open without answering.
    using Route = std::function<std::optional<std::string>(const std::string& target)>;

    static std::string reply(int status, const std::string& body = "",
                             const std::string& contentType = "application/json") {
        return "HTTP/1.1 " + std::to_string(status) +
               " Status\r\nConnection: close\r\nContent-Type: " + contentType +
               "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }
    // A PNG signature followed by filler up to `size` bytes.
    static std::string png(std::size_t size) {
        std::string body("\x89PNG\r\n\x1a\n", 8);
        // The size includes the signature: png(1000) is 8 signature bytes and 992 of filler.
        body.resize(size, 'x');
        return body;
    }

    FakeWeatherServer()
        : acceptor_(context_, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
        // Port 0 let the system pick a free port, so several servers can run at once; url() needs
        // the real number.
        port_ = acceptor_.local_endpoint().port();
        route("/marks/light.png",
              [](const std::string&) { return reply(200, png(1000), "image/png"); });
        route("/marks/dark.png",
              [](const std::string&) { return reply(200, png(2000), "image/png"); });
        route("/marks/50000.png",
              [](const std::string&) { return reply(200, png(50000), "image/png"); });
        route("/marks/50001.png",
              [](const std::string&) { return reply(200, png(50001), "image/png"); });
        route("/marks/photo.jpg", [](const std::string&) {
            return reply(200, std::string("\xff\xd8\xff\xe0", 4) + std::string(100, 'j'),
                         "image/jpeg");
        });
        route("/marks/unchanged.png", [](const std::string&) { return reply(304); });
        route("/slow", [](const std::string&) { return std::nullopt; });
        // The accept loop is queued before the thread starts, because run() returns at once when
        // the context has no work.
        asio::co_spawn(context_, acceptLoop(), asio::detached);
        thread_ = std::thread([this] { context_.run(); });
    }

    ~FakeWeatherServer() {
        // stop() ends run() even while connections are held; the join must come before the members
        // that thread uses are destroyed.
        context_.stop();
        thread_.join();
    }

    // Answers every target that begins with `prefix` (the longest match wins).
    void route(const std::string& prefix, Route answer) {
        std::lock_guard lock(mutex_);
        routes_[prefix] = std::move(answer);
    }

    std::string url(const std::string& path = "") const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }

    std::vector<std::string> targets() const {
        std::lock_guard lock(mutex_);
        return targets_;
    }
    // Waits (at most 10 s) until `n` requests for `prefix` arrived.
    bool waitForCount(const std::string& prefix, std::size_t n) {
        std::unique_lock lock(mutex_);
        // Requests that came before the call count too, as the predicate is checked before the
        // first wait.
        return arrived_.wait_for(lock, std::chrono::seconds(10), [&] {
            std::size_t seen = 0;
            for (const auto& target : targets_) seen += target.rfind(prefix, 0) == 0;
            return seen >= n;
        });
    }
    std::size_t count(const std::string& prefix) const {
        std::size_t n = 0;
        for (const auto& target : targets()) n += target.rfind(prefix, 0) == 0;
        return n;
    }

private:
    asio::awaitable<void> acceptLoop() {
        for (;;) {
            auto socket = co_await acceptor_.async_accept(asio::use_awaitable);
            asio::co_spawn(context_, session(std::move(socket)), asio::detached);
        }
    }

    asio::awaitable<void> session(asio::ip::tcp::socket socket) {
        std::string buffer;
        co_await asio::async_read_until(socket, asio::dynamic_buffer(buffer), "\r\n\r\n",
                                        asio::use_awaitable);
        const auto lineEnd = buffer.find("\r\n");
        const std::string line = buffer.substr(0, lineEnd);
        const auto first = line.find(' ');
        const auto last = line.rfind(' ');
        // For "GET /slow HTTP/1.1" the spaces are at 3 and 9, so this takes 5 characters from
        // index 4: "/slow".
        const std::string target = line.substr(first + 1, last - first - 1);
        Route answer;
        {
            std::lock_guard lock(mutex_);
            // Recorded before the route runs, so a request that is being held is already in the
            // list.
            targets_.push_back(target);
            arrived_.notify_all();
            std::size_t best = 0;
            for (const auto& [prefix, route] : routes_) {
                if (target.rfind(prefix, 0) == 0 && prefix.size() >= best) {
                    best = prefix.size();
                    // Copied so that the route can run after the lock is released.
                    answer = route;
                }
            }
        }
        const auto bytes = answer ? answer(target) : std::optional<std::string>(reply(404));
        if (!bytes) {
            // Moving the socket out keeps the connection open once the coroutine ends. An empty
            // string differs: nothing is written and the client sees the connection close.
            held_.push_back(std::move(socket));
            co_return;
        }
        co_await asio::async_write(socket, asio::buffer(*bytes), asio::use_awaitable);
        std::error_code ignored;
        // Half-closes, then reads until the client closes too, since closing with unread input can
        // reset the connection and lose the answer.
        socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
        char sink[256];
        while (!ignored) {
            co_await socket.async_read_some(asio::buffer(sink),
                                            asio::redirect_error(asio::use_awaitable, ignored));
        }
    }

    asio::io_context context_;
    asio::ip::tcp::acceptor acceptor_;
    unsigned short port_ = 0;
    // While the server runs only its own thread touches this, so it needs no lock.
    std::vector<asio::ip::tcp::socket> held_;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::map<std::string, Route> routes_;
    std::vector<std::string> targets_;
    std::condition_variable arrived_;
};

}  // namespace tovren::test
