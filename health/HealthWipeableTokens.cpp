/*
 * Copies a token pair into byte vectors that can be overwritten in place, and zeroes both copies
 * once, on an explicit wipe() or at the latest in the destructor.
 */
#include "health/HealthWipeableTokens.h"

#include <algorithm>

namespace tovren {
namespace {

// Writes through a volatile pointer so the zeroing is not optimised away.
void zero(std::vector<unsigned char>& bytes) {
    volatile unsigned char* p = bytes.data();
    for (std::size_t i = 0; i < bytes.size(); ++i) p[i] = 0;
}

}  // namespace

HealthWipeableTokens::HealthWipeableTokens(const std::string& access, const std::string& refresh,
                                           std::string label, WipeHook onWipe)
    : access_(access.begin(), access.end()),
      refresh_(refresh.begin(), refresh.end()),
      label_(std::move(label)),
      onWipe_(std::move(onWipe)) {}

HealthWipeableTokens::~HealthWipeableTokens() { wipe(); }

// Call it before wipe(): afterwards the vectors keep their length but hold only zero bytes.
std::string HealthWipeableTokens::accessText() const {
    return std::string(access_.begin(), access_.end());
}

void HealthWipeableTokens::wipe() {
    if (wiped_) return;
    zero(access_);
    zero(refresh_);
    // Set before the hook runs, so a wipe() from inside the hook, or the destructor's later call,
    // returns at once.
    wiped_ = true;
    if (onWipe_) {
        auto isZero = [](unsigned char b) { return b == 0; };
        bool allZero = std::all_of(access_.begin(), access_.end(), isZero) &&
                       std::all_of(refresh_.begin(), refresh_.end(), isZero);
        onWipe_(label_, allZero);
    }
}

}  // namespace tovren
