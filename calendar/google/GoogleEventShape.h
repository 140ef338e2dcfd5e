#pragma once
// Translation between Google Calendar API v3 event resources and the page's
// event objects. Pure functions: no state, no network.
#include <optional>
#include <string>
#include <string_view>

#include "support/Iso8601.h"
#include "support/Json.h"

namespace tovren::google {

namespace GoogleEventShape {

// An RFC 3339 date-time with a zone designator (fraction optional).
std::optional<SystemTime> parse(std::string_view text);
// The same instant in UTC with three fraction digits and "Z".
std::optional<std::string> utcMillis(std::string_view text);
// The value when it is a non-empty text of at most 64 characters naming a
// zone the system knows.
std::optional<std::string> validTimeZone(const Json* value);

// The page's event object for a Google event; none for a cancelled event or
// one without a textual id.
std::optional<Json> normalize(const Json& event, const std::optional<std::string>& calendarId);
// The insert/patch body for a page event; none when title, start or end are
// unusable.
std::optional<Json> body(const Json& event, const std::string& fallbackZone);

}  // namespace GoogleEventShape

}  // namespace tovren::google
