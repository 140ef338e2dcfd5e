#pragma once
// A stand-in for Google's OAuth and Calendar endpoints on 127.0.0.1: one
// thread, one request per connection, answers from a handler the test sets.
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tovren::google::testing {

struct FakeRequest {
    std::string method;
    std::string target;                          // path and query as sent
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;
    std::string path() const { return target.substr(0, target.find('?')); }
};

struct FakeAnswer {
    int status = 200;
    std::string body;
    std::map<std::string, std::string> headers;
};

class FakeGoogle {
public:
    using Handler = std::function<FakeAnswer(const FakeRequest&)>;
    explicit FakeGoogle(Handler handler);
    ~FakeGoogle();

    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::vector<FakeRequest> requests();
    void setHandler(Handler handler);

private:
    void serve();
    int listener_ = -1;
    unsigned short port_ = 0;
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    Handler handler_;
    std::vector<FakeRequest> requests_;
    std::thread thread_;
};

// Sends one raw HTTP request to 127.0.0.1:port and returns everything the
// peer sent back before closing (empty when it closed without answering).
std::string rawExchange(unsigned short port, const std::string& request);

}  // namespace tovren::google::testing
