#include "server/tests/FakeAgentDaemon.h"

#include <asio.hpp>

#include <array>
#include <charconv>
#include <system_error>

#include "server/http/LocalResponse.h"
#include "server/http/SidecarChallenges.h"
#include "support/Clock.h"
#include "support/SerialQueue.h"
#include "support/Ascii.h"
#include "support/Text.h"
#include "testkit/FreePort.h"

namespace tovren::linktest {
namespace {

std::optional<std::string> headerValue(const std::map<std::string, std::string>& headers,
                                       const char* name) {
    auto it = headers.find(name);
    if (it == headers.end()) return std::nullopt;
    return it->second;
}

}  // namespace

struct Connection {
    explicit Connection(asio::io_context& context) : socket(context) {}
    asio::ip::tcp::socket socket;
    std::string input;
    std::array<char, 8192> chunk{};
    DaemonReply reply;
    std::string output;
};

struct FakeAgentDaemon::State {
    explicit State(std::string secret) : token(std::move(secret)) {}

    std::string token;
    std::unique_ptr<SerialQueue> queue = std::make_unique<SerialQueue>("fake-agentd");
    std::unique_ptr<asio::ip::tcp::acceptor> acceptor;
    SidecarChallenges challenges{SystemClock::shared()};  // used on the queue only

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::function<DaemonReply(const DaemonRequest&)> script = [](const DaemonRequest&) {
        return DaemonReply::noContent();
    };
    std::vector<DaemonRequest> records;
    std::vector<std::shared_ptr<Connection>> held;  // touched on the queue only
    std::size_t heldOutstanding = 0;
    std::vector<std::weak_ptr<Connection>> open;  // touched on the queue only

    void accept() {
        auto connection = std::make_shared<Connection>(queue->context());
        acceptor->async_accept(connection->socket,
                               [this, connection](const std::error_code& error) {
                                   if (error) return;  // closed
                                   open.push_back(connection);
                                   read(connection);
                                   accept();
                               });
    }

    void read(const std::shared_ptr<Connection>& connection) {
        connection->socket.async_read_some(
            asio::buffer(connection->chunk),
            [this, connection](const std::error_code& error, std::size_t count) {
                if (error) return;
                connection->input.append(connection->chunk.data(), count);
                if (!complete(connection)) read(connection);
            });
    }

    // True once a whole request has been read and handled.
    bool complete(const std::shared_ptr<Connection>& connection) {
        const std::string& input = connection->input;
        auto headEnd = input.find("\r\n\r\n");
        if (headEnd == std::string::npos) return false;
        DaemonRequest request;
        std::string_view head(input.data(), headEnd);
        auto lineEnd = head.find("\r\n");
        std::string_view line = head.substr(0, lineEnd);
        auto firstSpace = line.find(' ');
        auto secondSpace = line.find(' ', firstSpace + 1);
        request.method = std::string(line.substr(0, firstSpace));
        request.target = std::string(line.substr(firstSpace + 1, secondSpace - firstSpace - 1));
        std::size_t contentLength = 0;
        std::size_t at = lineEnd == std::string_view::npos ? head.size() : lineEnd + 2;
        while (at < head.size()) {
            auto end = head.find("\r\n", at);
            if (end == std::string_view::npos) end = head.size();
            std::string_view field = head.substr(at, end - at);
            auto colon = field.find(':');
            if (colon != std::string_view::npos) {
                std::string name = ascii::lowercased(std::string(field.substr(0, colon)));
                std::string value = text::trimSpacesAndTabs(field.substr(colon + 1));
                if (name == "content-length")
                    std::from_chars(value.data(), value.data() + value.size(), contentLength);
                request.headers[name] = value;
            }
            at = end + 2;
        }
        if (input.size() < headEnd + 4 + contentLength) return false;
        request.body = input.substr(headEnd + 4, contentLength);

        auto nonce = headerValue(request.headers, "x-tovren-nonce");
        auto timestamp = headerValue(request.headers, "x-tovren-timestamp");
        auto proof = headerValue(request.headers, "x-tovren-proof");
        request.carriesProof = nonce && timestamp && proof;
        request.proofValid =
            request.carriesProof && challenges.verify(nonce, timestamp, proof, token,
                                                      request.method, request.target, request.body);

        std::function<DaemonReply(const DaemonRequest&)> current;
        {
            std::lock_guard lock(mutex);
            current = script;
        }
        DaemonReply reply = current(request);
        {
            std::lock_guard lock(mutex);
            records.push_back(std::move(request));
            if (reply.hold) ++heldOutstanding;
        }
        changed.notify_all();

        connection->reply = std::move(reply);
        if (connection->reply.drop) {
            std::error_code ignored;
            connection->socket.close(ignored);
        } else if (connection->reply.hold) {
            held.push_back(connection);
        } else {
            write(connection);
        }
        return true;
    }

    void write(const std::shared_ptr<Connection>& connection) {
        const DaemonReply& reply = connection->reply;
        std::string& out = connection->output;
        out = "HTTP/1.1 " + std::to_string(reply.status) + " " +
              std::string(LocalResponse::reason(reply.status)) + "\r\n";
        for (const auto& [name, value] : reply.headers) out += name + ": " + value + "\r\n";
        out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
        out += "Connection: close\r\n\r\n";
        out += reply.body;
        asio::async_write(connection->socket, asio::buffer(out),
                          [connection](const std::error_code&, std::size_t) {
                              std::error_code ignored;
                              connection->socket.shutdown(asio::ip::tcp::socket::shutdown_both,
                                                          ignored);
                              connection->socket.close(ignored);
                          });
    }
};

FakeAgentDaemon::FakeAgentDaemon(std::string token)
    : state_(std::make_shared<State>(std::move(token))) {
    State* state = state_.get();
    std::error_code listenError;
    state->queue->sync([state, this, &listenError] {
        using asio::ip::tcp;
        state->acceptor = std::make_unique<tcp::acceptor>(state->queue->context());
        // A port outside the kernel's ephemeral range, so that once this
        // daemon stops, no listener of a test running alongside lands on it
        // and answers the relays still aimed here. SO_REUSEADDR lets the
        // harness reserve the port again over connections in TIME_WAIT.
        std::error_code error = asio::error::address_in_use;
        for (int attempt = 0; attempt < 20 && error; ++attempt) {
            tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), testkit::freePort());
            state->acceptor->close(error);
            state->acceptor->open(endpoint.protocol());
            state->acceptor->set_option(tcp::acceptor::reuse_address(true));
            error = {};
            state->acceptor->bind(endpoint, error);
            if (!error) state->acceptor->listen(asio::socket_base::max_listen_connections, error);
        }
        if (error) {
            listenError = error;
            return;
        }
        port_ = state->acceptor->local_endpoint().port();
        state->accept();
    });
    if (listenError) throw std::system_error(listenError, "the fake agent daemon could not listen");
}

FakeAgentDaemon::~FakeAgentDaemon() {
    State* state = state_.get();
    state->queue->sync([state] {
        std::error_code ignored;
        state->acceptor->close(ignored);
        for (auto& weak : state->open)
            if (auto connection = weak.lock()) connection->socket.close(ignored);
        state->held.clear();
        state->open.clear();
        state->acceptor.reset();
    });
    // The queue goes first: its remaining handlers still see the whole state.
    state->queue.reset();
}

std::string FakeAgentDaemon::baseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeAgentDaemon::answer(DaemonReply reply) {
    answer([reply](const DaemonRequest&) { return reply; });
}

void FakeAgentDaemon::answer(std::function<DaemonReply(const DaemonRequest&)> script) {
    std::lock_guard lock(state_->mutex);
    state_->script = std::move(script);
}

std::vector<DaemonRequest> FakeAgentDaemon::received() const {
    std::lock_guard lock(state_->mutex);
    return state_->records;
}

std::size_t FakeAgentDaemon::receivedCount() const {
    std::lock_guard lock(state_->mutex);
    return state_->records.size();
}

bool FakeAgentDaemon::waitForRequests(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, limit, [&] { return state_->records.size() >= count; });
}

void FakeAgentDaemon::releaseHeld() {
    State* state = state_.get();
    state->queue->async([state] {
        auto held = std::move(state->held);
        state->held.clear();
        for (auto& connection : held) state->write(connection);
        {
            std::lock_guard lock(state->mutex);
            state->heldOutstanding -= held.size();
        }
        state->changed.notify_all();
    });
}

bool FakeAgentDaemon::waitUntilReleased(std::chrono::milliseconds limit) const {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, limit, [&] { return state_->heldOutstanding == 0; });
}

HttpRequest FakeAgentDaemon::signedCall(std::string method, unsigned short serverPort,
                                        std::string target, std::string body) const {
    HttpRequest request;
    request.method = std::move(method);
    request.url = "http://127.0.0.1:" + std::to_string(serverPort) + target;
    request.body = std::move(body);
    request.headers.emplace_back("Host", "127.0.0.1:" + std::to_string(serverPort));
    request.headers.emplace_back("Content-Type", "application/json");
    request.timeout = std::chrono::seconds(10);
    SidecarChallenges::sign(request, state_->token, toUnixMillis(SystemClock::shared().now()));
    return request;
}

}  // namespace tovren::linktest
