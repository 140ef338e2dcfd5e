/*
 * Formats instants and days, rounds coordinates and cleans display text, leaning on the ISO 8601,
 * zoned calendar and ICU helpers. The place key goes through the coordinate rounding, so nearby
 * positions that round alike share one key. Text cleaning decodes UTF-8 one scalar at a time and
 * finds the trim bounds in the same pass.
 */
#include "weather/core/SkyHelpers.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cmath>
#include <cstdio>

#include "support/TextPrefix.h"
#include "support/ZonedCalendar.h"

namespace tovren {

namespace SkyISO {

std::string string(SystemTime t) { return iso8601::formatFractional(t); }

std::optional<SystemTime> date(std::string_view text) {
    if (auto t = iso8601::parseFractional(text)) return t;
    return iso8601::parseWholeSeconds(text);
}

std::string day(SystemTime t, std::string_view zoneId) {
    const zoned::CivilDay civil = zoned::dayOf(t, zoneId);
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d", civil.year, civil.month, civil.day);
    return buffer;
}

SystemTime endOfDay(SystemTime t, std::string_view zoneId) {
    return zoned::addDays(zoned::startOfDay(t, zoneId), 1, zoneId);
}

}  // namespace SkyISO

namespace SkyRound {

// Works on the absolute value so both signs round alike: -0.125 gives 12.5, then floor(13.0) = 13,
// so -0.13. For -0.004 the floor is 0, and the early return drops the sign.
double coordinate(double x) {
    if (!std::isfinite(x)) return x;
    const double r = std::floor(std::fabs(x) * 100 + 0.5) / 100;
    if (r == 0) return 0.0;
    return std::copysign(r, x);
}

std::string placeKey(double lat, double lon) {
    char buffer[128];
    // Rounding first matters: printf alone would write -0.004 as -0.00.
    std::snprintf(buffer, sizeof buffer, "%.2f,%.2f", coordinate(lat), coordinate(lon));
    return buffer;
}

}  // namespace SkyRound

namespace SkyText {
namespace {

bool isBreak(UChar32 c) {
    return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

bool isTrimmed(UChar32 c) {
    if ((c >= 0x09 && c <= 0x0D) || c == 0x85) return true;
    const auto type = u_charType(c);
    return type == U_SPACE_SEPARATOR || type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR;
}

}  // namespace

std::optional<std::string> plain(const std::optional<std::string>& text, std::size_t limit) {
    if (!text) return std::nullopt;
    // Scalars with their byte ranges in the cleaned text, for trimming.
    std::string cleaned;
    cleaned.reserve(text->size());
    std::size_t first = std::string::npos;  // start of the first kept scalar
    std::size_t last = 0;                   // end of the last kept scalar
    const auto* bytes = reinterpret_cast<const uint8_t*>(text->data());
    const auto length = static_cast<int32_t>(text->size());
    int32_t i = 0;
    while (i < length) {
        const int32_t start = i;
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        // U8_NEXT gives a negative value for malformed bytes; they are copied unchanged and count
        // as content, not as blanks.
        const auto type = c < 0 ? static_cast<int8_t>(U_UNASSIGNED) : u_charType(c);
        const bool blank =
            c >= 0 && (type == U_CONTROL_CHAR || type == U_FORMAT_CHAR || isBreak(c));
        const std::size_t at = cleaned.size();
        if (blank) {
            cleaned.push_back(' ');
        } else {
            cleaned.append(text->data() + start, static_cast<std::size_t>(i - start));
        }
        // Blanks and spaces stay in the text but do not move the bounds: "\tA\nB " becomes " A B
        // ", first is 1 and last is 4, which leaves "A B".
        if (blank || (c >= 0 && isTrimmed(c))) continue;
        if (first == std::string::npos) first = at;
        last = cleaned.size();
    }
    if (first == std::string::npos) return std::nullopt;
    return text::prefixCharacters(std::string_view(cleaned).substr(first, last - first), limit);
}

}  // namespace SkyText

}  // namespace tovren
