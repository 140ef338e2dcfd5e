#pragma once
// Time limits of the weather engine's outside calls, and the holder that
// makes a race between an operation, its timer and its caller's cancellation
// deliver exactly one outcome.
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include "weather/core/SkyLocation.h"

namespace tovren {

struct SkyTimeouts {
    double fix = 10;             // one device location fix
    double reverseGeocode = 5;   // naming the fixed coordinate
    double geocode = 8;          // one place search
    double weather = 15;         // one forecast fetch
    double tokenLifetime = 600;  // how long a candidate token is accepted

    static SkyTimeouts standard() { return {}; }
    // The timer's delay: negative and not-a-number limits count as 0.
    static std::chrono::nanoseconds delay(double seconds);
};

// Accepts the first outcome offered and hands it to the waiting side exactly
// once, whether the waiting side is installed before or after it arrives.
// Any thread may offer; the handle runs outside the lock.
template <typename T>
class OnceResult {
public:
    using Handle = std::function<void(SkyOutcome<T>)>;

    void install(Handle handle) {
        std::unique_lock guard(lock_);
        if (early_) {
            SkyOutcome<T> outcome = std::move(*early_);
            early_.reset();
            guard.unlock();
            handle(std::move(outcome));
            return;
        }
        continuation_ = std::move(handle);
    }

    // Answers whether this outcome was the one accepted.
    bool resume(SkyOutcome<T> outcome) {
        std::unique_lock guard(lock_);
        if (done_) return false;
        done_ = true;
        if (continuation_) {
            Handle handle = std::move(continuation_);
            continuation_ = nullptr;
            guard.unlock();
            handle(std::move(outcome));
            return true;
        }
        early_ = std::move(outcome);
        return true;
    }

private:
    std::mutex lock_;
    Handle continuation_;
    std::optional<SkyOutcome<T>> early_;
    bool done_ = false;
};

}  // namespace tovren
