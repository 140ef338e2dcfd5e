#include "blocker/core/BlockerTimeFormat.h"

#include <cstdio>
#include <memory>

#include <unicode/dtptngen.h>
#include <unicode/locid.h>

#include "support/Environment.h"
#include "support/ZonedCalendar.h"

namespace tovren {

std::optional<BlockerTimeFormat> BlockerTimeFormat::fromRawValue(std::string_view raw) {
    if (raw == "12h") return BlockerTimeFormat(twelve);
    if (raw == "24h") return BlockerTimeFormat(twentyFour);
    return std::nullopt;
}

std::string_view BlockerTimeFormat::rawValue() const { return kind_ == twelve ? "12h" : "24h"; }

namespace {

// The locale that formats times: LC_ALL, else LC_TIME, else LANG, as the C
// library chooses it, without its codeset or modifier ("de_DE.UTF-8" gives
// "de_DE").
std::optional<std::string> timeLocaleName() {
    for (const char* variable : {"LC_ALL", "LC_TIME", "LANG"}) {
        auto value = environmentValue(variable);
        if (!value || value->empty()) continue;
        return value->substr(0, value->find_first_of(".@"));
    }
    return std::nullopt;
}

}  // namespace

BlockerTimeFormat BlockerTimeFormat::device() {
    auto name = timeLocaleName();
    if (!name) return device(icu::Locale::getDefault().getName());
    // The C library's own locale keeps a 24-hour clock.
    if (*name == "C" || *name == "POSIX") return twentyFour;
    return device(name->c_str());
}

BlockerTimeFormat BlockerTimeFormat::device(const char* localeId) {
    // The locale's pattern for its preferred hour ("j"); a day-period marker
    // ("a") in it means a 12-hour clock.
    std::string pattern = "h a";
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::DateTimePatternGenerator> generator(
        icu::DateTimePatternGenerator::createInstance(icu::Locale(localeId), status));
    if (U_SUCCESS(status) && generator) {
        icu::UnicodeString best = generator->getBestPattern(icu::UnicodeString("j"), status);
        if (U_SUCCESS(status) && !best.isEmpty()) {
            pattern.clear();
            best.toUTF8String(pattern);
        }
    }
    return pattern.find('a') != std::string::npos ? twelve : twentyFour;
}

std::string BlockerTimeFormat::label(BlockerDate date, std::string_view timeZone) const {
    auto local = ZonedCalendar::forZone(timeZone, ZonedCalendar::ClockChanges::firstInstant)
                     .localTime(unixMillisFromBlockerDate(date));
    const int hour = local ? local->hour : 0;
    const int minute = local ? local->minute : 0;
    char text[32];
    if (kind_ == twentyFour) {
        std::snprintf(text, sizeof text, "%d:%02d", hour, minute);
    } else {
        const int shown = hour % 12 == 0 ? 12 : hour % 12;
        std::snprintf(text, sizeof text, "%d:%02d %s", shown, minute, hour >= 12 ? "pm" : "am");
    }
    return text;
}

}  // namespace tovren
