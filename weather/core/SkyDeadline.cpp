#include "weather/core/SkyDeadline.h"

#include <cmath>

namespace tovren {

std::chrono::nanoseconds SkyTimeouts::delay(double seconds) {
    if (!(seconds >= 0)) return std::chrono::nanoseconds(0);
    const double ns = std::trunc(seconds * 1e9);
    // Callers never give a limit this long; keep the count representable.
    if (ns >= 9.2e18) return std::chrono::nanoseconds::max();
    return std::chrono::nanoseconds(static_cast<std::int64_t>(ns));
}

}  // namespace tovren
