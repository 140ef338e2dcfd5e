#pragma once
// Arithmetic of spans anchored to the monotonic clock of one boot.
#include <algorithm>
#include <string>

#include "blocker/core/BlockerClock.h"
#include "blocker/core/StoredBlocker.h"

namespace tovren::bootlimits {

inline bool sameBoot(const std::string& bootId, const ClockReading& r) {
    return bootId == r.bootId;
}

inline double remainingMs(double spanMs, double writtenAtMs, const ClockReading& r) {
    double elapsed = std::max(0.0, r.monotonic * 1000 - writtenAtMs);
    return spanMs - elapsed;
}

template <typename Span>
double remainingMs(const Span& span, const ClockReading& r) {
    return remainingMs(span.spanMs, span.writtenAtMs, r);
}

// Same boot and time left.
template <typename Span>
bool isLive(const Span& span, const ClockReading& r) {
    return sameBoot(span.bootId, r) && r.monotonic + remainingMs(span, r) / 1000 > r.monotonic;
}

// Same boot and no time left; a span of another boot is neither live nor
// expired.
template <typename Span>
bool hasExpired(const Span& span, const ClockReading& r) {
    return sameBoot(span.bootId, r) && !(r.monotonic + remainingMs(span, r) / 1000 > r.monotonic);
}

inline StoredLimit limitFor(double seconds, const ClockReading& r) {
    return StoredLimit{std::max(0.0, seconds) * 1000, r.bootId, r.monotonic * 1000};
}

// The paired session server's clock at r (same boot only).
inline BlockerDate serverTime(const PairedAnchor& anchor, const ClockReading& r) {
    return anchor.serverNow + (r.monotonic * 1000 - anchor.writtenAtMs) / 1000;
}

}  // namespace tovren::bootlimits
