/*
 * Checks how weekly windows become day strips, continuous stretches and next edges, with expected
 * instants written in UTC. Windows hold minutes of the local day and weekdays from 1 for Monday.
 * Strips are cut at midnight, and stretches join them again across days. Small helpers parse the
 * ISO times and build the expected values, so most tests are tables of windows, a moment and an
 * answer. Separate cases cover clock changes in several zones, where a window's real length
 * differs from its minutes.
 */
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "blocker/core/BlockSchedules.h"
#include "BlockerTestSupport.h"

namespace tovren {
namespace {

using blockertest::dateOf;

const std::vector<int64_t> everyDay{1, 2, 3, 4, 5, 6, 7};

// The zone defaults to UTC, where local minutes and UTC times agree, so a test can be read without
// converting.
std::optional<ScheduleStretch> stretchAt(const char* iso, const std::vector<BlockWindow>& windows,
                                         const char* zone = "UTC") {
    return BlockSchedules::stretch(dateOf(iso), windows, zone);
}

// The false marks a stretch that ends; a continuous one has true and no end.
ScheduleStretch spanOf(const char* from, const char* until) {
    return ScheduleStretch{dateOf(from), dateOf(until), false};
}

TEST(BlockSchedulesTest, StripsPerWeekday) {
    // Monday 22:00 to 06:00. An end before the start runs into the next day, so Monday gets
    // 1320-1440, Tuesday gets 0-360 and Wednesday nothing.
    const std::vector<BlockWindow> overnight{{"n", {1}, 1320, 360}};
    EXPECT_EQ(BlockSchedules::strips(overnight, 1), (std::vector<DayStrip>{{1320, 1440}}));
    EXPECT_EQ(BlockSchedules::strips(overnight, 2), (std::vector<DayStrip>{{0, 360}}));
    EXPECT_TRUE(BlockSchedules::strips(overnight, 3).empty());

    // Sunday spills into Monday.
    const std::vector<BlockWindow> sunday{{"s", {7}, 1380, 60}};
    EXPECT_EQ(BlockSchedules::strips(sunday, 1), (std::vector<DayStrip>{{0, 60}}));

    // Touching windows become one strip.
    const std::vector<BlockWindow> touching{{"a", {1}, 540, 720}, {"b", {1}, 720, 900}};
    EXPECT_EQ(BlockSchedules::strips(touching, 1), (std::vector<DayStrip>{{540, 900}}));
}

TEST(BlockSchedulesTest, Merge) {
    EXPECT_TRUE(BlockSchedules::merge({}).empty());
    // The input is out of order on purpose. 0-60 and 60-120 touch and become 0-120, 650-660
    // vanishes inside 600-700, and 800-900 stands alone.
    EXPECT_EQ(BlockSchedules::merge({{600, 700}, {0, 60}, {60, 120}, {650, 660}, {800, 900}}),
              (std::vector<DayStrip>{{0, 120}, {600, 700}, {800, 900}}));
}

TEST(BlockSchedulesTest, Continuity) {
    // An end of 0 means the closing midnight, so the halves meet at noon and again at midnight and
    // leave no gap.
    const std::vector<BlockWindow> halves{{"am", everyDay, 0, 720}, {"pm", everyDay, 720, 0}};
    EXPECT_TRUE(BlockSchedules::isContinuous(halves));
    EXPECT_FALSE(BlockSchedules::isContinuous({}));
    // Day 7 is missing from the morning window, so Sunday 00:00-12:00 is open and one gap is
    // enough to end continuity.
    EXPECT_FALSE(BlockSchedules::isContinuous(
        {{"am", {1, 2, 3, 4, 5, 6}, 0, 720}, {"pm", everyDay, 720, 0}}));

    // A continuous schedule answers from the start of the day asked about.
    EXPECT_EQ(stretchAt("2024-01-03T15:20:00Z", halves),
              (ScheduleStretch{dateOf("2024-01-03T00:00:00Z"), std::nullopt, true}));
}

TEST(BlockSchedulesTest, StretchesInUtc) {
    // 2024-01-01 is a Monday.
    const std::vector<BlockWindow> mondayNight{{"n", {1}, 1320, 360}};
    // These touch at 12:00, so a moment in the second window must report 09:00, the start of the
    // first.
    const std::vector<BlockWindow> mornings{{"a", {1}, 540, 720}, {"b", {1}, 720, 900}};
    const std::vector<BlockWindow> nightly{{"n", everyDay, 1200, 480}};
    struct Case {
        const char* label;
        std::vector<BlockWindow> windows;
        const char* at;
        std::optional<ScheduleStretch> expected;
    };
    // A stretch includes its start and excludes its end: 22:00 is inside, while 06:00 exactly
    // answers nothing. For the nightly window, 20:00 to 08:00, the morning row must look back to
    // the evening before to find its start.
    const std::vector<Case> cases{
        {"inside an overnight window", mondayNight, "2024-01-01T23:00:00Z",
         spanOf("2024-01-01T22:00:00Z", "2024-01-02T06:00:00Z")},
        {"at its end", mondayNight, "2024-01-02T06:00:00Z", std::nullopt},
        {"at its start", mondayNight, "2024-01-01T22:00:00Z",
         spanOf("2024-01-01T22:00:00Z", "2024-01-02T06:00:00Z")},
        {"touching windows", mornings, "2024-01-01T12:30:00Z",
         spanOf("2024-01-01T09:00:00Z", "2024-01-01T15:00:00Z")},
        {"every night, evening", nightly, "2024-01-03T23:00:00Z",
         spanOf("2024-01-03T20:00:00Z", "2024-01-04T08:00:00Z")},
        {"every night, morning", nightly, "2024-01-03T07:00:00Z",
         spanOf("2024-01-02T20:00:00Z", "2024-01-03T08:00:00Z")},
        {"every night, daytime", nightly, "2024-01-03T12:00:00Z", std::nullopt},
        {"no windows", {}, "2024-01-03T12:00:00Z", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(stretchAt(c.at, c.windows), c.expected) << c.label;
}

TEST(BlockSchedulesTest, StretchJoinsDaysAcrossMidnight) {
    // Blocked all week except Wednesday 23:00-24:00: a stretch runs from
    // Thursday 00:00 to the next Wednesday 23:00, over six midnights.
    std::vector<BlockWindow> windows{{"day", everyDay, 0, 1380},
                                     {"late", {1, 2, 4, 5, 6, 7}, 1380, 0}};
    // Asked on Monday, the search has to go both ways: back over the weekend to Thursday 28
    // December and on to Wednesday at 23:00.
    EXPECT_EQ(stretchAt("2024-01-01T12:00:00Z", windows),
              spanOf("2023-12-28T00:00:00Z", "2024-01-03T23:00:00Z"));
    EXPECT_EQ(stretchAt("2024-01-04T05:00:00Z", windows),
              spanOf("2024-01-04T00:00:00Z", "2024-01-10T23:00:00Z"));
    // 23:30 on Wednesday falls in the week's one open hour.
    EXPECT_EQ(stretchAt("2024-01-03T23:30:00Z", windows), std::nullopt);
}

TEST(BlockSchedulesTest, DaylightSavingChanges) {
    struct Case {
        const char* label;
        const char* zone;
        std::vector<BlockWindow> windows;
        const char* at;
        std::optional<ScheduleStretch> expected;
    };
    // The instants follow from the offset in force at each end. Window 150-240 in New York starts
    // at the shifted 03:00 EDT, 07:00 UTC, and ends at 04:00 EDT, 08:00 UTC, so it lasts one hour
    // instead of 90 minutes. Window 90-120 runs from 01:30 EDT, 05:30 UTC, to 02:00 EST, 07:00
    // UTC, so 30 minutes become 90. The Berlin long night goes from 22:00 CEST to 06:00 CET, nine
    // hours.
    const std::vector<Case> cases{
        // New York springs forward on Sunday 2024-03-10 at 02:00 (to 03:00 EDT):
        // a window from 02:30 starts at 03:00.
        {"New York, start in the gap",
         "America/New_York",
         {{"w", {7}, 150, 240}},
         "2024-03-10T07:30:00Z",
         spanOf("2024-03-10T07:00:00Z", "2024-03-10T08:00:00Z")},
        {"New York, before the shifted start",
         "America/New_York",
         {{"w", {7}, 150, 240}},
         "2024-03-10T06:59:00Z",
         std::nullopt},
        // ...and falls back on Sunday 2024-11-03 (01:00-02:00 twice): 01:30
        // is its first occurrence (EDT), 02:00 exists once (EST).
        {"New York, repeated hour",
         "America/New_York",
         {{"w", {7}, 90, 120}},
         "2024-11-03T06:45:00Z",
         spanOf("2024-11-03T05:30:00Z", "2024-11-03T07:00:00Z")},
        // An overnight window across the night the clocks go forward is an
        // hour shorter.
        {"New York, short night",
         "America/New_York",
         {{"n", everyDay, 1320, 360}},
         "2024-03-10T05:00:00Z",
         spanOf("2024-03-10T03:00:00Z", "2024-03-10T10:00:00Z")},
        // Berlin springs forward on Sunday 2024-03-31 at 02:00 (to 03:00 CEST).
        {"Berlin, start in the gap",
         "Europe/Berlin",
         {{"w", {7}, 135, 195}},
         "2024-03-31T01:05:00Z",
         spanOf("2024-03-31T01:00:00Z", "2024-03-31T01:15:00Z")},
        {"Berlin, short night",
         "Europe/Berlin",
         {{"n", everyDay, 1320, 360}},
         "2024-03-30T22:00:00Z",
         spanOf("2024-03-30T21:00:00Z", "2024-03-31T04:00:00Z")},
        // ...and falls back on Sunday 2024-10-27 (02:00-03:00 twice).
        {"Berlin, repeated hour",
         "Europe/Berlin",
         {{"w", {7}, 150, 180}},
         "2024-10-27T01:10:00Z",
         spanOf("2024-10-27T00:30:00Z", "2024-10-27T02:00:00Z")},
        {"Berlin, long night",
         "Europe/Berlin",
         {{"n", everyDay, 1320, 360}},
         "2024-10-27T03:00:00Z",
         spanOf("2024-10-26T20:00:00Z", "2024-10-27T05:00:00Z")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(stretchAt(c.at, c.windows, c.zone), c.expected) << c.label;
}

// An edge lies strictly after the moment asked about: at 00:00 the answer is 06:00, not 00:00
// itself. Midnight counts when a strip is cut there, even though blocking goes on, but the open
// midnights of the week ahead are passed over.
TEST(BlockSchedulesTest, NextEdge) {
    const std::vector<BlockWindow> mondayNight{{"n", {1}, 1320, 360}};
    struct Case {
        const char* label;
        std::vector<BlockWindow> windows;
        std::optional<WindowStop> stop;
        const char* after;
        const char* zone;
        std::optional<BlockerDate> expected;
    };
    // Both the start and the end of a stop are edges; when a window also has one ahead, the
    // earlier wins.
    const WindowStop stop{dateOf("2024-01-03T10:00:00Z"), dateOf("2024-01-03T22:00:00Z")};
    // In the last row 06:10 UTC is 01:10 in the second pass of the repeated hour. The 01:30 start
    // belongs to the first pass and is already over, so the next edge is 02:00 EST, not 06:30 UTC.
    const std::vector<Case> cases{
        {"midnight inside an overnight window", mondayNight, std::nullopt, "2024-01-01T23:00:00Z",
         "UTC", dateOf("2024-01-02T00:00:00Z")},
        {"its end", mondayNight, std::nullopt, "2024-01-02T00:00:00Z", "UTC",
         dateOf("2024-01-02T06:00:00Z")},
        {"a week ahead", mondayNight, std::nullopt, "2024-01-02T07:00:00Z", "UTC",
         dateOf("2024-01-08T22:00:00Z")},
        {"no windows, no stop", {}, std::nullopt, "2024-01-03T09:00:00Z", "UTC", std::nullopt},
        {"stop ahead", {}, stop, "2024-01-03T09:00:00Z", "UTC", dateOf("2024-01-03T10:00:00Z")},
        {"inside the stop",
         {},
         stop,
         "2024-01-03T12:00:00Z",
         "UTC",
         dateOf("2024-01-03T22:00:00Z")},
        {"at the stop's end", {}, stop, "2024-01-03T22:00:00Z", "UTC", std::nullopt},
        {"strip before the stop", mondayNight, stop, "2024-01-03T09:00:00Z", "UTC",
         dateOf("2024-01-03T10:00:00Z")},
        {"Berlin, start in the gap",
         {{"w", {7}, 135, 195}},
         std::nullopt,
         "2024-03-31T00:30:00Z",
         "Europe/Berlin",
         dateOf("2024-03-31T01:00:00Z")},
        {"New York, end after the repeated hour",
         {{"w", {7}, 90, 120}},
         std::nullopt,
         "2024-11-03T06:10:00Z",
         "America/New_York",
         dateOf("2024-11-03T07:00:00Z")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(BlockSchedules::nextEdge(dateOf(c.after), c.windows, c.stop, c.zone), c.expected)
            << c.label;
    }
}

// In the Sao Paulo case the day begins at 01:00 local time, two hours behind UTC, hence 03:00 UTC.
TEST(BlockSchedulesTest, Midnights) {
    EXPECT_EQ(BlockSchedules::nextMidnight(dateOf("2024-01-03T15:00:00Z"), "UTC"),
              dateOf("2024-01-04T00:00:00Z"));
    // The day the clocks go back has 25 hours.
    EXPECT_EQ(BlockSchedules::nextMidnight(dateOf("2024-10-27T12:00:00Z"), "Europe/Berlin"),
              dateOf("2024-10-27T23:00:00Z"));
    // Sao Paulo skipped midnight on 2018-11-04: that day began at 01:00.
    EXPECT_EQ(BlockSchedules::nextMidnight(dateOf("2018-11-03T15:00:00Z"), "America/Sao_Paulo"),
              dateOf("2018-11-04T03:00:00Z"));
    // 15:00 UTC is exactly midnight of 4 January in Tokyo, so the instant is its own start of day
    // and does not fall back to the day before.
    EXPECT_EQ(BlockSchedules::startOfDay(dateOf("2024-01-03T15:00:00Z"), "Asia/Tokyo"),
              dateOf("2024-01-03T15:00:00Z"));
}

TEST(WindowStopTest, HalfOpen) {
    const WindowStop stop{100, 200};
    EXPECT_TRUE(stop.contains(100));
    EXPECT_TRUE(stop.contains(199.5));
    EXPECT_FALSE(stop.contains(200));
    EXPECT_FALSE(stop.contains(99));
}

}  // namespace
}  // namespace tovren
