/*
 * Tests the conversions between clock instants, ISO 8601 text and Unix milliseconds. Expected
 * values are plain integers: atMicros turns microseconds into an instant on the way in, and
 * toUnixMillis turns a parsed instant back into a number to compare. Two rules run through the
 * cases: precision is cut toward the past, also before 1970, and instants outside the years 0001
 * to 9999 are clamped when written. The round trips tie writer and reader together, so a change to
 * one side alone shows up.
 */
#include "support/Iso8601.h"

#include <limits>

#include <gtest/gtest.h>

namespace tovren {
namespace {

using namespace std::chrono_literals;

// The implicit conversion compiles only while the clock's ticks are at least as fine as a
// microsecond.
SystemTime atMicros(std::int64_t us) { return SystemTime{std::chrono::microseconds{us}}; }

TEST(Iso8601Format, WholeAndFractionalForms) {
    struct Case {
        std::int64_t micros;
        const char* whole;
        const char* fractional;
    };
    // Digits are cut, not rounded: 1735787045678'900 lies at 05.6789 seconds and is written
    // 05.678. For -1'000'001 the floor to seconds is -2, hence 23:59:58, and the 999'999
    // microseconds left over give .999.
    const Case cases[] = {
        {0, "1970-01-01T00:00:00Z", "1970-01-01T00:00:00.000Z"},
        {1735787045678'900, "2025-01-02T03:04:05Z", "2025-01-02T03:04:05.678Z"},
        {951782400000'000, "2000-02-29T00:00:00Z", "2000-02-29T00:00:00.000Z"},
        {1'999, "1970-01-01T00:00:00Z", "1970-01-01T00:00:00.001Z"},
        // Before 1970 the fraction is cut toward the past, not toward zero.
        {-1, "1969-12-31T23:59:59Z", "1969-12-31T23:59:59.999Z"},
        {-1'000, "1969-12-31T23:59:59Z", "1969-12-31T23:59:59.999Z"},
        {-1'000'001, "1969-12-31T23:59:58Z", "1969-12-31T23:59:58.999Z"},
        {-86400'000'000, "1969-12-31T00:00:00Z", "1969-12-31T00:00:00.000Z"},
        {-2208988800000'000, "1900-01-01T00:00:00Z", "1900-01-01T00:00:00.000Z"},
        // The ends of the date format, years 0001 and 9999.
        {-62135596800000'000, "0001-01-01T00:00:00Z", "0001-01-01T00:00:00.000Z"},
        {253402300799999'999, "9999-12-31T23:59:59Z", "9999-12-31T23:59:59.999Z"},
        {10413792000000'000, "2300-01-01T00:00:00Z", "2300-01-01T00:00:00.000Z"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(iso8601::format(atMicros(c.micros)), c.whole) << c.micros;
        EXPECT_EQ(iso8601::formatFractional(atMicros(c.micros)), c.fractional) << c.micros;
    }
}

TEST(Iso8601Format, InstantsBeyondTheDateFormatAreWrittenAtItsEnds) {
    // The writer never writes text the reader refuses, and must not overflow
    // while splitting off the day.
    EXPECT_EQ(iso8601::format(SystemTime::min()), "0001-01-01T00:00:00Z");
    // The clamp ends at .999 and not at .000, the last instant that three digits can express.
    EXPECT_EQ(iso8601::formatFractional(SystemTime::max()), "9999-12-31T23:59:59.999Z");
    EXPECT_TRUE(iso8601::parse(iso8601::formatFractional(SystemTime::max())));
}

TEST(Iso8601Parse, TableOfForms) {
    using Millis = std::optional<std::int64_t>;
    // A row states what three readers make of one text: parse takes both forms, parseWholeSeconds
    // refuses a fraction and parseFractional demands one. An empty value means refusal.
    struct Case {
        const char* text;
        Millis any;         // parse
        Millis whole;       // parseWholeSeconds
        Millis fractional;  // parseFractional
    };
    constexpr std::int64_t base = 1735787045000;  // 2025-01-02T03:04:05Z
    // The offset is subtracted to reach UTC: 05:04:05+02:00 is 03:04:05Z, and 22:34:05-04:30 on 1
    // January passes midnight to 03:04:05Z on the 2nd. Fraction digits finer than the clock keeps
    // are accepted and lost.
    const Case cases[] = {
        {"2025-01-02T03:04:05Z", base, base, {}},
        {"2025-01-02T03:04:05.678Z", base + 678, {}, base + 678},
        {"2025-01-02T03:04:05.6Z", base + 600, {}, base + 600},
        {"2025-01-02T03:04:05.0000000000001Z", base, {}, base},
        {"2025-01-02T05:04:05+02:00", base, base, {}},
        {"2025-01-01T22:34:05-04:30", base, base, {}},
        {"2025-01-02T03:04:05-00:00", base, base, {}},
        {"2025-01-02T04:04:05.5+01:00", base + 500, {}, base + 500},
        {"2024-02-29T00:00:00Z", 1709164800000, 1709164800000, {}},
        {"1900-01-01T00:00:00Z", -2208988800000, -2208988800000, {}},
        {"1969-12-31T23:59:59.999Z", -1, {}, -1},
        // Far dates a stored document may hold.
        {"2300-01-01T00:00:00Z", 10413792000000, 10413792000000, {}},
        {"9999-12-31T23:59:59.999Z", 253402300799999, {}, 253402300799999},
        {"0001-01-01T00:00:00Z", -62135596800000, -62135596800000, {}},
    };
    for (const auto& c : cases) {
        // Zero is a valid instant, so a refusal must stay an empty value and not turn into 0.
        auto millis = [](std::optional<SystemTime> t) -> Millis {
            if (!t) {
                return std::nullopt;
            }
            return toUnixMillis(*t);
        };
        EXPECT_EQ(millis(iso8601::parse(c.text)), c.any) << c.text;
        EXPECT_EQ(millis(iso8601::parseWholeSeconds(c.text)), c.whole) << c.text;
        EXPECT_EQ(millis(iso8601::parseFractional(c.text)), c.fractional) << c.text;
    }
}

TEST(Iso8601Parse, KeepsMicroseconds) {
    auto t = iso8601::parse("1970-01-01T00:00:01.123456789Z");
    ASSERT_TRUE(t);
    // The last digits are cut: .123456789 gives 123'456 microseconds, where rounding would give
    // 123'457.
    EXPECT_EQ(*t, atMicros(1'123'456));
}

TEST(Iso8601Parse, Refusals) {
    // With its offset applied the last row would be 0001-01-01T00:00:00Z, which is in range. It is
    // refused all the same, so the year as written counts too.
    for (const char* bad : {
             "",
             "2023-02-29T00:00:00Z",  // not a leap year
             "2025-04-31T00:00:00Z",
             "2025-13-01T00:00:00Z",
             "2025-00-10T00:00:00Z",
             "2025-01-00T00:00:00Z",
             "2025-01-02T24:00:00Z",
             "2025-01-02T03:60:00Z",
             "2025-01-02T03:04:60Z",  // no leap seconds
             "2025-01-02T03:04:05",   // no zone
             "2025-01-02t03:04:05Z",
             "2025-01-02T03:04:05z",
             "2025-01-02 03:04:05Z",
             "2025-01-02T03:04:05.Z",
             "2025-01-02T03:04:05,5Z",
             "2025-01-02T03:04:05+0200",
             "2025-01-02T03:04:05+02",
             "2025-01-02T03:04:05+24:00",
             "2025-01-02T03:04:05+02:60",
             "2025-01-02T03:04:05Z ",
             " 2025-01-02T03:04:05Z",
             "2025-1-02T03:04:05Z",
             "+2025-01-02T03:04:05Z",
             "2025-01-02",
             "0000-01-01T00:00:00Z",  // before the first year of the format
             "0000-12-31T23:00:00-01:00",
         }) {
        EXPECT_FALSE(iso8601::parse(bad)) << bad;
    }
}

TEST(Iso8601Parse, RoundTripsFormattedText) {
    for (std::int64_t ms : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{1735787045678},
                            std::int64_t{-2208988800001}, std::int64_t{10413792000001},
                            std::int64_t{-62135596800000}, std::int64_t{253402300799999}}) {
        const SystemTime t = fromUnixMillis(ms);
        EXPECT_EQ(iso8601::parseFractional(iso8601::formatFractional(t)), t) << ms;
        // format drops the fraction, so the comparison is with the floor. For -1 the text is
        // 1969-12-31T23:59:59Z, which is second -1; truncation would give 0.
        EXPECT_EQ(iso8601::parseWholeSeconds(iso8601::format(t)),
                  std::chrono::floor<std::chrono::seconds>(t))
            << ms;
    }
}

TEST(UnixMillis, FloorsAndClamps) {
    EXPECT_EQ(toUnixMillis(atMicros(1'999)), 1);
    EXPECT_EQ(toUnixMillis(atMicros(-1)), -1);
    EXPECT_EQ(toUnixMillis(atMicros(-1'000)), -1);
    EXPECT_EQ(toUnixMillis(atMicros(-1'001)), -2);
    EXPECT_EQ(fromUnixMillis(-1), atMicros(-1'000));
    EXPECT_EQ(toUnixMillis(fromUnixMillis(1735787045678)), 1735787045678);
    // Beyond the clock's range the reading saturates instead of wrapping.
    constexpr auto int64Max = std::numeric_limits<std::int64_t>::max();
    constexpr auto int64Min = std::numeric_limits<std::int64_t>::min();
    EXPECT_EQ(toUnixMillis(fromUnixMillis(int64Max)), toUnixMillis(SystemTime::max()));
    // The clock's minimum is not a whole millisecond, so its floor lies just below the range and
    // the clamp lands one higher. With 64-bit microseconds the minimum is -9223372036854775'808,
    // its floor is -9223372036854776 ms, and the first millisecond in range is -9223372036854775.
    // At the upper end the floor is already in range.
    EXPECT_EQ(toUnixMillis(fromUnixMillis(int64Min)), toUnixMillis(SystemTime::min()) + 1);
}

}  // namespace
}  // namespace tovren
