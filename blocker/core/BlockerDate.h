#pragma once
// The blocking engine's instant: seconds since 2001-01-01T00:00:00Z as a
// 64-bit float, fractions kept. The state file stores instants in this form.
#include "support/ReferenceDate.h"

namespace tovren {

using BlockerDate = double;

inline constexpr double unixSecondsFromBlockerDate(BlockerDate date) {
    return date + static_cast<double>(referenceDateUnixSeconds);
}

inline constexpr BlockerDate blockerDateFromUnixSeconds(double seconds) {
    return seconds - static_cast<double>(referenceDateUnixSeconds);
}

}  // namespace tovren
