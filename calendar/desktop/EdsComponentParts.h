#pragma once
// Small pieces shared by the code that reads and writes events in the
// desktop calendar store: error texts, times in whole seconds, item ids
// ("calendar/uid") and the times of an iCalendar component.
#include <ctime>
#include <optional>
#include <string>

#include "support/Iso8601.h"

typedef struct _ICalComponent ICalComponent;
typedef struct _ICalTime ICalTime;
typedef struct _ICalTimezone ICalTimezone;
typedef struct _GError GError;

namespace tovren::eds {

// "what: the error's message" (just `what` for none); frees the error.
std::string takeErrorText(GError* error, const std::string& what);

std::time_t toTimeT(SystemTime t);
SystemTime fromTimeT(std::time_t t);

// The text, or "" for none.
std::string str(const char* value);

// An item id "calendar/uid" taken apart; none unless both parts are there.
struct Item {
    std::string calendarId;
    std::string uid;
};
std::optional<Item> splitItem(const std::string& itemId);

// Sets the start and end of `component` as local times of `zone` (UTC when
// null), naming the zone.
void setTimes(ICalComponent* component, SystemTime start, SystemTime end, ICalTimezone* zone);

// The instant a time stands for: in UTC or its own zone, and in `fallback`
// (UTC when null) when it floats or names a zone the library does not know.
std::time_t instantOf(ICalTime* time, ICalTimezone* fallback);

}  // namespace tovren::eds
