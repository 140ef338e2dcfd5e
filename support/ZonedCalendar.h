#pragma once
// Gregorian calendar days and clock times in a named time zone (ICU): one
// calendar object, and the day arithmetic the modules share built on it.
//
// Zones are IANA names ("Europe/Berlin", "UTC"). A name that ICU does not
// know behaves as UTC (ICU's "Etc/Unknown").
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <unicode/uversion.h>

#include "support/Iso8601.h"

U_NAMESPACE_BEGIN
class Calendar;
U_NAMESPACE_END

namespace tovren {

// A Gregorian calendar in one zone, over instants in milliseconds since
// 1970-01-01T00:00:00Z with their fractions, as ICU reads them. It keeps the
// time of its last call: one thread at a time.
class ZonedCalendar {
public:
    using Millis = double;

    // How a clock time the zone skips or repeats is read.
    enum class ClockChanges {
        // ICU's own reading: a skipped time with the offset from before the
        // change, a repeated time as its later occurrence.
        icuDefault,
        // A skipped time as the first instant after the gap, a repeated
        // time as its first occurrence.
        firstInstant,
    };

    struct LocalTime {
        int year = 1970;  // of the era
        int month = 1;    // 1-12
        int day = 1;      // of the month
        int hour = 0;     // 0-23
        int minute = 0;
        int weekday = 4;  // 1 = Monday ... 7 = Sunday
    };

    explicit ZonedCalendar(std::string_view zoneId,
                           ClockChanges changes = ClockChanges::icuDefault);
    ~ZonedCalendar();
    ZonedCalendar(const ZonedCalendar&) = delete;
    ZonedCalendar& operator=(const ZonedCalendar&) = delete;

    // The calendar of the zone kept for this thread (built again when the
    // zone or the reading of clock changes differs from the previous call's).
    static ZonedCalendar& forZone(std::string_view zoneId, ClockChanges changes);

    const std::string& zoneId() const { return zoneId_; }

    // The local date and clock time at `at`.
    std::optional<LocalTime> localTime(Millis at);
    // `at` moved by whole calendar days, keeping its clock time.
    std::optional<Millis> addingDays(Millis at, std::int64_t days);
    // The first instant of the local day holding `at`: its fields from hour
    // down set to zero.
    std::optional<Millis> startOfDay(Millis at);
    // The first instant at hour:minute (seconds 0) of the local day that
    // holds `day`, placed from the day's year, month and date.
    std::optional<Millis> instantAt(Millis day, int hour, int minute);
    // The first instant of a date. Out-of-range fields roll over as the
    // lenient calendar does (month 13 is January of the next year).
    std::optional<Millis> startOfDate(std::int32_t year, std::int32_t month, std::int32_t day);

private:
    std::string zoneId_;
    ClockChanges changes_;
    std::unique_ptr<icu::Calendar> calendar_;  // null when ICU could not build it
};

namespace zoned {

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

// The instant at which the day containing `t` begins in the zone (where a
// zone skips midnight, the first instant of that day).
SystemTime startOfDay(SystemTime t, std::string_view zoneId);

// `t` moved by `days` calendar days in the zone: the wall-clock time stays,
// so across a daylight-saving change the result is 23 or 25 hours away per
// day crossed, not 24.
SystemTime addDays(SystemTime t, int days, std::string_view zoneId);

// True when the time-zone database knows a zone with exactly this
// identifier ("Europe/Berlin", "UTC"); unknown or malformed names do not.
bool isKnownZone(std::string_view zoneId);

}  // namespace zoned
}  // namespace tovren
