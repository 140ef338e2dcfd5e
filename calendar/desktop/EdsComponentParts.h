#pragma once
// Small pieces shared by the code that reads and writes events in the
// desktop calendar store: error texts, times in whole seconds, item ids
// ("calendar/uid") and the times of an iCalendar component.
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <utility>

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

// Sets the start and end of `component`: as local times of `zone`, naming
// it, where both convert back to their instants at the same distance from
// UTC; in UTC otherwise (UTC too for a null zone). A local time in the hour
// a change of the clocks skips or repeats, or a pair on both sides of a
// change, does not survive as local times: calendar programs add an
// event's length to its local start.
void setTimes(ICalComponent* component, SystemTime start, SystemTime end, ICalTimezone* zone);

// Whether a zone is UTC under another name: no offset, ever ("Etc/UTC").
bool alwaysUtc(ICalTimezone* zone);

// Finds the zone a TZID names in a calendar; null when it knows none.
using ZoneLookup = std::function<ICalTimezone*(const char* tzid)>;

// The instant a time stands for: in UTC, in the zone the time carries or
// its TZID names (`tzid`, found with `lookup`), and in `fallback` (UTC when
// null) when it floats, is a date, or names a zone nobody knows.
std::time_t instantOf(ICalTime* time, const char* tzid, const ZoneLookup& lookup,
                      ICalTimezone* fallback);

// The instants an event's own start and end stand for, each TZID found with
// `lookup`. Without an end: its length (DURATION), else a day for a date
// and nothing for a time.
std::pair<std::time_t, std::time_t> timesOf(ICalComponent* component, const ZoneLookup& lookup,
                                            ICalTimezone* fallback);

// The instant of the occurrence a detached occurrence replaces
// (RECURRENCE-ID), its TZID found with `lookup`; none without one.
std::optional<std::time_t> replacedOccurrence(ICalComponent* component, const ZoneLookup& lookup,
                                              ICalTimezone* fallback);

}  // namespace tovren::eds
