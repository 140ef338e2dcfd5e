#pragma once
// Gregorian calendar days in a named time zone (ICU).
//
// Zones are IANA names ("Europe/Berlin", "UTC"). A name that ICU does not
// know behaves as UTC (ICU's "Etc/Unknown").
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/Iso8601.h"

namespace tovren::zoned {

// A day of the Gregorian calendar: year of the common era, month 1-12 and day
// of month 1-31.
struct CivilDay {
    int year = 1970;
    int month = 1;
    int day = 1;
    friend bool operator==(const CivilDay&, const CivilDay&) = default;
};

// The day that contains `t` in the zone.
CivilDay dayOf(SystemTime t, std::string_view zoneId);

// Finds the instant at which the given day begins in the zone, adds one
// calendar day to it and answers the day of the result. Out-of-range fields
// roll over as the lenient Gregorian calendar does (month 13 is January of
// the next year). nullopt when the calendar cannot place the day (fields far
// outside the calendar's range).
std::optional<CivilDay> dayAfter(std::int64_t year, std::int64_t month, std::int64_t day,
                                 std::string_view zoneId);

// The instant at which the day containing `t` begins in the zone (where a
// zone skips midnight, the first instant of that day).
SystemTime startOfDay(SystemTime t, std::string_view zoneId);

// `t` moved by `days` calendar days in the zone: the wall-clock time stays,
// so across a daylight-saving change the result is 23 or 25 hours away per
// day crossed, not 24.
SystemTime addDays(SystemTime t, int days, std::string_view zoneId);

// True when the time-zone database knows a zone with exactly this
// identifier ("Europe/Berlin", "UTC"); unknown or malformed names do not.
bool isKnownZone(std::string_view zoneId);


}  // namespace tovren::zoned
