#pragma once
// A logind delay inhibitor for power-off and sleep: while it is held, logind
// waits (up to its own limit) before it powers off or suspends, so that the
// page can end a focus session first. It is taken on the system bus as soon
// as the bus is there and handed back when the end-of-session work is done;
// logind announces a power-off or sleep, and its end, through the hooks.
// Without a system bus or logind the run goes on: one line says so.
#include <functional>
#include <memory>
#include <string>

namespace tovren {

class ShutdownDelay {
public:
    using Log = std::function<void(const std::string& line)>;

    explicit ShutdownDelay(Log log);
    ~ShutdownDelay();
    ShutdownDelay(const ShutdownDelay&) = delete;
    ShutdownDelay& operator=(const ShutdownDelay&) = delete;

    // Connects to the system bus, watches logind's announcements and takes
    // the inhibitor; all of it asynchronously.
    void start();
    // Takes the inhibitor again after it was released; nothing while it is
    // held or being taken.
    void acquire();
    // Hands the inhibitor back, if held: logind goes on at once.
    void release();
    bool held() const;

    // logind is about to power off (true), or a power-off was cancelled
    // (false).
    std::function<void(bool starting)> onPrepareForShutdown;
    // logind is about to suspend (true), or the system woke (false).
    std::function<void(bool starting)> onPrepareForSleep;

    static constexpr const char* what = "shutdown:sleep";
    static constexpr const char* who = "Tovren";
    static constexpr const char* why = "The page ends the focus session first";
    static constexpr const char* mode = "delay";

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace tovren
