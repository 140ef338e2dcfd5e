/*
 * Hands out the growing wait between reopenings: 500, 1,000, 2,000 ms and so on.
 */
#include "calendar/desktop/ReopenBackoff.h"

#include <algorithm>

namespace tovren {

void ReopenBackoff::opened(Clock::time_point now) { openedAt_ = now; }

std::chrono::milliseconds ReopenBackoff::lost(Clock::time_point now) {
    if (openedAt_ && now - *openedAt_ >= kLongest) next_ = kFirst;
    // Cleared so that failed opens after this loss cannot count as a long stay.
    openedAt_.reset();
    const std::chrono::milliseconds wait = next_;
    next_ = std::min(next_ * 2, kLongest);
    return wait;
}

}  // namespace tovren
