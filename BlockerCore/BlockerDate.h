#pragma once
// The blocking engine's instant: seconds since 2001-01-01T00:00:00Z as a
// 64-bit float, fractions kept. The state file stores instants in this form.
namespace tovren {

using BlockerDate = double;

// 2001-01-01T00:00:00Z in seconds since 1970-01-01T00:00:00Z.
inline constexpr double blockerReferenceUnixSeconds = 978307200.0;

inline constexpr double unixSecondsFromBlockerDate(BlockerDate date) {
    return date + blockerReferenceUnixSeconds;
}

inline constexpr BlockerDate blockerDateFromUnixSeconds(double seconds) {
    return seconds - blockerReferenceUnixSeconds;
}

}  // namespace tovren
