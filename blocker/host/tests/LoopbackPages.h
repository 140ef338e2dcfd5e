#pragma once
// A tiny web server on 127.0.0.1 for the browser tests. Every page polls
// "/go" and, once the test has called leave(), goes to `leaveTo` unless it
// is there already.
#include <atomic>
#include <string>
#include <thread>

namespace tovren::hosttest {

class LoopbackPages {
public:
    LoopbackPages();
    ~LoopbackPages();
    LoopbackPages(const LoopbackPages&) = delete;
    LoopbackPages& operator=(const LoopbackPages&) = delete;

    // How the title of every page served begins.
    static constexpr const char* title = "Loopback page";

    unsigned short port() const { return port_; }
    // From now on the pages navigate to this address.
    void leave(const std::string& leaveTo);

private:
    void serve();

    int listener_ = -1;
    unsigned short port_ = 0;
    std::atomic<bool> stopping_{false};
    std::string leaveTo_;
    std::atomic<bool> leaving_{false};
    std::thread thread_;
};

}  // namespace tovren::hosttest
