#include "calendar/google/GoogleLoopbackListener.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

#include "calendar/google/GoogleError.h"
#include "guards/PageDoor.h"
#include "support/Ascii.h"
#include "support/IoContextThread.h"
#include "support/PeerOwnerCheck.h"
#include "support/Url.h"

namespace tovren::google {
namespace {

constexpr std::size_t readChunk = 4096;
constexpr std::size_t maxHead = 8192;
constexpr const char* threadLabel = "tovren.google.redirect";

}  // namespace

// One browser connection to a listener. Not file-local: the listener's
// State, a type named outside this file, holds it.
struct RedirectConnection {
    explicit RedirectConnection(asio::io_context& context) : socket(context), idle(context) {}
    asio::ip::tcp::socket socket;
    asio::steady_timer idle;
    std::string buffer;
    std::array<char, readChunk> chunk{};
    bool claimed = false;   // waiting for the sign-in's outcome
    bool answered = false;  // an answer is being written

    void cancel() {
        idle.cancel();
        asio::error_code ignored;
        socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
    }
};

namespace {

std::string page(std::string_view message) {
    return std::string(
               "<!doctype html><meta charset=\"utf-8\"><title>Tovren</title>"
               "<p style=\"font:16px -apple-system,sans-serif;margin:48px\">") +
           std::string(message) + "</p>";
}

// Writes one complete answer and closes the connection. Runs on the queue.
void reply(const std::shared_ptr<RedirectConnection>& connection, int status,
           std::string_view message) {
    if (connection->answered || !connection->socket.is_open()) return;
    connection->answered = true;
    connection->idle.cancel();
    const std::string body = page(message);
    auto text = std::make_shared<std::string>(
        "HTTP/1.1 " + std::to_string(status) + " " + (status == 200 ? "OK" : "Bad Request") +
        "\r\nContent-Type: text/html; charset=utf-8\r\n"
        "Cache-Control: no-store\r\nReferrer-Policy: no-referrer\r\n"
        "Content-Length: " +
        std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    asio::async_write(
        connection->socket, asio::buffer(*text),
        [connection, text](const asio::error_code&, std::size_t) { connection->cancel(); });
}

struct Target {
    std::string path;
    std::optional<std::string> query;
};

// An origin-form request target: a path beginning "/", an optional query,
// an optional fragment. Absolute and authority forms are refused.
std::optional<Target> originForm(std::string_view target) {
    if (target.empty() || target[0] != '/' || target.starts_with("//")) return std::nullopt;
    for (unsigned char c : target)
        if (c <= 0x20 || c >= 0x7f) return std::nullopt;
    if (const auto hash = target.find('#'); hash != std::string_view::npos)
        target = target.substr(0, hash);
    Target out;
    const auto mark = target.find('?');
    out.path = std::string(target.substr(0, mark));
    if (mark != std::string_view::npos) out.query = std::string(target.substr(mark + 1));
    return out;
}

// name -> value, percent-decoded, "+" kept; none when a name repeats or an
// escape is malformed.
std::optional<std::map<std::string, std::string>> queryItems(
    const std::optional<std::string>& query) {
    std::map<std::string, std::string> items;
    if (!query) return items;
    std::string_view rest = *query;
    while (true) {
        const auto amp = rest.find('&');
        const std::string_view item = rest.substr(0, amp);
        if (!item.empty()) {
            const auto eq = item.find('=');
            auto name = percentDecode(item.substr(0, eq));
            auto value = eq == std::string_view::npos ? std::optional<std::string>("")
                                                      : percentDecode(item.substr(eq + 1));
            if (!name || !value) return std::nullopt;
            if (!items.emplace(std::move(*name), std::move(*value)).second) return std::nullopt;
        }
        if (amp == std::string_view::npos) break;
        rest = rest.substr(amp + 1);
    }
    return items;
}

}  // namespace

// Everything below runs on the listener's own thread unless it says
// otherwise. Handlers hold the State weakly: the listener owns it.
struct GoogleLoopbackListener::State : std::enable_shared_from_this<State> {
    explicit State(Options options) : options(options) {}

    Options options;
    // First, so that it outlives every socket and timer made on it.
    asio::io_context context;
    // Dropped by the listener's destructor; the thread then ends once the
    // work in flight (an answer being written) is done.
    asio::executor_work_guard<asio::io_context::executor_type> keepRunning{context.get_executor()};
    std::mutex mutex;  // guards acceptor presence, port, used, timer, connections
    std::shared_ptr<asio::ip::tcp::acceptor> acceptor;
    unsigned short port = 0;
    bool used = false;
    std::shared_ptr<asio::steady_timer> timer;
    std::vector<std::weak_ptr<RedirectConnection>> connections;
    // The connection waiting for the sign-in's outcome; the listener, not
    // the completion it handed out, keeps it, so it never outlives `context`.
    std::shared_ptr<RedirectConnection> waiting;
    PeerOwnerCheck peers{"Google sign-in listener"};

    // A handler that throws must not end the thread with work still queued:
    // it is noted and the thread carries on.
    void run() { serveIoContext(context, threadLabel, "Google sign-in listener"); }

    // Runs `work` on the thread and waits for it.
    void sync(const std::function<void()>& work) {
        if (context.get_executor().running_in_this_thread()) return work();
        runAndWait(context, work);
    }

    // Answers the waiting browser tab once. Any thread.
    void answerWaiting(bool signedIn) {
        asio::post(context, [weak = weak_from_this(), signedIn] {
            auto self = weak.lock();
            if (!self) return;
            if (auto connection = std::exchange(self->waiting, nullptr))
                reply(connection, 200, signedIn ? successText : failureText);
            self->close();
        });
    }

    bool claim() {
        std::lock_guard lock(mutex);
        if (used) return false;
        used = true;
        if (timer) asio::post(context, [t = timer] { t->cancel(); });
        return true;
    }

    // Any thread.
    void close() {
        std::shared_ptr<asio::ip::tcp::acceptor> taken;
        std::shared_ptr<asio::steady_timer> oldTimer;
        std::vector<std::weak_ptr<RedirectConnection>> open;
        {
            std::lock_guard lock(mutex);
            used = true;
            taken = std::move(acceptor);
            oldTimer = std::move(timer);
            open = std::move(connections);
            connections.clear();
        }
        if (!taken && !oldTimer && open.empty()) return;
        asio::post(context, [taken, oldTimer, open] {
            asio::error_code ignored;
            if (taken) taken->close(ignored);
            if (oldTimer) oldTimer->cancel();
            for (const auto& weak : open)
                if (auto connection = weak.lock();
                    connection && !connection->claimed && !connection->answered)
                    connection->cancel();
        });
    }

    // Takes the next connection once one is pending. accept4 rather than
    // Asio's accept: the socket is close-on-exec from its first moment, so
    // the helper processes the web view starts during a sign-in never hold
    // it. A connection from another account is closed unread.
    void accept(const std::shared_ptr<asio::ip::tcp::acceptor>& on,
                const std::string& expectedState, const std::shared_ptr<Handler>& handler) {
        on->async_wait(asio::socket_base::wait_read, [weak = weak_from_this(), on, expectedState,
                                                      handler](const asio::error_code& error) {
            if (error == asio::error::operation_aborted || !on->is_open()) return;
            auto self = weak.lock();
            if (!self) return;
            const int fd =
                ::accept4(on->native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd >= 0 && !self->peers.admit(fd)) {
                ::close(fd);
            } else if (fd >= 0) {
                auto connection = std::make_shared<RedirectConnection>(self->context);
                asio::error_code assigned;
                connection->socket.assign(asio::ip::tcp::v4(), fd, assigned);
                if (assigned) {
                    ::close(fd);
                } else {
                    {
                        std::lock_guard lock(self->mutex);
                        std::erase_if(self->connections, [](const auto& w) { return w.expired(); });
                        self->connections.push_back(connection);
                    }
                    connection->idle.expires_after(self->options.idleTimeout);
                    connection->idle.async_wait([connection](const asio::error_code& e) {
                        if (!e && !connection->answered && !connection->claimed)
                            connection->cancel();
                    });
                    self->receive(connection, expectedState, handler);
                }
            }
            self->accept(on, expectedState, handler);
        });
    }

    void receive(const std::shared_ptr<RedirectConnection>& connection,
                 const std::string& expectedState, const std::shared_ptr<Handler>& handler) {
        connection->socket.async_read_some(
            asio::buffer(connection->chunk),
            [weak = weak_from_this(), connection, expectedState, handler](
                const asio::error_code& error, std::size_t count) {
                auto self = weak.lock();
                if (!self) return connection->cancel();
                connection->buffer.append(connection->chunk.data(), count);
                if (connection->buffer.size() > maxHead) return reply(connection, 400, invalidText);
                if (connection->buffer.find("\r\n\r\n") != std::string::npos)
                    return self->answer(connection, connection->buffer, expectedState, handler);
                if (error) return connection->cancel();
                self->receive(connection, expectedState, handler);
            });
    }

    void answer(const std::shared_ptr<RedirectConnection>& connection, const std::string& text,
                const std::string& expectedState, const std::shared_ptr<Handler>& handler) {
        connection->idle.cancel();
        auto refuse = [&] { reply(connection, 400, invalidText); };
        std::vector<std::string_view> lines;
        std::string_view rest = text;
        while (true) {
            const auto end = rest.find("\r\n");
            lines.push_back(rest.substr(0, end));
            if (end == std::string_view::npos) break;
            rest = rest.substr(end + 2);
        }
        std::vector<std::string_view> pieces;
        {
            std::string_view line = lines.front();
            std::size_t at = 0;
            while (at < line.size()) {
                const auto space = line.find(' ', at);
                const auto end = space == std::string_view::npos ? line.size() : space;
                if (end > at) pieces.push_back(line.substr(at, end - at));
                at = end + 1;
            }
        }
        std::vector<std::string> hosts;
        for (std::size_t i = 1; i < lines.size(); ++i)
            if (ascii::lowercased(lines[i]).starts_with("host:"))
                hosts.push_back(std::string(ascii::trimSpacesAndTabs(lines[i].substr(5))));

        unsigned short boundPort = 0;
        {
            std::lock_guard lock(mutex);
            if (!acceptor) return refuse();
            boundPort = port;
        }
        if (boundPort == 0) return refuse();
        if (pieces.size() != 3 || pieces[0] != "GET") return refuse();
        if (hosts.size() != 1 || hosts[0] != "127.0.0.1:" + std::to_string(boundPort))
            return refuse();
        const auto target = originForm(pieces[1]);
        if (!target || target->path != path) return refuse();
        const auto items = queryItems(target->query);
        if (!items) return refuse();
        auto value = [&](const char* name) {
            auto found = items->find(name);
            return found == items->end() ? std::string() : found->second;
        };
        const std::string code = value("code"), error = value("error"), state = value("state");
        if (!secretsEqual(state, expectedState)) return refuse();
        if (code.empty() && error.empty()) return refuse();
        if (!claim()) return refuse();

        if (!error.empty()) {
            reply(connection, 200, failureText);
            close();
            (*handler)(GoogleRedirect{GoogleRedirect::Kind::denied, error}, [](bool) {});
            return;
        }
        connection->claimed = true;
        waiting = connection;
        // Called after the listener is gone, it does nothing: the
        // listener's destructor has already answered the tab.
        auto once = std::make_shared<std::once_flag>();
        auto completion = [weak = weak_from_this(), once](bool signedIn) {
            std::call_once(*once, [&] {
                if (auto self = weak.lock()) self->answerWaiting(signedIn);
            });
        };
        (*handler)(GoogleRedirect{GoogleRedirect::Kind::code, code}, completion);
    }
};

GoogleLoopbackListener::GoogleLoopbackListener() : GoogleLoopbackListener(Options{}) {}
GoogleLoopbackListener::GoogleLoopbackListener(Options options)
    : state_(std::make_shared<State>(options)),
      // The thread keeps the state it runs: a listener let go from one of its
      // own handlers leaves it to end by itself.
      thread_([state = state_] { state->run(); }) {}

GoogleLoopbackListener::~GoogleLoopbackListener() {
    state_->close();
    // A tab still waiting for the outcome hears that the sign-in did not
    // finish; then the thread runs out of work and ends.
    asio::post(state_->context, [state = state_.get()] {
        if (auto connection = std::exchange(state->waiting, nullptr))
            reply(connection, 200, failureText);
        state->keepRunning.reset();
    });
    // Let go from one of its own handlers (the last owner of the sign-in's
    // state dropping it there): the thread cannot wait for itself, and ends
    // once the work above is done.
    if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();
        return;
    }
    thread_.join();
}

std::string GoogleLoopbackListener::start(const std::string& expectedState,
                                          std::chrono::milliseconds timeout, Handler handler) {
    auto shared = std::make_shared<Handler>(std::move(handler));
    auto acceptor = std::make_shared<asio::ip::tcp::acceptor>(state_->context);
    unsigned short port = 0;
    bool ready = false;
    state_->sync([&] {
        asio::error_code error;
        // Opened here rather than by Asio, which leaves the descriptor
        // inheritable.
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) return;
        acceptor->assign(asio::ip::tcp::v4(), fd, error);
        if (error) {
            ::close(fd);
            return;
        }
        acceptor->bind({asio::ip::make_address_v4("127.0.0.1"), 0}, error);
        if (!error) acceptor->listen(asio::socket_base::max_listen_connections, error);
        if (!error) port = acceptor->local_endpoint(error).port();
        if (error || port == 0) {
            acceptor->close(error);
            return;
        }
        ready = true;
        auto timer = std::make_shared<asio::steady_timer>(state_->context);
        {
            std::lock_guard lock(state_->mutex);
            state_->acceptor = acceptor;
            state_->port = port;
            state_->used = false;
            state_->timer = timer;
        }
        timer->expires_after(timeout);
        timer->async_wait([weak = std::weak_ptr<State>(state_), shared](const asio::error_code& e) {
            if (e) return;
            auto self = weak.lock();
            if (!self || !self->claim()) return;
            self->close();
            (*shared)(GoogleRedirect{GoogleRedirect::Kind::timeout, ""}, [](bool) {});
        });
        state_->accept(acceptor, expectedState, shared);
    });
    if (!ready) throw GoogleError(GoogleError::Kind::badAnswer);
    return "http://127.0.0.1:" + std::to_string(port) + path;
}

void GoogleLoopbackListener::close() { state_->close(); }

}  // namespace tovren::google
