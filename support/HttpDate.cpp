/*
 * Reads one fixed layout: the length and separators are checked first, then the numbers are read
 * from fixed offsets and put through a calendar check before they become a time.
 */
#include "support/HttpDate.h"

#include <array>
#include <chrono>
#include <string>

namespace tovren {
namespace {

// Takes digits alone, so a sign or space is refused; "08" gives 8.
std::optional<int> digits(std::string_view text, std::size_t at, std::size_t count) {
    if (at + count > text.size()) return std::nullopt;
    int value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

}  // namespace

std::optional<SystemTime> parseHttpDate(std::string_view text) {
    // "Sun, 06 Nov 1994 08:49:37 GMT": 29 characters.
    static constexpr std::array<std::string_view, 7> days{"Mon", "Tue", "Wed", "Thu",
                                                          "Fri", "Sat", "Sun"};
    static constexpr std::array<std::string_view, 12> months{
        "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // The fixed indexes and substr calls below rely on this length.
    if (text.size() != 29) return std::nullopt;
    bool dayKnown = false;
    for (auto d : days) dayKnown = dayKnown || text.substr(0, 3) == d;
    if (!dayKnown || text.substr(3, 2) != ", " || text[7] != ' ' || text[11] != ' ' ||
        text[16] != ' ' || text[19] != ':' || text[22] != ':' || text[25] != ' ')
        return std::nullopt;
    auto zone = text.substr(26);
    if (zone != "GMT" && zone != "UTC") return std::nullopt;
    // Stays 0 when no name matches, which the check below refuses; "Nov" at index 10 gives 11.
    int month = 0;
    for (std::size_t i = 0; i < months.size(); ++i)
        if (text.substr(8, 3) == months[i]) month = static_cast<int>(i) + 1;
    auto day = digits(text, 5, 2);
    auto year = digits(text, 12, 4);
    auto hour = digits(text, 17, 2);
    auto minute = digits(text, 20, 2);
    auto second = digits(text, 23, 2);
    // The optionals are tested for presence, not value, so hour 00 passes.
    if (!month || !day || !year || !hour || !minute || !second) return std::nullopt;
    if (*hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
    using namespace std::chrono;
    year_month_day date{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(month)),
                        std::chrono::day(static_cast<unsigned>(*day))};
    // Refuses days such as 31 February, which year_month_day can hold.
    if (!date.ok()) return std::nullopt;
    // For 08:49:37 this adds 28800 + 2940 + 37 = 31777 seconds to midnight.
    return SystemTime(sys_days(date)) + hours(*hour) + minutes(*minute) + seconds(*second);
}

}  // namespace tovren
