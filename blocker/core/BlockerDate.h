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

// The instant as the calendar reads it: milliseconds since 1970, fractions
// kept.
inline constexpr double unixMillisFromBlockerDate(BlockerDate date) {
    return unixSecondsFromBlockerDate(date) * 1000.0;
}

inline constexpr BlockerDate blockerDateFromUnixMillis(double millis) {
    return blockerDateFromUnixSeconds(millis / 1000.0);
}

}  // namespace tovren
