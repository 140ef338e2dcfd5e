/*
 * Works out on which day a recurring task comes next and appends that occurrence to the task list
 * when one is completed. addNextOccurrence first rules out tasks that do not recur, ended series
 * and series with a later open task, then asks nextRecurrenceDay for the day and builds the new
 * task from a copy of the completed one. Days are counted from the task's own day, not from today,
 * so completing a task late does not shift its series. The current time serves just to make the
 * new id.
 */
#include "workspace/TaskRecurrence.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <set>

#include "workspace/StoreValues.h"
#include "support/Ascii.h"

namespace tovren {

namespace {

using namespace std::chrono;

// Exactly "yyyy-MM-dd" naming a real Gregorian day. Calendar days carry no
// time of day, so day arithmetic on them is the same in every time zone.
std::optional<sys_days> parseDay(const std::string& text) {
    // The length and dashes are checked first and the digits next, so the std::stoi calls below
    // get nothing but digits and cannot throw.
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') {
        return std::nullopt;
    }
    for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
        if (!ascii::isDigit(text[i])) {
            return std::nullopt;
        }
    }
    int y = std::stoi(text.substr(0, 4));
    unsigned m = static_cast<unsigned>(std::stoi(text.substr(5, 2)));
    unsigned d = static_cast<unsigned>(std::stoi(text.substr(8, 2)));
    year_month_day day{year{y}, month{m}, std::chrono::day{d}};
    // Refuses well-formed text that names no day, such as February 30.
    if (!day.ok()) {
        return std::nullopt;
    }
    return sys_days{day};
}

std::string formatDay(sys_days value) {
    year_month_day day{value};
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(day.year()),
                  static_cast<unsigned>(day.month()), static_cast<unsigned>(day.day()));
    return text;
}

bool isWeekend(sys_days value) {
    unsigned wd = weekday{value}.c_encoding();  // 0 = Sunday
    return wd == 0 || wd == 6;
}

// The weekdays of a weekly series, when "recurrenceDays" is a non-empty
// array of integers.
std::optional<std::set<std::int64_t>> weeklyDays(const Json& task) {
    const Json* list = json::member(task, "recurrenceDays");
    if (!json::isArray(list) || list->empty()) {
        return std::nullopt;
    }
    std::set<std::int64_t> days;
    for (const Json& element : *list) {
        auto value = json::asIntegral(element);
        if (!value) {
            // One unusable element discards the whole list, and the series then moves on by seven
            // days.
            return std::nullopt;
        }
        days.insert(*value);
    }
    return days;
}

sys_days nextMonthly(const Json& task, sys_days from) {
    year_month_day today{from};
    // The month is advanced without a day, so going from January 31 cannot land on a February 31;
    // the day is chosen afterwards. December rolls over into the next year.
    year_month next = year_month{today.year(), today.month()} + months{1};
    auto lastDay =
        static_cast<unsigned>(year_month_day_last{next.year(), month_day_last{next.month()}}.day());

    // The anchor lets a series return to its day after a short month: with anchor 31, January 31
    // leads to February 28 and then to March 31. Without one, February 28 would lead to March 28.
    double anchor = static_cast<unsigned>(today.day());
    if (const Json* value = json::member(task, "recurrenceAnchorDay"); json::isNumber(value)) {
        // Kept as a double until it has been compared with the month's limits, since converting an
        // out-of-range double to unsigned is undefined. A fraction is dropped, so 15.9 counts as
        // 15.
        anchor = std::trunc(value->get<double>());
    }
    // An anchor outside the month keeps to the month's first or last day.
    unsigned dayOfMonth = anchor < 1         ? 1u
                          : anchor > lastDay ? lastDay
                                             : static_cast<unsigned>(anchor);
    return sys_days{next / std::chrono::day{dayOfMonth}};
}

}  // namespace

std::string base36(std::int64_t value) {
    static constexpr char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    bool negative = value < 0;
    // Negating in unsigned arithmetic also works for the smallest 64-bit value, whose positive
    // counterpart does not fit in a signed one.
    std::uint64_t magnitude =
        negative ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
    std::string text;
    // Runs at least once so that zero gives "0". Digits come out lowest first, hence the reversal
    // at the end: 71 yields "z", then "1", and becomes "1z".
    do {
        text += digits[magnitude % 36];
        magnitude /= 36;
    } while (magnitude != 0);
    if (negative) {
        text += '-';
    }
    std::reverse(text.begin(), text.end());
    return text;
}

std::optional<std::string> nextRecurrenceDay(const Json& task) {
    const std::string* dayText = json::stringOf(json::member(task, "dayISO"));
    const std::string* recurrence = json::stringOf(json::member(task, "recurrence"));
    if (!dayText || !recurrence) {
        return std::nullopt;
    }
    auto from = parseDay(*dayText);
    if (!from) {
        return std::nullopt;
    }
    if (*recurrence == "daily") {
        return formatDay(*from + days{1});
    }
    if (*recurrence == "weekdays") {
        sys_days next = *from + days{1};
        // From a Friday this passes over Saturday and Sunday and answers Monday.
        while (isWeekend(next)) {
            next += days{1};
        }
        return formatDay(next);
    }
    if (*recurrence == "weekly") {
        if (auto wanted = weeklyDays(task)) {
            // Starting at 1 means the task's own weekday comes round a week later. From a
            // Wednesday with days {1, 3}, five days ahead is Monday, which is 1, and is taken.
            // Numbers outside 0 to 6 match no day, so a list of nothing else falls through to
            // seven days ahead.
            for (int ahead = 1; ahead <= 7; ++ahead) {
                sys_days candidate = *from + days{ahead};
                if (wanted->contains(weekday{candidate}.c_encoding())) {
                    return formatDay(candidate);
                }
            }
        }
        return formatDay(*from + days{7});
    }
    if (*recurrence == "monthly") {
        return formatDay(nextMonthly(task, *from));
    }
    // An unknown rule continues no series (rather than repeating the same day).
    return std::nullopt;
}

void addNextOccurrence(Json& tasks, const Json& completed, std::int64_t nowMillis) {
    const std::string* recurrence = json::stringOf(json::member(completed, "recurrence"));
    const std::string* title = json::stringOf(json::member(completed, "title"));
    const std::string* dayText = json::stringOf(json::member(completed, "dayISO"));
    const std::string* completedId = json::stringOf(json::member(completed, "id"));
    if (!recurrence || *recurrence == "none" ||
        json::isTrue(json::member(completed, "seriesEnded")) || !title || !dayText ||
        !completedId || !tasks.is_array()) {
        return;
    }
    // Tasks are matched by title, not by series id, so an open task with the same title and a
    // later day holds back the new one even if it was made by hand.
    for (const Json& other : tasks) {
        const std::string* otherTitle = json::stringOf(json::member(other, "title"));
        if (!otherTitle || *otherTitle != *title || json::isTrue(json::member(other, "done"))) {
            continue;
        }
        const std::string* otherDay = json::stringOf(json::member(other, "dayISO"));
        // Days written as "yyyy-MM-dd" sort as text in calendar order. A missing day reads as
        // empty and so counts as earlier.
        if ((otherDay ? *otherDay : std::string()) > *dayText) {
            return;  // a later open occurrence already exists
        }
    }
    auto nextDay = nextRecurrenceDay(completed);
    if (!nextDay) {
        return;
    }
    Json occurrence = completed;
    // Completing "t1" at 1,700,000,000,000 gives "t1-loyw3v28". The suffix tells the occurrence
    // from the task it was copied from.
    occurrence["id"] = *completedId + "-" + base36(nowMillis);
    occurrence["done"] = false;
    occurrence["dayISO"] = *nextDay;
    // These members tell of the completed occurrence's own time and agent work, so the copy starts
    // without them; the other members, such as notes and the recurrence rule, carry over.
    for (const char* key : {"actualMin", "scheduledStart", "scheduledEnd", "agentSession",
                            "agentSessions", "agentDone", "agentDismissed"}) {
        occurrence.erase(key);
    }
    // The first completed task lends its id to the series, and later copies inherit it.
    if (!occurrence.contains("seriesId")) {
        occurrence["seriesId"] = *completedId;
    }
    tasks.push_back(std::move(occurrence));
}

}  // namespace tovren
