#pragma once
// Calendar arithmetic of the weekly windows: minute ranges per weekday, the
// blocked stretch around an instant, the next instant at which schedule
// blocking may change, and local midnights. Days and clock times are local
// to the given zone (Gregorian calendar).
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "blocker/core/BlockList.h"
#include "blocker/core/BlockerDate.h"

namespace tovren {

// Minutes [start, end) of one local day; 1440 stands for the next midnight.
struct DayStrip {
    std::int64_t start = 0;
    std::int64_t end = 0;

    friend bool operator==(const DayStrip&, const DayStrip&) = default;
};

// One contiguous span of schedule blocking.
struct ScheduleStretch {
    BlockerDate from = 0;
    // Exclusive end; absent when the schedule never ends.
    std::optional<BlockerDate> until;
    // Blocks all day on every weekday; `from` is then the start of the day
    // asked about.
    bool continuous = false;

    friend bool operator==(const ScheduleStretch&, const ScheduleStretch&) = default;
};

// The span during which the user stopped schedule blocking.
struct WindowStop {
    BlockerDate from = 0;
    BlockerDate until = 0;

    bool contains(BlockerDate date) const { return from <= date && date < until; }

    friend bool operator==(const WindowStop&, const WindowStop&) = default;
};

struct BlockSchedules {
    // The merged strips of `weekday` (1 = Monday ... 7 = Sunday), including
    // the after-midnight part of windows that began the day before.
    static std::vector<DayStrip> strips(const std::vector<BlockWindow>& windows, int weekday);
    // Sorted by start; strips that overlap or touch become one.
    static std::vector<DayStrip> merge(std::vector<DayStrip> strips);
    // Every weekday is blocked from midnight to midnight.
    static bool isContinuous(const std::vector<BlockWindow>& windows);
    // The blocked stretch holding `at`, looking up to 60 days either way.
    static std::optional<ScheduleStretch> stretch(BlockerDate at,
                                                  const std::vector<BlockWindow>& windows,
                                                  std::string_view timeZone);
    // The earliest strip boundary or stop boundary after `after` (strip
    // boundaries up to eight days ahead); the schedule may or may not change
    // there.
    static std::optional<BlockerDate> nextEdge(BlockerDate after,
                                               const std::vector<BlockWindow>& windows,
                                               const std::optional<WindowStop>& stop,
                                               std::string_view timeZone);
    // The start of the next local day.
    static BlockerDate nextMidnight(BlockerDate after, std::string_view timeZone);
    // The start of the local day holding `date`.
    static BlockerDate startOfDay(BlockerDate date, std::string_view timeZone);
};

}  // namespace tovren
