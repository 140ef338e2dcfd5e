#pragma once
// A Gregorian calendar in one time zone (ICU), for the engine's local days,
// midnights and clock times. Skipped clock times resolve to the first instant
// after the gap, repeated ones to their first occurrence.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <unicode/uversion.h>

#include "blocker/core/BlockerDate.h"

U_NAMESPACE_BEGIN
class Calendar;
U_NAMESPACE_END

namespace tovren {

class ZoneCalendar {
public:
    explicit ZoneCalendar(std::string_view zoneId);
    ~ZoneCalendar();
    ZoneCalendar(const ZoneCalendar&) = delete;
    ZoneCalendar& operator=(const ZoneCalendar&) = delete;

    // The calendar of the zone kept for this thread (built when the zone
    // differs from the previous call's).
    static ZoneCalendar& forZone(std::string_view zoneId);

    // The first instant of the local day holding `date`.
    std::optional<BlockerDate> startOfDay(BlockerDate date);
    // `date` moved by whole calendar days, keeping its clock time.
    std::optional<BlockerDate> addingDays(BlockerDate date, std::int64_t days);
    // 1 = Monday ... 7 = Sunday.
    std::optional<int> weekday(BlockerDate date);
    // The first instant at hour:minute (seconds 0) on the local day that
    // holds `day`.
    std::optional<BlockerDate> instantAt(BlockerDate day, int hour, int minute);
    // Local hour (0-23) and minute.
    std::optional<std::pair<int, int>> hourAndMinute(BlockerDate date);

    const std::string& zoneId() const { return zoneId_; }

private:
    std::string zoneId_;
    std::unique_ptr<icu::Calendar> calendar_;
};

}  // namespace tovren
