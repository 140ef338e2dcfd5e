#pragma once
// The system's time-zone database (ICU): which zone identifiers it knows and
// which zone the machine is set to.
#include <string>
#include <string_view>

namespace tovren {

// True when the database knows a zone with exactly this identifier
// ("Europe/Berlin", "UTC"); links count, unknown or malformed names do not.
bool isKnownTimeZone(std::string_view identifier);

// The machine's current zone identifier, read anew on every call; "UTC" when
// it cannot be told.
std::string currentTimeZoneId();

}  // namespace tovren
