#pragma once
// The sign-in redirect listener: plain HTTP on 127.0.0.1 at a port the
// system picks, exactly one valid redirect accepted (exact Host, the state
// compared in constant time, no repeated parameters), a one-line page of
// fixed text for the browser. Every other request is answered
// "Invalid request." and changes nothing. A connection that does not finish
// its request head within `idleTimeout` is closed, and closing the listener
// closes every connection still open except the one waiting for the
// sign-in's outcome.
//
// Its sockets run on a thread of its own, which the destructor joins after
// answering a tab still waiting ("did not finish"): nothing of it runs once
// it is gone, not even while the process exits. So it is never destroyed
// from its own handler, and the service answers the tab before dropping it.
#include <chrono>
#include <memory>
#include <thread>

#include "calendar/google/GoogleRedirectListening.h"

namespace tovren::google {

class GoogleLoopbackListener final : public GoogleRedirectListening {
public:
    static constexpr const char* path = "/callback";
    static constexpr const char* successText =
        "Tovren is connected to Google Calendar. You can close this tab.";
    static constexpr const char* failureText =
        "Sign-in did not finish. You can close this tab and try again in Tovren.";
    static constexpr const char* invalidText = "Invalid request.";

    struct Options {
        std::chrono::milliseconds idleTimeout{5000};
    };

    GoogleLoopbackListener();
    explicit GoogleLoopbackListener(Options options);
    ~GoogleLoopbackListener() override;  // closes first
    GoogleLoopbackListener(const GoogleLoopbackListener&) = delete;
    GoogleLoopbackListener& operator=(const GoogleLoopbackListener&) = delete;

    std::string start(const std::string& state, std::chrono::milliseconds timeout,
                      Handler handler) override;
    void close() override;

    struct State;

private:
    std::shared_ptr<State> state_;
    std::thread thread_;
};

}  // namespace tovren::google
