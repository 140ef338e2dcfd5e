#include "support/ZonedCalendar.h"

#include <memory>

#include <unicode/gregocal.h>
#include <unicode/locid.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

namespace tovren::zoned {
namespace {

std::unique_ptr<icu::Calendar> makeCalendar(std::string_view zoneId) {
    // createTimeZone never answers null: an unknown name gives a copy of
    // "Etc/Unknown", which has no offset.
    icu::TimeZone* zone = icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(
        icu::StringPiece(zoneId.data(), static_cast<int32_t>(zoneId.size()))));
    UErrorCode status = U_ZERO_ERROR;
    auto calendar = std::make_unique<icu::GregorianCalendar>(zone, icu::Locale::getRoot(), status);
    if (U_FAILURE(status)) return nullptr;
    return calendar;
}

std::optional<CivilDay> fields(const icu::Calendar& calendar) {
    UErrorCode status = U_ZERO_ERROR;
    CivilDay day;
    day.year = calendar.get(UCAL_YEAR, status);
    day.month = calendar.get(UCAL_MONTH, status) + 1;
    day.day = calendar.get(UCAL_DATE, status);
    if (U_FAILURE(status)) return std::nullopt;
    return day;
}

UDate toUDate(SystemTime t) {
    return static_cast<UDate>(
        std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count());
}

SystemTime fromUDate(UDate ms) {
    return SystemTime{} + std::chrono::milliseconds(static_cast<std::int64_t>(ms));
}

}  // namespace

SystemTime startOfDay(SystemTime t, std::string_view zoneId) {
    auto calendar = makeCalendar(zoneId);
    if (calendar) {
        UErrorCode status = U_ZERO_ERROR;
        calendar->setTime(toUDate(t), status);
        calendar->set(UCAL_HOUR_OF_DAY, 0);
        calendar->set(UCAL_MINUTE, 0);
        calendar->set(UCAL_SECOND, 0);
        calendar->set(UCAL_MILLISECOND, 0);
        UDate start = calendar->getTime(status);
        if (U_SUCCESS(status)) return fromUDate(start);
    }
    return std::chrono::floor<std::chrono::days>(t);
}

SystemTime addDays(SystemTime t, int days, std::string_view zoneId) {
    auto calendar = makeCalendar(zoneId);
    if (calendar) {
        UErrorCode status = U_ZERO_ERROR;
        calendar->setTime(toUDate(t), status);
        calendar->add(UCAL_DATE, days, status);
        UDate moved = calendar->getTime(status);
        if (U_SUCCESS(status)) return fromUDate(moved);
    }
    return t + std::chrono::days(days);
}

bool isKnownZone(std::string_view zoneId) {
    if (zoneId.empty()) return false;
    const icu::UnicodeString id = icu::UnicodeString::fromUTF8(
        icu::StringPiece(zoneId.data(), static_cast<int32_t>(zoneId.size())));
    icu::UnicodeString canonical;
    UBool isSystemId = false;
    UErrorCode status = U_ZERO_ERROR;
    icu::TimeZone::getCanonicalID(id, canonical, isSystemId, status);
    if (U_FAILURE(status) || !isSystemId) return false;
    // The text must be exactly what ICU read (no lossy UTF-8 conversion).
    std::string back;
    id.toUTF8String(back);
    return back == zoneId;
}

CivilDay dayOf(SystemTime t, std::string_view zoneId) {
    // Whole milliseconds, rounded down, so that the last instants of a day
    // never round up into the next one.
    auto ms = std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
    auto calendar = makeCalendar(zoneId);
    if (calendar) {
        UErrorCode status = U_ZERO_ERROR;
        calendar->setTime(static_cast<UDate>(ms), status);
        if (U_SUCCESS(status)) {
            if (auto day = fields(*calendar)) return *day;
        }
    }
    // Only a calendar that cannot be built ends here; answer the UTC day.
    auto days = std::chrono::floor<std::chrono::days>(t);
    std::chrono::year_month_day ymd{days};
    return CivilDay{static_cast<int>(ymd.year()),
                    static_cast<int>(static_cast<unsigned>(ymd.month())),
                    static_cast<int>(static_cast<unsigned>(ymd.day()))};
}

std::optional<CivilDay> dayAfter(std::int64_t year, std::int64_t month, std::int64_t day,
                                 std::string_view zoneId) {
    // Keep the fields well inside what ICU's int32 day arithmetic handles.
    constexpr std::int64_t maxYear = 1'000'000;
    if (year < -maxYear || year > maxYear || month < -12 * maxYear || month > 12 * maxYear ||
        day < -366 * maxYear || day > 366 * maxYear) {
        return std::nullopt;
    }
    auto calendar = makeCalendar(zoneId);
    if (!calendar) return std::nullopt;
    calendar->clear();
    calendar->set(static_cast<int32_t>(year), static_cast<int32_t>(month - 1),
                  static_cast<int32_t>(day));
    UErrorCode status = U_ZERO_ERROR;
    UDate start = calendar->getTime(status);
    if (U_FAILURE(status)) return std::nullopt;
    calendar->setTime(start, status);
    calendar->add(UCAL_DATE, 1, status);
    if (U_FAILURE(status)) return std::nullopt;
    return fields(*calendar);
}

}  // namespace tovren::zoned
