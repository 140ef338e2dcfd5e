#include "support/Iso8601.h"
#include "support/Ascii.h"

#include <algorithm>
#include <cstdio>
#include <limits>

namespace tovren {

namespace {

using std::chrono::days;
using std::chrono::floor;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Formats the calendar fields of t, floored to whole seconds, and appends
// the milliseconds when asked. Floor (not truncation toward zero) keeps times
// before 1970 on the right second.
std::string formatUtc(SystemTime t, bool withMillis) {
    // Instants outside the format's years 0001-9999 are written at its ends,
    // so the writer never produces text the reader refuses.
    constexpr SystemTime first{std::chrono::microseconds{-62'135'596'800'000'000}};
    constexpr SystemTime last{std::chrono::microseconds{253'402'300'799'999'999}};
    t = std::clamp(t, first, last);
    // Work in milliseconds: day arithmetic in nanoseconds could overflow
    // near the ends of the clock's range.
    const auto totalMillis = floor<milliseconds>(t.time_since_epoch());
    const auto dayStart = floor<days>(totalMillis);
    const std::chrono::year_month_day date{std::chrono::sys_days{dayStart}};
    const auto ms = (totalMillis - dayStart).count();
    const long long secondOfDay = ms / 1000;
    const int hour = static_cast<int>(secondOfDay / 3600);
    const int minute = static_cast<int>(secondOfDay / 60 % 60);
    const int second = static_cast<int>(secondOfDay % 60);

    char buffer[40];
    int length;
    if (withMillis) {
        length = std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ",
                               static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                               static_cast<unsigned>(date.day()), hour, minute, second,
                               static_cast<int>(ms % 1000));
    } else {
        length = std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02dZ",
                               static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                               static_cast<unsigned>(date.day()), hour, minute, second);
    }
    return std::string(buffer, static_cast<std::size_t>(length));
}

enum class Fraction { optional, refused, required };

class Reader {
public:
    explicit Reader(std::string_view text) : text_(text) {}

    // Exactly `count` ASCII digits.
    bool digits(std::size_t count, int& value) {
        if (text_.size() - pos_ < count) {
            return false;
        }
        int v = 0;
        for (std::size_t i = 0; i < count; ++i) {
            char c = text_[pos_ + i];
            if (!ascii::isDigit(c)) {
                return false;
            }
            v = v * 10 + (c - '0');
        }
        pos_ += count;
        value = v;
        return true;
    }

    bool literal(char c) {
        if (pos_ < text_.size() && text_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }

    bool peekDigit() const { return pos_ < text_.size() && ascii::isDigit(text_[pos_]); }

    char next() { return text_[pos_++]; }
    bool atEnd() const { return pos_ == text_.size(); }

private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

std::optional<SystemTime> parseUtc(std::string_view text, Fraction fraction) {
    Reader r(text);
    int year, month, day, hour, minute, second;
    if (!r.digits(4, year) || !r.literal('-') || !r.digits(2, month) || !r.literal('-') ||
        !r.digits(2, day) || !r.literal('T') || !r.digits(2, hour) || !r.literal(':') ||
        !r.digits(2, minute) || !r.literal(':') || !r.digits(2, second)) {
        return std::nullopt;
    }

    // Fraction digits beyond nanoseconds are read and dropped.
    long long fractionNanos = 0;
    bool hasFraction = false;
    if (r.literal('.')) {
        if (!r.peekDigit()) {
            return std::nullopt;
        }
        hasFraction = true;
        long long scale = 100'000'000;
        while (r.peekDigit()) {
            fractionNanos += (r.next() - '0') * scale;
            scale /= 10;
        }
    }
    if ((fraction == Fraction::refused && hasFraction) ||
        (fraction == Fraction::required && !hasFraction)) {
        return std::nullopt;
    }

    int offsetMinutes = 0;
    if (!r.literal('Z')) {
        int sign;
        if (r.literal('+')) {
            sign = 1;
        } else if (r.literal('-')) {
            sign = -1;
        } else {
            return std::nullopt;
        }
        int offsetHour, offsetMinute;
        if (!r.digits(2, offsetHour) || !r.literal(':') || !r.digits(2, offsetMinute) ||
            offsetHour > 23 || offsetMinute > 59) {
            return std::nullopt;
        }
        offsetMinutes = sign * (offsetHour * 60 + offsetMinute);
    }
    if (!r.atEnd()) {
        return std::nullopt;
    }

    const std::chrono::year_month_day date{std::chrono::year{year},
                                           std::chrono::month{static_cast<unsigned>(month)},
                                           std::chrono::day{static_cast<unsigned>(day)}};
    if (year < 1 || !date.ok() || hour > 23 || minute > 59 || second > 59) {
        return std::nullopt;
    }

    // Whole seconds fit easily in 64 bits for years 0001-9999, and so do the
    // clock's ticks; the check stays for a clock of finer ticks.
    const long long wholeSeconds =
        std::chrono::sys_days{date}.time_since_epoch().count() * 86400LL + hour * 3600LL +
        minute * 60LL + second - offsetMinutes * 60LL;
    using Rep = SystemTime::duration::rep;
    using Period = SystemTime::duration::period;
    static_assert(Period::num == 1);
    constexpr long long ticksPerSecond = Period::den;
    const long long maxSeconds = std::numeric_limits<Rep>::max() / ticksPerSecond;
    const long long minSeconds = std::numeric_limits<Rep>::min() / ticksPerSecond;
    // Keep one second of margin on each side so the fraction cannot overflow.
    if (wholeSeconds >= maxSeconds || wholeSeconds <= minSeconds) {
        return std::nullopt;
    }
    // The fraction is cut to the clock's ticks on its own: a sum in
    // nanoseconds would overflow for far years.
    const auto ticks = std::chrono::duration_cast<SystemTime::duration>(seconds{wholeSeconds}) +
                       std::chrono::duration_cast<SystemTime::duration>(nanoseconds{fractionNanos});
    return SystemTime{ticks};
}

}  // namespace

namespace iso8601 {

std::string format(SystemTime t) { return formatUtc(t, false); }

std::string formatFractional(SystemTime t) { return formatUtc(t, true); }

std::optional<SystemTime> parse(std::string_view text) {
    return parseUtc(text, Fraction::optional);
}

std::optional<SystemTime> parseWholeSeconds(std::string_view text) {
    return parseUtc(text, Fraction::refused);
}

std::optional<SystemTime> parseFractional(std::string_view text) {
    return parseUtc(text, Fraction::required);
}

}  // namespace iso8601

SystemTime systemNow() {
    return std::chrono::time_point_cast<SystemTime::duration>(std::chrono::system_clock::now());
}

std::int64_t toUnixMillis(SystemTime t) {
    return floor<milliseconds>(t.time_since_epoch()).count();
}

SystemTime fromUnixMillis(std::int64_t ms) {
    // Clamp to what the clock can hold rather than overflow.
    using Duration = SystemTime::duration;
    constexpr auto ticksPerMilli = std::chrono::duration_cast<Duration>(milliseconds{1}).count();
    constexpr auto maxMillis = std::numeric_limits<Duration::rep>::max() / ticksPerMilli;
    constexpr auto minMillis = std::numeric_limits<Duration::rep>::min() / ticksPerMilli;
    if (ms > maxMillis) {
        ms = maxMillis;
    } else if (ms < minMillis) {
        ms = minMillis;
    }
    return SystemTime{std::chrono::duration_cast<Duration>(milliseconds{ms})};
}

}  // namespace tovren
