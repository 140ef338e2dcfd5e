#pragma once
// The desktop's wake and clock notifications in one place: logind's
// PrepareForSleep(false) on the system bus (the machine woke), a timer file
// cancelled when the system clock is set, the time zone file
// /etc/localtime replaced, and the start of the next local day. Each calls
// its hook on the main loop. Without a system bus there are no wake
// notifications; that is logged once.
#include <functional>
#include <memory>

namespace tovren {

class DesktopTimeEvents {
public:
    struct Hooks {
        std::function<void()> woke;
        // The clock was set, the time zone or the local day changed.
        std::function<void()> clockChanged;
    };

    explicit DesktopTimeEvents(Hooks hooks);
    ~DesktopTimeEvents();
    DesktopTimeEvents(const DesktopTimeEvents&) = delete;
    DesktopTimeEvents& operator=(const DesktopTimeEvents&) = delete;

    // Milliseconds from the local time `now` (seconds since 1970) to the next
    // local midnight in the process's time zone.
    static long long untilNextMidnight(long long now);

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace tovren
