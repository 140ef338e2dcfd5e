#pragma once
// The blocking engine's only source of time.
#include <string>

#include "blocker/core/BlockerDate.h"

namespace tovren {

// One reading of every clock the engine needs, taken together.
struct ClockReading {
    BlockerDate wall = 0;
    // Seconds since boot, counting time asleep; comparable only between
    // readings with the same bootId.
    double monotonic = 0;
    std::string bootId;
    // IANA zone name ("Europe/Berlin").
    std::string timeZone;
};

class BlockerClock {
public:
    virtual ~BlockerClock() = default;
    virtual ClockReading read() = 0;
};

// CLOCK_REALTIME, CLOCK_BOOTTIME, the kernel's boot id and the system zone.
class SystemBlockerClock final : public BlockerClock {
public:
    ClockReading read() override;
};

struct BootSession {
    // The kernel's boot id (/proc/sys/kernel/random/boot_id), computed once
    // per process. When it cannot be read, a random UUID made once stands in,
    // so records of an earlier run count as another boot.
    static const std::string& id();
};

}  // namespace tovren
