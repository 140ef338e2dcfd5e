/*
 * Table-driven checks of how calendar instants are read, written, and turned into local days. Each
 * row pairs an input with its exact result, and SCOPED_TRACE names the row when one fails. Most
 * instants enter through instantOf, which uses iso8601::parse, so the expected values do not come
 * from CalendarISO::parse, the function under test. The zone tables sit on the edges of days with
 * clock changes, where counting 24 hours per day gives the wrong answer.
 */
#include "calendar/engine/CalendarISO.h"

#include <gtest/gtest.h>

namespace tovren {
namespace {

using std::chrono::milliseconds;

// Throws on text it cannot read, so a typo in a table ends the test with the bad text named
// instead of comparing an empty value.
SystemTime instantOf(const char* text) {
    auto t = iso8601::parse(text);
    if (!t) throw std::runtime_error(std::string("bad test time ") + text);
    return *t;
}

TEST(CalendarISO, ParsesRfc3339WithAndWithoutFraction) {
    SystemTime nine = instantOf("2024-05-01T09:00:00Z");
    struct Row {
        const char* text;
        std::optional<SystemTime> expected;
    };
    // The offset is subtracted to reach UTC: 09:00:00.250+02:00 is 07:00:00.250Z, two hours before
    // nine, and 04:30-04:30 is 09:00Z. A date alone, a missing zone, a space in place of the T and
    // empty text all give nullopt.
    const Row rows[] = {
        {"2024-05-01T09:00:00Z", nine},
        {"2024-05-01T09:00:00.250Z", nine + milliseconds(250)},
        {"2024-05-01T11:00:00+02:00", nine},
        {"2024-05-01T09:00:00.250+02:00", nine - std::chrono::hours(2) + milliseconds(250)},
        {"2024-05-01T04:30:00-04:30", nine},
        {"2024-05-01", std::nullopt},
        {"2024-05-01T09:00:00", std::nullopt},
        {"2024-05-01 09:00:00Z", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(CalendarISO::parse(row.text), row.expected);
    }
}

// The fraction is cut, not rounded, so .999 stays in its second. Half a second before 1970 goes to
// 23:59:59; a cut toward zero would print 1970-01-01T00:00:00Z.
TEST(CalendarISO, WritesWholeSecondsInUtcRoundingDown) {
    EXPECT_EQ(CalendarISO::string(instantOf("2024-05-01T09:00:00.999Z")), "2024-05-01T09:00:00Z");
    EXPECT_EQ(CalendarISO::string(instantOf("2024-05-01T11:00:00+02:00")), "2024-05-01T09:00:00Z");
    // Before 1970 the cut goes down too, not toward zero.
    EXPECT_EQ(CalendarISO::string(instantOf("1969-12-31T23:59:59.5Z")), "1969-12-31T23:59:59Z");
}

TEST(CalendarISO, DaysInANamedZoneAcrossClockChanges) {
    struct Row {
        const char* instant;
        const char* zone;
        const char* day;
    };
    // Neighbouring rows bracket a local midnight. In Berlin 31 March runs from 23:00Z to 22:00Z,
    // 23 hours, and 27 October from 22:00Z to 23:00Z, 25 hours.
    const Row rows[] = {
        {"2024-05-01T23:30:00Z", "Europe/Berlin", "2024-05-02"},
        {"2024-05-01T23:30:00Z", "UTC", "2024-05-01"},
        // Berlin moves to summer time on 31 March 2024 at 01:00 UTC.
        {"2024-03-30T22:59:59Z", "Europe/Berlin", "2024-03-30"},
        {"2024-03-30T23:00:00Z", "Europe/Berlin", "2024-03-31"},
        {"2024-03-31T21:59:59Z", "Europe/Berlin", "2024-03-31"},
        {"2024-03-31T22:00:00Z", "Europe/Berlin", "2024-04-01"},
        // ...and back on 27 October 2024.
        {"2024-10-26T22:00:00Z", "Europe/Berlin", "2024-10-27"},
        {"2024-10-27T22:59:59Z", "Europe/Berlin", "2024-10-27"},
        {"2024-10-27T23:00:00Z", "Europe/Berlin", "2024-10-28"},
        // New York moves on 10 March and 3 November 2024.
        {"2024-03-10T04:59:59Z", "America/New_York", "2024-03-09"},
        {"2024-03-10T05:00:00Z", "America/New_York", "2024-03-10"},
        {"2024-03-11T03:59:59Z", "America/New_York", "2024-03-10"},
        {"2024-03-11T04:00:00Z", "America/New_York", "2024-03-11"},
        {"2024-11-03T04:00:00Z", "America/New_York", "2024-11-03"},
        {"2024-11-04T04:59:59Z", "America/New_York", "2024-11-03"},
        {"2024-11-04T05:00:00Z", "America/New_York", "2024-11-04"},
        // The last instant of a day stays in it.
        {"2024-05-01T21:59:59.999999999Z", "Europe/Berlin", "2024-05-01"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.instant) + " " + row.zone);
        EXPECT_EQ(CalendarISO::day(instantOf(row.instant), row.zone), row.day);
    }
}

TEST(CalendarISO, NextDayStart) {
    struct Row {
        const char* day;
        const char* zone;
        const char* next;
    };
    // The result is local wall-clock text with no offset, so the zone does not show in it.
    // Midnight is written even where the clock skipped it, as in São Paulo on 2018-11-04.
    const Row rows[] = {
        {"2024-02-28", "UTC", "2024-02-29T00:00:00"},
        {"2024-02-28", "Pacific/Kiritimati", "2024-02-29T00:00:00"},
        {"2023-02-28", "Europe/Berlin", "2023-03-01T00:00:00"},
        {"2023-12-31", "UTC", "2024-01-01T00:00:00"},
        {"2023-12-31", "America/New_York", "2024-01-01T00:00:00"},
        // Days of clock changes.
        {"2024-03-31", "Europe/Berlin", "2024-04-01T00:00:00"},
        {"2024-10-27", "Europe/Berlin", "2024-10-28T00:00:00"},
        {"2024-03-10", "America/New_York", "2024-03-11T00:00:00"},
        {"2024-11-03", "America/New_York", "2024-11-04T00:00:00"},
        // São Paulo skipped midnight when it moved to summer time in 2018.
        {"2018-11-03", "America/Sao_Paulo", "2018-11-04T00:00:00"},
        {"2018-11-04", "America/Sao_Paulo", "2018-11-05T00:00:00"},
        // Only two pieces are numbers: the text is kept as it is.
        {"2024-05-01T00:00:00", "UTC", "2024-05-01T00:00:00T00:00:00"},
        {"abc", "UTC", "abcT00:00:00"},
        {"", "UTC", "T00:00:00"},
        {"2024-05", "UTC", "2024-05T00:00:00"},
        // Pieces far outside the calendar: the text is kept as it is.
        {"99999999999-01-01", "UTC", "99999999999-01-01T00:00:00"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.day) + " " + row.zone);
        // Unusable input gives no error: the suffix T00:00:00 is put after the text as it came, so
        // an empty day becomes just T00:00:00.
        EXPECT_EQ(flatMapNextDay(row.day, row.zone), row.next);
    }
}

}  // namespace
}  // namespace tovren
