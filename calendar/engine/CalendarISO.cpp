/*
 * Converts between instants, date-time texts and day texts for the calendar. The zone rules come
 * from the zoned helpers and the date-time syntax from iso8601; the code here adds rounding,
 * padding and a tolerant split of day texts.
 */
#include "calendar/engine/CalendarISO.h"

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "support/ZonedCalendar.h"

namespace tovren {
namespace {

std::string dayText(const zoned::CivilDay& d) {
    char buffer[48];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d", d.year, d.month, d.day);
    return buffer;
}

// A piece between "-" as a decimal integer: digits with an optional leading
// "+", fitting in 64 bits.
std::optional<std::int64_t> decimal(std::string_view piece) {
    // from_chars accepts no leading plus, so one is removed first: "+5" gives 5, while "++5" still
    // fails.
    if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
    if (piece.empty()) return std::nullopt;
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    // Requiring the end of the piece rejects "12a", which would otherwise read as 12; the error
    // code covers overflow.
    if (error != std::errc{} || end != piece.data() + piece.size()) return std::nullopt;
    return value;
}

}  // namespace

namespace CalendarISO {

std::optional<SystemTime> parse(std::string_view text) { return iso8601::parse(text); }

std::string string(SystemTime t) {
    // floor also rounds down before 1970, where a plain cast would round toward zero: half a
    // second before the epoch becomes 23:59:59.
    return iso8601::format(std::chrono::floor<std::chrono::seconds>(t));
}

// The zone decides the day: 2024-05-01T23:30:00Z is "2024-05-02" in Europe/Berlin.
std::string day(SystemTime t, std::string_view zoneId) { return dayText(zoned::dayOf(t, zoneId)); }

}  // namespace CalendarISO

std::string flatMapNextDay(std::string_view dayTextIn, std::string_view zoneId) {
    std::vector<std::int64_t> numbers;
    std::size_t start = 0;
    // The bound includes the size so that a last piece is handled; start then becomes size + 1 and
    // the loop ends.
    while (start <= dayTextIn.size()) {
        std::size_t dash = dayTextIn.find('-', start);
        if (dash == std::string_view::npos) dash = dayTextIn.size();
        std::string_view piece = dayTextIn.substr(start, dash - start);
        if (!piece.empty()) {
            if (auto n = decimal(piece)) numbers.push_back(*n);
        }
        start = dash + 1;
    }
    if (numbers.size() == 3) {
        // A result is not guaranteed, and without one the text falls through to the plain answer
        // below.
        if (auto next = zoned::dayAfter(numbers[0], numbers[1], numbers[2], zoneId)) {
            return dayText(*next) + "T00:00:00";
        }
    }
    return std::string(dayTextIn) + "T00:00:00";
}

}  // namespace tovren
