/*
 * Gathers the boot-time clock, the wall clock, the boot id and the system zone into one
 * ClockReading, with the boot id cached so that all readings of one run compare as the same boot.
 */
#include "blocker/core/BlockerClock.h"

#include <time.h>

#include <system_error>

#include "support/AtomicFile.h"
#include "support/Crypto.h"
#include "support/SystemTimeZone.h"
#include "support/Text.h"

namespace tovren {

namespace {

double secondsOf(clockid_t clock) {
    timespec now{};
    clock_gettime(clock, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

std::string readBootId() {
    auto read = readWholeFile("/proc/sys/kernel/random/boot_id");
    if (read.status == FileRead::Status::ok) {
        std::string id = text::trimWhitespaceAndLineBreaks(read.bytes);
        if (!id.empty()) return id;
    }
    return makeUuid();
}

}  // namespace

const std::string& BootSession::id() {
    // Initialisation of a local static runs once even when threads race to the first call.
    static const std::string id = readBootId();
    return id;
}

ClockReading SystemBlockerClock::read() {
    ClockReading reading;
    reading.monotonic = secondsOf(CLOCK_BOOTTIME);
    reading.wall = blockerDateFromUnixSeconds(secondsOf(CLOCK_REALTIME));
    reading.bootId = BootSession::id();
    reading.timeZone = systemTimeZoneName();
    return reading;
}

}  // namespace tovren
