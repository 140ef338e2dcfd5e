#include "support/Clock.h"

namespace tovren {

SystemTime SystemClock::now() const { return systemNow(); }

std::chrono::steady_clock::time_point SystemClock::monotonicNow() const {
    return std::chrono::steady_clock::now();
}

SystemClock& SystemClock::shared() {
    static SystemClock clock;
    return clock;
}

// The monotonic reading starts at an arbitrary fixed point, as a real steady
// clock does; only differences between readings mean anything.
FakeClock::FakeClock(SystemTime start)
    : wall_(start), mono_(std::chrono::steady_clock::time_point{} + std::chrono::hours(1000)) {}

SystemTime FakeClock::now() const {
    std::lock_guard lock(mutex_);
    return wall_;
}

std::chrono::steady_clock::time_point FakeClock::monotonicNow() const {
    std::lock_guard lock(mutex_);
    return mono_;
}

void FakeClock::set(SystemTime t) {
    std::lock_guard lock(mutex_);
    wall_ = t;
}

void FakeClock::advance(std::chrono::nanoseconds by) {
    std::lock_guard lock(mutex_);
    wall_ += std::chrono::duration_cast<SystemTime::duration>(by);
    mono_ += by;
}

}  // namespace tovren
