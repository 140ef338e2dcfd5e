#pragma once
// When a calendar is opened again after the calendar factory holding it
// ended, or after an open failed. Each loss soon after the last open doubles
// the wait, from half a second up to a minute: a factory that keeps ending,
// or that cannot start at all, is asked at that pace, never in a loop. A
// calendar that stayed open for a minute starts again from half a second.
#include <chrono>
#include <optional>

namespace tovren {

class ReopenBackoff {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds kFirst{500};
    static constexpr std::chrono::milliseconds kLongest{60'000};

    // The calendar opened, and its view read it, at `now`.
    void opened(Clock::time_point now);
    // The calendar was lost at `now` (its factory ended, or an open failed):
    // how long to wait before opening it again.
    std::chrono::milliseconds lost(Clock::time_point now);

private:
    std::optional<Clock::time_point> openedAt_;
    std::chrono::milliseconds next_ = kFirst;
};

}  // namespace tovren
