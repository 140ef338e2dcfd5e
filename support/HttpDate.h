#pragma once
// HTTP dates ("Sun, 06 Nov 1994 08:49:37 GMT", the IMF-fixdate form) as
// headers such as Retry-After carry them.
#include <optional>
#include <string_view>

#include "support/Iso8601.h"

namespace tovren {

// English day and month names as written (case-sensitive), two-digit day,
// four-digit year, 24-hour time, zone "GMT" or "UTC". The day name is not
// checked against the date. nullopt for anything else or an impossible date.
std::optional<SystemTime> parseHttpDate(std::string_view text);

}  // namespace tovren
