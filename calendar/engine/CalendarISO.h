#pragma once
// The calendar's time and day texts.
//
// Date-times: RFC 3339 read with or without a fraction; written in UTC with
// whole seconds ("2024-05-01T07:00:00Z"). Days: "YYYY-MM-DD" of the Gregorian
// calendar in a named time zone; a day start is a day followed by "T00:00:00"
// (a floating local midnight). Zones are IANA names.
#include <optional>
#include <string>
#include <string_view>

#include "support/Iso8601.h"

namespace tovren::CalendarISO {

// The instant of an RFC 3339 date-time, with or without fractional seconds;
// nullopt for anything else (a bare day, a time without zone, "").
std::optional<SystemTime> parse(std::string_view text);

// The instant rounded down to a whole second, in UTC, ending in "Z".
std::string string(SystemTime t);

// The day of the instant in the zone, "%04d-%02d-%02d".
std::string day(SystemTime t, std::string_view zoneId);

}  // namespace tovren::CalendarISO

namespace tovren {

// The day start that follows a day text: "2024-02-28" gives
// "2024-02-29T00:00:00". A text that is not three numbers joined by "-" is
// answered as it stands followed by "T00:00:00".
std::string flatMapNextDay(std::string_view dayText, std::string_view zoneId);

}  // namespace tovren
