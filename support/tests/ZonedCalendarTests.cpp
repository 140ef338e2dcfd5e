#include "support/ZonedCalendar.h"

#include <gtest/gtest.h>

namespace tovren {
namespace {

SystemTime at(const char* text) { return *iso8601::parse(text); }

// Day starts and day arithmetic follow the zone's calendar, so a window that
// crosses a daylight-saving change is 23 or 25 hours off a count of seconds.
TEST(ZonedCalendar, DayStartsAndCalendarDaysAcrossDaylightSavingChanges) {
    struct Case {
        const char* zone;
        const char* now;
        int days;
        const char* start;
        const char* end;
    };
    const Case cases[] = {
        // Spring forward inside the window.
        {"Europe/Berlin", "2026-03-20T09:00:00Z", 60, "2026-03-19T23:00:00Z",
         "2026-05-18T22:00:00Z"},
        {"America/New_York", "2026-03-01T15:00:00Z", 61, "2026-03-01T05:00:00Z",
         "2026-05-01T04:00:00Z"},
        // Fall back inside the window.
        {"Europe/Berlin", "2026-10-20T12:00:00Z", 60, "2026-10-19T22:00:00Z",
         "2026-12-18T23:00:00Z"},
        {"America/New_York", "2026-10-20T12:00:00Z", 60, "2026-10-20T04:00:00Z",
         "2026-12-19T05:00:00Z"},
        // Late evening local time is still the local day, not the UTC one.
        {"America/New_York", "2026-03-02T03:30:00Z", 1, "2026-03-01T05:00:00Z",
         "2026-03-02T05:00:00Z"},
        {"UTC", "2026-03-20T00:00:00Z", 60, "2026-03-20T00:00:00Z", "2026-05-19T00:00:00Z"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.zone) + " " + c.now);
        SystemTime start = zoned::startOfDay(at(c.now), c.zone);
        EXPECT_EQ(iso8601::format(start), c.start);
        EXPECT_EQ(iso8601::format(zoned::addDays(start, c.days, c.zone)), c.end);
    }
}

TEST(ZonedCalendar, ADayThatSkipsMidnightStartsAtItsFirstInstant) {
    // Chile moves its clocks from 00:00 to 01:00 on 2026-09-06.
    SystemTime start = zoned::startOfDay(at("2026-09-06T15:00:00Z"), "America/Santiago");
    EXPECT_EQ(iso8601::format(start), "2026-09-06T04:00:00Z");
}

TEST(ZonedCalendar, KnownZonesAreExactDatabaseNames) {
    for (const char* known :
         {"Europe/Berlin", "UTC", "America/Argentina/Buenos_Aires", "Asia/Calcutta"})
        EXPECT_TRUE(zoned::isKnownZone(known)) << known;
    for (const char* unknown :
         {"", "Mars/Base", "europe/berlin ", "GMT+05:00", "Europe/Berlin\xff"})
        EXPECT_FALSE(zoned::isKnownZone(unknown)) << unknown;
}

}  // namespace
}  // namespace tovren
