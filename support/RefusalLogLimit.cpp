/*
 * Passes a few lines per window and counts the rest, without a timer: the count waits for the next
 * passing call.
 */
#include "support/RefusalLogLimit.h"

namespace tovren {

std::optional<std::string> RefusalLogLimit::pass(std::string line, Clock::time_point now) {
    // The window opens at its first line, not at fixed intervals.
    if (lines_ == 0 || now - windowStart_ >= window_) {
        windowStart_ = now;
        lines_ = 0;
    }
    if (lines_ >= linesPerWindow_) {
        ++unsaid_;
        return std::nullopt;
    }
    ++lines_;
    if (unsaid_ > 0) {
        line += " (" + std::to_string(unsaid_) + " more refused without a line)";
        unsaid_ = 0;
    }
    return line;
}

}  // namespace tovren
