/*
 * Queues results in the order a test adds them and hands one to each request. Both answer() and
 * fail() push to the same queue and send() takes from its front, so successes and failures can be
 * mixed in sequence. One mutex guards the queue and the request log.
 */
#pragma once
// A transport that answers from a script, at once, on the caller's thread,
// and remembers every request.
#include <deque>
#include <mutex>
#include <vector>

#include "calendar/google/GoogleTransport.h"

namespace tovren::google::testing {

class ScriptedTransport final : public GoogleTransport {
public:
    void answer(int status, std::string body, std::map<std::string, std::string> headers = {}) {
        std::lock_guard lock(mutex_);
        script_.push_back({GoogleResponse{status, std::move(headers), std::move(body)}, nullptr});
    }
    void fail(std::exception_ptr error) {
        std::lock_guard lock(mutex_);
        script_.push_back({std::nullopt, std::move(error)});
    }
    void send(GoogleRequest request,
              std::function<void(GoogleTransportResult)> completion) override {
        GoogleTransportResult result;
        {
            std::lock_guard lock(mutex_);
            // Logged before the script is consulted, so a request that finds the script empty
            // still shows up in sent().
            sent_.push_back(std::move(request));
            if (script_.empty()) {
                result.error =
                    std::make_exception_ptr(GoogleTransportError(false, "no scripted answer"));
            } else {
                result = std::move(script_.front());
                script_.pop_front();
            }
        }
        // Called after the lock is released, since the completion may send again or read sent() on
        // this same thread.
        completion(std::move(result));
    }
    std::vector<GoogleRequest> sent() {
        std::lock_guard lock(mutex_);
        return sent_;
    }

private:
    std::mutex mutex_;
    std::deque<GoogleTransportResult> script_;
    std::vector<GoogleRequest> sent_;
};

}  // namespace tovren::google::testing
