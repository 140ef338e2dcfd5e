#pragma once
// The health of one base URL: rest after failures, throttling after rate
// limiting, and whether it ignores byte ranges. Shared by every download
// that goes to the base; engine queue only.
#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "packs/core/stream/PackStreamConfig.h"

namespace tovren {

using EngineTime = std::chrono::steady_clock::time_point;

EngineTime later(EngineTime from, double seconds);

class Base {
public:
    // Which try of the base a download belongs to: how many rungs the base
    // had climbed on each ladder when the download started. Downloads that
    // run at the same time and are refused together are one try, and climb
    // one rung between them.
    struct Try {
        std::uint64_t rests = 0;
        std::uint64_t throttles = 0;
    };

    int failures = 0;
    std::optional<EngineTime> restUntil;
    int throttles = 0;
    std::optional<EngineTime> throttledUntil;
    bool noRanges = false;  // never cleared while the record lives

    Try currentTry() const { return climbed_; }
    // Has the base climbed the rest (throttle) ladder since that try began?
    bool restedSince(const Try& of) const { return climbed_.rests != of.rests; }
    bool throttledSince(const Try& of) const { return climbed_.throttles != of.throttles; }

    // Until when the base must not be used; nothing when it may be now.
    std::optional<EngineTime> wake(EngineTime now) const;
    bool usable(EngineTime now) const { return !wake(now); }

    void succeed();
    // Rests the base on the ladder; answers the rest in seconds.
    double fail(EngineTime now, const std::vector<double>& restLadder);
    // Throttles the base for Retry-After (clamped) or the next ladder step;
    // answers the pause in seconds.
    double throttle(EngineTime now, std::optional<double> retryAfter,
                    const std::vector<double>& throttleLadder, SecondsRange bounds);
    // The network came back: rests end, throttling stays.
    void forgiveRest();

private:
    Try climbed_;  // never goes back, not even on success
};

}  // namespace tovren
