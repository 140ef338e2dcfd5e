/*
 * Checks how a raw calendar event becomes the form the page shows: whether it appears at all, and
 * which identifier, title, times and busy flag it gets. Each test starts from an ordinary event
 * made by timed(), changes the fields under test and passes it through the local normalize()
 * wrapper. Most cases sit in tables whose rows are named with SCOPED_TRACE, so a failure tells
 * which row broke. The tests share only constant data and can run in any order.
 */
#include "calendar/engine/EventNormalization.h"

#include <gtest/gtest.h>

namespace tovren {
namespace {

// Throws on a bad literal instead of dereferencing an empty optional, so a typing error in a test
// shows up with the offending text.
SystemTime timeOf(const char* text) {
    auto t = iso8601::parse(text);
    if (!t) throw std::runtime_error(std::string("bad test time ") + text);
    return *t;
}

// The calendar id "CAL" is not in the registered set and no mark is set, so the event is shown
// unless a test changes that. The uid is left unset for tests that need one to fill in.
RawCalendarEvent timed(const char* start, const char* end) {
    RawCalendarEvent e;
    e.itemId = "ITEM";
    e.calendarId = "CAL";
    e.accountId = "ACC";
    e.title = "Standup";
    e.start = timeOf(start);
    e.end = timeOf(end);
    return e;
}

const std::set<std::string> registered{"TOVREN-CAL"};

// The default title "Work" differs from "Tovren", the title that hides marked events, so tests
// that are not about visibility get a value back.
std::optional<MacEvent> normalize(const RawCalendarEvent& e, std::string_view title = "Work",
                                  std::string_view zone = "Europe/Berlin") {
    return EventNormalization::normalize(e, registered, title, zone);
}

// The fraction .700 is cut, not rounded: rounding would give 09:00:01. The expected value has the
// cut time in both places that derive from the start.
TEST(EventNormalization, BuildsThePageFormOfATimedEvent) {
    auto e = timed("2024-05-01T09:00:00.700Z", "2024-05-01T09:30:00Z");
    e.uid = "UID-1";
    auto out = normalize(e);
    ASSERT_TRUE(out.has_value());
    MacEvent expected{"mac:ITEM",
                      "UID-1",
                      "CAL",
                      "ACC",
                      "2024-05-01T09:00:00Z",
                      "Standup",
                      "2024-05-01T09:00:00Z",
                      "2024-05-01T09:30:00Z",
                      false,
                      true,
                      false};
    EXPECT_EQ(*out, expected);
}

// An event is hidden when it is cancelled, or when it is marked and its calendar is either
// registered or titled exactly "Tovren". Neither condition on the calendar hides an unmarked
// event, and the title comparison respects case and takes no prefix, so "tovren" and "Tovren DEV"
// do not match.
TEST(EventNormalization, WhichEventsAreShown) {
    Mark mark{Mark::Kind::timebox, "OTHER-MAC", "T", "S"};
    struct Row {
        const char* name;
        bool cancelled;
        bool marked;
        const char* calendarId;
        const char* calendarTitle;
        bool shown;
    };
    const Row rows[] = {
        {"cancelled, unmarked, unregistered", true, false, "CAL", "Work", false},
        {"marked in a registered calendar", false, true, "TOVREN-CAL", "Work", false},
        {"marked in a calendar titled Tovren", false, true, "CAL", "Tovren", false},
        {"marked elsewhere", false, true, "CAL", "Work", true},
        {"unmarked in a registered calendar", false, false, "TOVREN-CAL", "Tovren", true},
        {"marked in a calendar titled tovren", false, true, "CAL", "tovren", true},
        {"marked in a calendar titled Tovren DEV", false, true, "CAL", "Tovren DEV", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto e = timed("2024-05-01T09:00:00Z", "2024-05-01T10:00:00Z");
        e.cancelled = row.cancelled;
        if (row.marked) e.mark = mark;
        e.calendarId = row.calendarId;
        EXPECT_EQ(normalize(e, row.calendarTitle).has_value(), row.shown);
    }
}

TEST(EventNormalization, IdentifiersOfRepeatingEvents) {
    auto e = timed("2024-05-01T09:00:00Z", "2024-05-01T10:00:00Z");
    EXPECT_EQ(normalize(e)->id, "mac:ITEM");

    // Only a recurring event gets the "@" suffix, which is the occurrence in milliseconds since
    // 1970 and tells the instances of one item apart.
    e.recurring = true;
    e.occurrence = timeOf("2024-05-01T09:00:00Z");
    EXPECT_EQ(normalize(e)->id, "mac:ITEM@1714554000000");
    EXPECT_TRUE(normalize(e)->recurring);

    // Without an occurrence the start gives the suffix; milliseconds round
    // to the nearest, halves away from zero.
    e.occurrence.reset();
    // Here .0005 s is exactly half a millisecond and rounds up to ...001, while .0004999 s below
    // stays at ...000.
    e.start = timeOf("2024-05-01T09:00:00.0005Z");
    EXPECT_EQ(normalize(e)->id, "mac:ITEM@1714554000001");
    e.start = timeOf("2024-05-01T09:00:00.0004999Z");
    EXPECT_EQ(normalize(e)->id, "mac:ITEM@1714554000000");
    // Before 1970 the count is negative: .9995 is -0.5 ms and goes away from zero to -1, while
    // .9996 is -0.4 ms and becomes 0, written without a minus sign.
    e.start = timeOf("1969-12-31T23:59:59.9995Z");
    EXPECT_EQ(normalize(e)->id, "mac:ITEM@-1");
    e.start = timeOf("1969-12-31T23:59:59.9996Z");
    EXPECT_EQ(normalize(e)->id, "mac:ITEM@0");
}

// An absent title and one with nothing left after trimming both get the placeholder. The bytes E2
// 80 A9 in the third row are U+2029, the paragraph separator, which has to count as a blank.
TEST(EventNormalization, Titles) {
    std::string tail199(199, 'x');
    struct Row {
        const char* name;
        std::optional<std::string> title;
        std::string expected;
    };
    const Row rows[] = {
        {"absent", std::nullopt, "(no title)"},
        {"empty", "", "(no title)"},
        {"blanks and breaks", " \n\t\xE2\x80\xA9 ", "(no title)"},
        {"trimmed", "  Lunch\n", "Lunch"},
        {"250 characters", std::string(250, 'a'), std::string(200, 'a')},
        // Trimming comes before the cut, so a blank can end the result.
        {"200th character a blank", tail199 + " tail", tail199 + " "},
        {"200 decomposed characters kept whole",
         [] {
             std::string s;
             // Each step adds "e" and the combining accent U+0301, three bytes that form one
             // visible character. The limit of 200 therefore keeps 600 bytes; counting code points
             // would keep only 100 of these characters.
             for (int i = 0; i < 201; ++i) s += "e\xCC\x81";
             return s;
         }(),
         [] {
             std::string s;
             for (int i = 0; i < 200; ++i) s += "e\xCC\x81";
             return s;
         }()},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto e = timed("2024-05-01T09:00:00Z", "2024-05-01T10:00:00Z");
        e.title = row.title;
        EXPECT_EQ(normalize(e)->title, row.expected);
    }
}

// The given end is replaced when it is not after the start, so 09:00 to 09:00 and 09:00 to 08:00
// both end at 09:05.
TEST(EventNormalization, ZeroLengthAndBackwardTimedEventsLastFiveMinutes) {
    for (const char* end : {"2024-05-01T09:00:00Z", "2024-05-01T08:00:00Z"}) {
        SCOPED_TRACE(end);
        auto out = normalize(timed("2024-05-01T09:00:00Z", end));
        EXPECT_EQ(out->start, "2024-05-01T09:00:00Z");
        EXPECT_EQ(out->end, "2024-05-01T09:05:00Z");
        // Not all-day, no occurrence: the occurrence is the start.
        EXPECT_EQ(out->occurrence, out->start);
    }
}

// The dates are local midnights without a zone suffix, and the end is exclusive. An end inside a
// day moves to the next midnight: 21:59:59Z is 23:59:59 on 1 May in Berlin and gives 2 May, while
// 22:00Z is already midnight and stays. Seen from UTC, an end at 05:00 on 4 November gives 5
// November for the same reason.
TEST(EventNormalization, AllDayEventsAreDatedInTheZone) {
    struct Row {
        const char* name;
        const char* zone;
        const char* start;
        const char* end;
        const char* pageStart;
        const char* pageEnd;
    };
    const Row rows[] = {
        {"one day ending at midnight", "Europe/Berlin", "2024-04-30T22:00:00Z",
         "2024-05-01T22:00:00Z", "2024-05-01T00:00:00", "2024-05-02T00:00:00"},
        {"one day ending at 23:59:59", "Europe/Berlin", "2024-04-30T22:00:00Z",
         "2024-05-01T21:59:59Z", "2024-05-01T00:00:00", "2024-05-02T00:00:00"},
        {"two days", "Europe/Berlin", "2024-04-30T22:00:00Z", "2024-05-02T22:00:00Z",
         "2024-05-01T00:00:00", "2024-05-03T00:00:00"},
        {"ending at its start", "Europe/Berlin", "2024-04-30T22:00:00Z", "2024-04-30T22:00:00Z",
         "2024-05-01T00:00:00", "2024-05-01T00:00:00"},
        // The 23-hour day on which Berlin moves to summer time.
        {"the spring-forward day", "Europe/Berlin", "2024-03-30T23:00:00Z", "2024-03-31T22:00:00Z",
         "2024-03-31T00:00:00", "2024-04-01T00:00:00"},
        // The 25-hour day on which New York moves back.
        {"the fall-back day", "America/New_York", "2024-11-03T04:00:00Z", "2024-11-04T05:00:00Z",
         "2024-11-03T00:00:00", "2024-11-04T00:00:00"},
        {"the same event seen from UTC", "UTC", "2024-11-03T04:00:00Z", "2024-11-04T05:00:00Z",
         "2024-11-03T00:00:00", "2024-11-05T00:00:00"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto e = timed(row.start, row.end);
        e.allDay = true;
        auto out = normalize(e, "Work", row.zone);
        ASSERT_TRUE(out.has_value());
        EXPECT_TRUE(out->allDay);
        EXPECT_EQ(out->start, row.pageStart);
        EXPECT_EQ(out->end, row.pageEnd);
        // The occurrence stays the UTC instant of the start and is not dated in the zone: the
        // first row starts on 1 May for the page but keeps 2024-04-30T22:00:00Z here.
        EXPECT_EQ(out->occurrence, std::string(row.start).substr(0, 19) + "Z");
    }
}

TEST(EventNormalization, BusyUnlessFreeOrDeclined) {
    struct Row {
        bool free;
        bool declined;
        bool busy;
    };
    // These are all four combinations; either flag alone is enough to make the event not busy.
    for (const Row row : {Row{false, false, true}, Row{true, false, false}, Row{false, true, false},
                          Row{true, true, false}}) {
        auto e = timed("2024-05-01T09:00:00Z", "2024-05-01T10:00:00Z");
        e.free = row.free;
        e.declined = row.declined;
        EXPECT_EQ(normalize(e)->busy, row.busy);
    }
}

}  // namespace
}  // namespace tovren
