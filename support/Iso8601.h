#pragma once
// ISO-8601 / RFC 3339 internet date-time text in UTC.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tovren {

// An instant in microseconds since 1970: the whole range of the date format
// (years 0001-9999) fits, which the system clock's nanoseconds do not.
using SystemTime = std::chrono::sys_time<std::chrono::microseconds>;

// The current time as a SystemTime.
SystemTime systemNow();

namespace iso8601 {

// "2025-01-02T03:04:05Z": whole seconds, the fraction cut off.
std::string format(SystemTime t);
// "2025-01-02T03:04:05.678Z": milliseconds, the rest cut off.
std::string formatFractional(SystemTime t);

// Parses "YYYY-MM-DDTHH:MM:SS" with an optional fraction of one or more digits
// and a zone of "Z" or "+HH:MM"/"-HH:MM". The "T" and "Z" are upper case.
// Calendar fields are checked (month 1-12, day within the month, hour 0-23,
// minute 0-59, second 0-59 or 60 read as 59 is NOT accepted: 0-59 only).
// Years 0001 to 9999 are read; year 0000 is refused.
std::optional<SystemTime> parse(std::string_view text);
// As parse, but a fraction is refused.
std::optional<SystemTime> parseWholeSeconds(std::string_view text);
// As parse, but a fraction is required.
std::optional<SystemTime> parseFractional(std::string_view text);

}  // namespace iso8601

// Milliseconds since 1970-01-01T00:00:00Z, the fraction cut off toward
// negative infinity.
std::int64_t toUnixMillis(SystemTime t);
SystemTime fromUnixMillis(std::int64_t ms);

}  // namespace tovren
