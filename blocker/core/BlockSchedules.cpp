/*
 * Turns weekly windows into instants of a time zone. strips lays out one weekday as merged minute
 * ranges, and localDay and instantOfMinute place such ranges on real days. On top of these,
 * stretch finds the blocked interval around a moment, and nextEdge finds the next moment at which
 * a window or a stop begins or ends. A calendar lookup that fails travels as an empty optional,
 * and the callers skip that day or strip, or fall back.
 */
#include "blocker/core/BlockSchedules.h"

#include <algorithm>
#include <array>
#include <utility>

#include "support/ZonedCalendar.h"

namespace tovren {

namespace {

constexpr std::int64_t minutesPerDay = 1440;
// stretch looks this many days either side of the day asked about.
constexpr int stretchHorizonDays = 60;

bool hasDay(const BlockWindow& window, std::int64_t weekday) {
    return std::find(window.days.begin(), window.days.end(), weekday) != window.days.end();
}

// The engine's calendar of a zone: a clock time the zone skips resolves to
// the first instant after the gap, a repeated one to its first occurrence.
ZonedCalendar& calendarOf(std::string_view timeZone) {
    return ZonedCalendar::forZone(timeZone, ZonedCalendar::ClockChanges::firstInstant);
}

std::optional<BlockerDate> dateOf(std::optional<ZonedCalendar::Millis> millis) {
    if (!millis) return std::nullopt;
    return blockerDateFromUnixMillis(*millis);
}

// The first instant of the local day holding `date`.
std::optional<BlockerDate> startOfDayIn(ZonedCalendar& calendar, BlockerDate date) {
    return dateOf(calendar.instantAt(unixMillisFromBlockerDate(date), 0, 0));
}

// One local day: its midnight, the next midnight, and its weekday.
struct LocalDay {
    BlockerDate start = 0;
    BlockerDate next = 0;
    int weekday = 1;
};

std::optional<LocalDay> localDay(ZonedCalendar& calendar, BlockerDate today, std::int64_t offset) {
    auto start = dateOf(calendar.addingDays(unixMillisFromBlockerDate(today), offset));
    if (!start) return std::nullopt;
    // The next midnight comes from the calendar and not from adding 86400 seconds, because a day
    // with a clock change can last 23 or 25 hours.
    auto next = dateOf(calendar.addingDays(unixMillisFromBlockerDate(*start), 1));
    auto local = calendar.localTime(unixMillisFromBlockerDate(*start));
    if (!next || !local) return std::nullopt;
    return LocalDay{*start, *next, local->weekday};
}

std::optional<BlockerDate> instantOfMinute(ZonedCalendar& calendar, const LocalDay& day,
                                           std::int64_t minute) {
    // The borders of the day are taken as they stand. Minute 1440 would otherwise become hour 24,
    // which is not a clock time of this day.
    if (minute == 0) return day.start;
    if (minute == minutesPerDay) return day.next;
    return dateOf(calendar.instantAt(unixMillisFromBlockerDate(day.start),
                                     static_cast<int>(minute / 60), static_cast<int>(minute % 60)));
}

using Interval = std::pair<BlockerDate, BlockerDate>;

// The blocked intervals of one local day, in strip order.
std::vector<Interval> dayIntervals(ZonedCalendar& calendar, const LocalDay& day,
                                   const std::vector<BlockWindow>& windows) {
    std::vector<Interval> intervals;
    for (const auto& strip : BlockSchedules::strips(windows, day.weekday)) {
        auto from = instantOfMinute(calendar, day, strip.start);
        auto until = instantOfMinute(calendar, day, strip.end);
        if (!from || !until) continue;
        // A clock change can empty a strip: if the zone skips 02:00 to 03:00, a strip from 02:00
        // to 02:45 has both ends at the first instant after the gap and is dropped.
        if (*from < *until) intervals.emplace_back(*from, *until);
    }
    return intervals;
}

}  // namespace

std::vector<DayStrip> BlockSchedules::strips(const std::vector<BlockWindow>& windows, int weekday) {
    const int dayBefore = weekday == 1 ? 7 : weekday - 1;
    std::vector<DayStrip> result;
    for (const auto& window : windows) {
        if (!hasDay(window, weekday)) continue;
        if (window.start < window.end) {
            result.push_back({window.start, window.end});
        } else {
            // A window past midnight is split in two. Monday 1320 to 420 gives 1320 to 1440 here,
            // and the loop below gives 0 to 420 when asked about Tuesday.
            result.push_back({window.start, minutesPerDay});
        }
    }
    for (const auto& window : windows) {
        if (hasDay(window, dayBefore) && window.end < window.start)
            result.push_back({0, window.end});
    }
    // A window ending at 0 leaves an empty strip from 0 to 0 on the following day, which must not
    // survive as a strip of its own.
    std::erase_if(result, [](const DayStrip& strip) { return strip.start >= strip.end; });
    return merge(std::move(result));
}

std::vector<DayStrip> BlockSchedules::merge(std::vector<DayStrip> strips) {
    std::stable_sort(strips.begin(), strips.end(), [](const DayStrip& a, const DayStrip& b) {
        return a.start != b.start ? a.start < b.start : a.end < b.end;
    });
    std::vector<DayStrip> merged;
    for (const auto& strip : strips) {
        // Strips that only touch are joined too: 0 to 720 and 720 to 1440 become 0 to 1440.
        // isContinuous depends on this, since it compares with one strip for the whole day.
        if (!merged.empty() && strip.start <= merged.back().end) {
            merged.back().end = std::max(merged.back().end, strip.end);
        } else {
            merged.push_back(strip);
        }
    }
    return merged;
}

bool BlockSchedules::isContinuous(const std::vector<BlockWindow>& windows) {
    if (windows.empty()) return false;
    const std::vector<DayStrip> wholeDay{{0, minutesPerDay}};
    for (int weekday = 1; weekday <= 7; ++weekday) {
        if (strips(windows, weekday) != wholeDay) return false;
    }
    return true;
}

std::optional<ScheduleStretch> BlockSchedules::stretch(BlockerDate at,
                                                       const std::vector<BlockWindow>& windows,
                                                       std::string_view timeZone) {
    if (windows.empty()) return std::nullopt;
    auto& calendar = calendarOf(timeZone);
    auto today = startOfDayIn(calendar, at);
    if (!today) return std::nullopt;
    // With every minute of the week blocked there is no end to report. The search below would
    // widen up to the horizon and return its border as if blocking stopped there.
    if (isContinuous(windows)) return ScheduleStretch{*today, std::nullopt, true};

    // Intervals of different days meet only at midnights, so the stretch
    // holding `at` is found from the days around it; the range widens only
    // while the stretch reaches its edge, never past the horizon.
    struct Day {
        bool computed = false;
        std::optional<LocalDay> day;
        std::vector<Interval> intervals;
    };
    // Filled on demand, with offset -60 at index 0 and offset 60 at index 120. Each widening walks
    // the whole range again, but a day is computed only once.
    std::array<Day, 2 * stretchHorizonDays + 1> days;
    auto dayAt = [&](int offset) -> Day& {
        Day& entry = days[static_cast<std::size_t>(offset + stretchHorizonDays)];
        if (!entry.computed) {
            entry.computed = true;
            entry.day = localDay(calendar, *today, offset);
            if (entry.day) entry.intervals = dayIntervals(calendar, *entry.day, windows);
        }
        return entry;
    };

    int low = -1;
    int high = 1;
    while (true) {
        std::vector<Interval> pairs;
        for (int offset = low; offset <= high; ++offset) {
            const auto& intervals = dayAt(offset).intervals;
            pairs.insert(pairs.end(), intervals.begin(), intervals.end());
        }
        std::stable_sort(pairs.begin(), pairs.end(),
                         [](const Interval& a, const Interval& b) { return a.first < b.first; });
        std::vector<Interval> merged;
        for (const auto& pair : pairs) {
            if (!merged.empty() && pair.first <= merged.back().second) {
                merged.back().second = std::max(merged.back().second, pair.second);
            } else {
                merged.push_back(pair);
            }
        }
        auto holding = std::find_if(merged.begin(), merged.end(), [&](const Interval& interval) {
            // Intervals are half open: at the exact instant where one ends, the moment is no
            // longer blocked.
            return interval.first <= at && at < interval.second;
        });
        if (holding == merged.end()) return std::nullopt;

        bool widened = false;
        const auto& lowDay = dayAt(low).day;
        // An interval that begins at the midnight of the lowest day may continue from the day
        // before, so a week more is loaded. A day the calendar could not give also widens the
        // range. The lower bound goes -1, -8, -15 and so on to -57, then stops at -60.
        if (low > -stretchHorizonDays && (!lowDay || holding->first <= lowDay->start)) {
            low = std::max(-stretchHorizonDays, low - 7);
            widened = true;
        }
        const auto& highDay = dayAt(high).day;
        if (high < stretchHorizonDays && (!highDay || holding->second >= highDay->next)) {
            high = std::min(stretchHorizonDays, high + 7);
            widened = true;
        }
        // Reached when both ends lie inside the range or a bound sits at the horizon. The loop
        // ends because each other pass moves a bound that cannot go beyond 60 days.
        if (!widened) return ScheduleStretch{holding->first, holding->second, false};
    }
}

std::optional<BlockerDate> BlockSchedules::nextEdge(BlockerDate after,
                                                    const std::vector<BlockWindow>& windows,
                                                    const std::optional<WindowStop>& stop,
                                                    std::string_view timeZone) {
    std::optional<BlockerDate> best;
    auto consider = [&](BlockerDate candidate) {
        // Strictly later, so that asking again with the edge just returned moves on to the
        // following one.
        if (candidate > after && (!best || candidate < *best)) best = candidate;
    };
    if (stop) {
        consider(stop->from);
        consider(stop->until);
    }
    if (windows.empty()) return best;

    auto& calendar = calendarOf(timeZone);
    auto today = startOfDayIn(calendar, after);
    // Without a calendar the edges of the stop are still a valid answer.
    if (!today) return best;
    // Windows repeat weekly, so a lone Monday window whose edges have already passed today is met
    // again at offset 7.
    for (int offset = -1; offset <= 8; ++offset) {
        auto day = localDay(calendar, *today, offset);
        if (!day) continue;
        // Every instant of a day lies at or after its midnight.
        if (best && day->start > *best) break;
        // A day's boundaries grow with the minute, so its first one after
        // `after` is its earliest candidate.
        bool found = false;
        for (const auto& strip : strips(windows, day->weekday)) {
            for (auto minute : {strip.start, strip.end}) {
                auto instant = instantOfMinute(calendar, *day, minute);
                if (instant && *instant > after) {
                    consider(*instant);
                    found = true;
                    // Leaves only the two minutes of this strip; found then ends the strips of the
                    // day. Later days are still tried until one starts after the best candidate.
                    break;
                }
            }
            if (found) break;
        }
    }
    return best;
}

BlockerDate BlockSchedules::startOfDay(BlockerDate date, std::string_view timeZone) {
    auto start = startOfDayIn(calendarOf(timeZone), date);
    // If the calendar gives no midnight, the date itself is returned unchanged.
    return start ? *start : date;
}

BlockerDate BlockSchedules::nextMidnight(BlockerDate after, std::string_view timeZone) {
    auto& calendar = calendarOf(timeZone);
    auto today = startOfDayIn(calendar, after);
    if (today) {
        if (auto next = dateOf(calendar.addingDays(unixMillisFromBlockerDate(*today), 1)))
            return *next;
    }
    // The fallback is a plain 24 hours later, which keeps the result after the given date though
    // it need not be a midnight.
    return after + 86400;
}

}  // namespace tovren
