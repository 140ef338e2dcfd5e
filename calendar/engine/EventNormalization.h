#pragma once
// Which store events the page sees, and in what form.
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "calendar/engine/CalendarValues.h"

namespace tovren::EventNormalization {

// nullopt for a cancelled event, and for a marked event in one of the
// registered calendars or in a calendar titled exactly "Tovren"; otherwise
// the page's form of the event, all-day days taken in `zoneId`.
std::optional<MacEvent> normalize(const RawCalendarEvent& event,
                                  const std::set<std::string>& registered,
                                  std::string_view calendarTitle, std::string_view zoneId);

}  // namespace tovren::EventNormalization
