#pragma once
// How often a refusal may reach the log. Another account of the machine can
// cause refusals as fast as it can connect; it must not be able to fill the
// log: a few lines a window, and a count of the ones left out that rides on
// the next line said.
#include <chrono>
#include <optional>
#include <string>

namespace tovren {

class RefusalLogLimit {
public:
    using Clock = std::chrono::steady_clock;

    RefusalLogLimit(int linesPerWindow, Clock::duration window)
        : linesPerWindow_(linesPerWindow), window_(window) {}

    // The line to log for a refusal at `now`, or nothing when this window has
    // had its lines already. Not thread-safe: one owner, or the owner's lock.
    std::optional<std::string> pass(std::string line, Clock::time_point now);

private:
    int linesPerWindow_;
    Clock::duration window_;
    Clock::time_point windowStart_{};
    int lines_ = 0;
    unsigned long unsaid_ = 0;
};

}  // namespace tovren
