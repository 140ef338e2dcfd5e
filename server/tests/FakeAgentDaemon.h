#pragma once
// A stand-in agent daemon for the tests: an HTTP/1.1 server on 127.0.0.1 (an
// ephemeral port) that records every request, checks every proof it receives
// with the shared sidecar token, answers as the test scripts it, and signs
// its own calls into the local server.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "support/HttpClient.h"

namespace tovren::linktest {

struct DaemonRequest {
    std::string method;
    std::string target;                          // as in the request line
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;
    bool carriesProof = false;  // all three proof headers present
    bool proofValid = false;    // and they verify with the token (once)

    bool has(const std::string& name) const { return headers.count(name) != 0; }
};

struct DaemonReply {
    int status = 204;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    // Keep the connection open without answering until releaseHeld() (an
    // answer that comes too late) or until the daemon stops.
    bool hold = false;
    // Close the connection without any answer.
    bool drop = false;

    static DaemonReply noContent() { return {204, ""}; }
    static DaemonReply json(int status, std::string body) {
        return {status, std::move(body), {{"Content-Type", "application/json"}}};
    }
    static DaemonReply text(int status, std::string body, std::string type) {
        return {status, std::move(body), {{"Content-Type", std::move(type)}}};
    }
    static DaemonReply redirect(std::string location) {
        return {302,
                "{\"moved\":true}",
                {{"Location", std::move(location)}, {"Content-Type", "application/json"}}};
    }
    static DaemonReply late(DaemonReply reply) {
        reply.hold = true;
        return reply;
    }
};

class FakeAgentDaemon {
public:
    explicit FakeAgentDaemon(std::string token);
    ~FakeAgentDaemon();
    FakeAgentDaemon(const FakeAgentDaemon&) = delete;
    FakeAgentDaemon& operator=(const FakeAgentDaemon&) = delete;

    unsigned short port() const { return port_; }
    std::string baseUrl() const;

    // Every request is answered with this reply until another is set.
    void answer(DaemonReply reply);
    // Or computed per request (runs on the daemon's thread).
    void answer(std::function<DaemonReply(const DaemonRequest&)> script);

    std::vector<DaemonRequest> received() const;
    std::size_t receivedCount() const;
    // Waits (at most `limit`) until at least `count` requests have arrived.
    bool waitForRequests(std::size_t count,
                         std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
    // Writes the answers of held connections now.
    void releaseHeld();
    // Waits until every held answer has been written.
    bool waitUntilReleased(std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

    // A call into the local server signed with the token, as the daemon makes
    // it; `target` is the path and query.
    HttpRequest signedCall(std::string method, unsigned short serverPort, std::string target,
                           std::string body = {}) const;

private:
    struct State;
    std::shared_ptr<State> state_;
    unsigned short port_ = 0;
};

}  // namespace tovren::linktest
