#pragma once
// The one-shot loopback listener of a vendor sign-in. It listens on the
// redirect address's port on both 127.0.0.1 and ::1, waits for exactly one
// valid redirect (GET of the redirect path with the right Host, the expected
// state and a code or an error), hands its query parameters to the sign-in,
// and answers the browser a short plain-text page. Every other request gets
// 400 "Invalid request." and the listener keeps waiting until its time limit.
//
// Threads: one accept thread polls the two sockets; each accepted connection
// is read on a thread of its own; the time-out runs on the queue given to
// the constructor. close() may be called from any thread, any number of
// times; it never waits for the time-out's queue, so a caller may hold locks
// the time-out's work needs.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace tovren {

class Queue;

class HealthOAuthListener {
public:
    using Parameters = std::map<std::string, std::string>;
    // Writes the answer page (200 when ok, else 400) and closes the listener.
    using ReplyFunction = std::function<void(bool ok, const std::string& message)>;
    using Callback = std::function<void(const Parameters& query, ReplyFunction reply)>;

    // `timerQueue` runs the time-out and must outlive the listener.
    explicit HealthOAuthListener(Queue& timerQueue,
                                 std::chrono::milliseconds readTimeout = std::chrono::seconds(5));
    ~HealthOAuthListener();
    HealthOAuthListener(const HealthOAuthListener&) = delete;
    HealthOAuthListener& operator=(const HealthOAuthListener&) = delete;

    // Starts listening. Throws HealthNativeError(badAnswer) for a redirect
    // address it cannot serve (nothing opened) and HealthNativeError(busy)
    // when either socket cannot be set up (everything closed again).
    // After `timeout` without a valid redirect the listener closes and
    // `onTimeout` runs.
    void start(const std::string& redirect, const std::string& state,
               std::chrono::milliseconds timeout, std::function<void()> onTimeout,
               Callback callback);
    void close();

    // The answer page's bytes.
    static std::string answerPage(bool ok, const std::string& message);

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace tovren
