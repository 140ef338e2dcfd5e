/*
 * Tracks rest and throttling as two separate ladders, each with a step count and an end time. fail
 * and throttle set their own end time, wake combines both, and succeed clears them but leaves
 * climbed_ alone.
 */
#include "packs/core/stream/Base.h"

namespace tovren {

EngineTime later(EngineTime from, double seconds) {
    return from +
           std::chrono::duration_cast<EngineTime::duration>(std::chrono::duration<double>(seconds));
}

std::optional<EngineTime> Base::wake(EngineTime now) const {
    std::optional<EngineTime> until;
    for (const auto& time : {restUntil, throttledUntil}) {
        // The later end wins: with now at 5, ends at 10 and 30 answer 30. An end equal to now is
        // over.
        if (time && *time > now && (!until || *time > *until)) until = time;
    }
    return until;
}

void Base::succeed() {
    failures = 0;
    restUntil.reset();
    throttles = 0;
    throttledUntil.reset();
}

double Base::fail(EngineTime now, const std::vector<double>& restLadder) {
    // Read before the count rises, so the first failure uses step 0.
    double step = PackStreamConfig::step(restLadder, failures);
    ++failures;
    ++climbed_.rests;
    restUntil = later(now, step);
    return step;
}

double Base::throttle(EngineTime now, std::optional<double> retryAfter,
                      const std::vector<double>& throttleLadder, SecondsRange bounds) {
    double step =
        retryAfter ? bounds.clamp(*retryAfter) : PackStreamConfig::step(throttleLadder, throttles);
    ++throttles;
    ++climbed_.throttles;
    throttledUntil = later(now, step);
    return step;
}

void Base::forgiveRest() {
    failures = 0;
    restUntil.reset();
}

}  // namespace tovren
