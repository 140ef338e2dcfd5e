#pragma once
// Small pure helpers of the weather values: instants and calendar days as
// text, coordinate rounding and the place key, display-text cleaning. They
// keep no state and may run on any thread.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "support/Iso8601.h"

namespace tovren {

namespace SkyISO {
// UTC with milliseconds: 2026-03-01T09:05:07.250Z.
std::string string(SystemTime t);
// An internet date-time with or without a fraction; the zone designator is
// required. Absent for anything else.
std::optional<SystemTime> date(std::string_view text);
// The day containing `t` in the zone, yyyy-MM-dd.
std::string day(SystemTime t, std::string_view zoneId);
// The start of the next day in the zone (23 or 25 hours after the day's
// start on a day with a clock change).
SystemTime endOfDay(SystemTime t, std::string_view zoneId);
}  // namespace SkyISO

namespace SkyRound {
// Two decimals, halves away from zero, never a negative zero; a value that is
// not finite stays as it is.
double coordinate(double x);
// "51.48,0.00": both coordinates rounded and written with two decimals.
std::string placeKey(double lat, double lon);
}  // namespace SkyRound

namespace SkyText {
// Control, format and line-break characters become spaces, the ends are
// trimmed, an empty result is absent, and the rest is cut to `limit`
// user-perceived characters.
std::optional<std::string> plain(const std::optional<std::string>& text, std::size_t limit);
}  // namespace SkyText

}  // namespace tovren
