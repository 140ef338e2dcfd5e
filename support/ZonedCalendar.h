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

// The instant at which the day after the one containing `t` begins in the
// zone (on a day with a clock change this is not 24 hours after the day's
// start). nullopt when the calendar cannot add the day.
std::optional<SystemTime> startOfNextDay(SystemTime t, std::string_view zoneId);

// Whether ICU knows the zone by this name (an alias counts; "Etc/Unknown" and
// unknown names do not).
bool isKnownZone(std::string_view zoneId);

// The zone this machine runs in, read afresh: TZ (":" and a zoneinfo path
// allowed), else the target of /etc/localtime, else /etc/timezone, else
// "UTC".
std::string systemZoneIdentifier();

}  // namespace tovren::zoned
