#pragma once
// The injectable clock: wall time and a monotonic reading.
#include <chrono>
#include <mutex>

#include "support/Iso8601.h"

namespace tovren {

class Clock {
public:
    virtual ~Clock() = default;
    virtual SystemTime now() const = 0;
    virtual std::chrono::steady_clock::time_point monotonicNow() const = 0;
};

class SystemClock final : public Clock {
public:
    SystemTime now() const override;
    std::chrono::steady_clock::time_point monotonicNow() const override;
    // The process-wide instance.
    static SystemClock& shared();
};

// A clock tests move by hand; thread-safe.
class FakeClock final : public Clock {
public:
    explicit FakeClock(SystemTime start = SystemTime{});
    SystemTime now() const override;
    std::chrono::steady_clock::time_point monotonicNow() const override;
    void set(SystemTime t);                     // wall only
    void advance(std::chrono::nanoseconds by);  // wall and monotonic

private:
    mutable std::mutex mutex_;
    SystemTime wall_;
    std::chrono::steady_clock::time_point mono_;
};

}  // namespace tovren
