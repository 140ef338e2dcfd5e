/*
 * Measures the time from process start to the first visible window and queues one log line with
 * it.
 */
#include "shell/LaunchTiming.h"

#include <cmath>

#include "agent/AgentdLog.h"

namespace tovren {

LaunchTiming::LaunchTiming(SystemTime started, std::filesystem::path log, const Clock& clock,
                           Queue& background)
    : started_(started), log_(std::move(log)), clock_(clock), background_(background) {}

std::string LaunchTiming::line(std::int64_t milliseconds) {
    return "app · first frame · " + std::to_string(milliseconds < 0 ? 0 : milliseconds) +
           " ms after launch";
}

void LaunchTiming::windowShown(bool visible) {
    // A call while the window is hidden does not use up the single measurement.
    if (recorded_ || !visible) return;
    recorded_ = true;
    const SystemTime now = clock_.now();
    const std::chrono::duration<double, std::milli> elapsed = now - started_;
    const auto milliseconds = static_cast<std::int64_t>(std::llround(elapsed.count()));
    // The closure holds its own copies of the text, path and time, so it needs nothing from this
    // object when it runs.
    background_.async(
        [text = line(milliseconds), log = log_, now] { AgentdLog::append(text, log, now); });
}

}  // namespace tovren
