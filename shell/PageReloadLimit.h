#pragma once
// How the window answers the end of the page's web process (a crash, the
// process killed, or too much memory): the page is loaded again at once, up
// to `limit` times within `window`; past that the waiting page shows why
// and tries again once the oldest of those loads has left the window, so a
// page that keeps failing is loaded a few times a minute at most.
#include <chrono>
#include <deque>
#include <optional>

namespace tovren {

class PageReloadLimit {
public:
    using Clock = std::chrono::steady_clock;

    explicit PageReloadLimit(int limit = 3, std::chrono::seconds window = std::chrono::minutes(1));

    // The page's process ended at `now`: nullopt to load the page again now
    // (the load is counted), else how long the waiting page waits first.
    std::optional<std::chrono::milliseconds> ended(Clock::time_point now);

    int limit() const { return limit_; }
    std::chrono::seconds window() const { return window_; }

private:
    int limit_;
    std::chrono::seconds window_;
    std::deque<Clock::time_point> reloads_;  // the counted loads, oldest first
};

}  // namespace tovren
