#pragma once
// A stand-in for the health auth service and the vendor APIs: an HTTP/1.1
// server on 127.0.0.1 (an ephemeral port) that records every request and
// answers as the test scripts it, route by route ("POST /exchange").
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tovren::healthtest {

struct PeerRequest {
    std::string method;
    std::string target;                          // as in the request line
    std::string path;                            // the target without its query
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;
};

struct PeerReply {
    int status = 200;
    std::string body = "{}";
    std::vector<std::pair<std::string, std::string>> headers;
    std::chrono::milliseconds delay{0};  // an answer that comes late
};

class FakeHealthPeer {
public:
    FakeHealthPeer();
    ~FakeHealthPeer();
    FakeHealthPeer(const FakeHealthPeer&) = delete;
    FakeHealthPeer& operator=(const FakeHealthPeer&) = delete;

    std::string base() const;  // "http://127.0.0.1:<port>"
    // `key` is the method, a space and the path; unrouted requests get 404.
    void route(const std::string& key, PeerReply reply);
    void route(const std::string& key, std::function<PeerReply(const PeerRequest&)> script);

    std::vector<PeerRequest> received() const;
    std::vector<PeerRequest> received(const std::string& key) const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

// A free port on both 127.0.0.1 and ::1 at the moment of asking.
unsigned short freeLoopbackPort();

// Sends `bytes` to the loopback address of `family` (AF_INET or AF_INET6)
// at `port` and answers everything the server writes until it closes.
std::string rawExchange(int family, unsigned short port, const std::string& bytes);

// What the sign-in listener must send the browser, byte for byte: 200 or
// 400, a plain-text page no cache keeps, and the connection closed after it.
// Spelled out here, not taken from the listener, so that a fault in the
// listener's own bytes shows.
std::string listenerAnswer(bool ok, const std::string& message);

}  // namespace tovren::healthtest
