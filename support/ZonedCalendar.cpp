/*
 * Does day and clock arithmetic in a named zone by loading an instant into an ICU calendar,
 * reading or changing its fields and asking for the time back. Each calculation begins by setting
 * the calendar's time or clearing its fields, so it does not depend on what an earlier call left
 * behind. The functions in `zoned` turn a SystemTime into milliseconds, use the calendar that
 * forZone keeps for the calling thread, and convert the answer back. If the calendar gives no
 * answer, startOfDay, addDays and dayOf fall back to UTC days, while dayAfter returns nullopt.
 */
#include "support/ZonedCalendar.h"

#include <unicode/gregocal.h>
#include <unicode/locid.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

namespace tovren {

ZonedCalendar::ZonedCalendar(std::string_view zoneId, ClockChanges changes)
    : zoneId_(zoneId), changes_(changes) {
    // createTimeZone never answers null: an unknown name gives a copy of
    // "Etc/Unknown", which has no offset.
    icu::TimeZone* zone = icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(
        icu::StringPiece(zoneId.data(), static_cast<int32_t>(zoneId.size()))));
    UErrorCode status = U_ZERO_ERROR;
    auto calendar =  // adopts the zone
        std::make_unique<icu::GregorianCalendar>(zone, icu::Locale::getRoot(), status);
    // calendar_ stays null after a failure, and the calculating methods then answer nullopt
    // instead of the constructor throwing.
    if (U_FAILURE(status)) return;
    // With clocks going from 2:00 to 3:00, 2:30 is read as 3:30 by ICU's default and as 3:00 with
    // these options.
    if (changes == ClockChanges::firstInstant) {
        calendar->setRepeatedWallTimeOption(UCAL_WALLTIME_FIRST);
        calendar->setSkippedWallTimeOption(UCAL_WALLTIME_NEXT_VALID);
    }
    calendar_ = std::move(calendar);
}

ZonedCalendar::~ZonedCalendar() = default;

ZonedCalendar& ZonedCalendar::forZone(std::string_view zoneId, ClockChanges changes) {
    // Each reading of clock changes has its own slot, so callers using different readings do not
    // evict each other. Alternating between two zones with the same reading rebuilds the calendar
    // each time.
    thread_local std::unique_ptr<ZonedCalendar> cached[2];
    auto& slot = cached[changes == ClockChanges::icuDefault ? 0 : 1];
    // Replacing the slot destroys the old calendar, so a reference from an earlier call is valid
    // only until this thread asks for another zone with the same reading.
    if (!slot || slot->zoneId_ != zoneId) slot = std::make_unique<ZonedCalendar>(zoneId, changes);
    return *slot;
}

std::optional<ZonedCalendar::LocalTime> ZonedCalendar::localTime(Millis at) {
    if (!calendar_) return std::nullopt;
    UErrorCode status = U_ZERO_ERROR;
    // ICU calls do nothing once `status` holds a failure, so one check after the last of them
    // covers the whole run.
    calendar_->setTime(at, status);
    LocalTime local;
    local.year = calendar_->get(UCAL_YEAR, status);
    // ICU counts months from 0, LocalTime from 1.
    local.month = calendar_->get(UCAL_MONTH, status) + 1;
    local.day = calendar_->get(UCAL_DATE, status);
    local.hour = calendar_->get(UCAL_HOUR_OF_DAY, status);
    local.minute = calendar_->get(UCAL_MINUTE, status);
    const int weekday = calendar_->get(UCAL_DAY_OF_WEEK, status);  // 1 = Sunday
    if (U_FAILURE(status)) return std::nullopt;
    // Moves the week's start from Sunday to Monday: Sunday is (1 + 5) % 7 + 1 = 7, Monday (2 + 5)
    // % 7 + 1 = 1.
    local.weekday = (weekday + 5) % 7 + 1;
    return local;
}

std::optional<ZonedCalendar::Millis> ZonedCalendar::addingDays(Millis at, std::int64_t days) {
    if (!calendar_) return std::nullopt;
    UErrorCode status = U_ZERO_ERROR;
    calendar_->setTime(at, status);
    calendar_->add(UCAL_DATE, static_cast<int32_t>(days), status);
    const UDate moved = calendar_->getTime(status);
    if (U_FAILURE(status)) return std::nullopt;
    return moved;
}

std::optional<ZonedCalendar::Millis> ZonedCalendar::startOfDay(Millis at) {
    if (!calendar_) return std::nullopt;
    UErrorCode status = U_ZERO_ERROR;
    calendar_->setTime(at, status);
    // Setting a field does not yet move the instant; getTime works it out once all four are zero.
    calendar_->set(UCAL_HOUR_OF_DAY, 0);
    calendar_->set(UCAL_MINUTE, 0);
    calendar_->set(UCAL_SECOND, 0);
    calendar_->set(UCAL_MILLISECOND, 0);
    const UDate start = calendar_->getTime(status);
    if (U_FAILURE(status)) return std::nullopt;
    return start;
}

std::optional<ZonedCalendar::Millis> ZonedCalendar::instantAt(Millis day, int hour, int minute) {
    if (!calendar_) return std::nullopt;
    UErrorCode status = U_ZERO_ERROR;
    calendar_->setTime(day, status);
    // The date must be read before clear() wipes it. Clearing then removes the seconds and
    // milliseconds of `day`, which would otherwise carry over into the result.
    const int year = calendar_->get(UCAL_YEAR, status);
    const int month = calendar_->get(UCAL_MONTH, status);
    const int dayOfMonth = calendar_->get(UCAL_DATE, status);
    if (U_FAILURE(status)) return std::nullopt;
    calendar_->clear();
    // `month` is still ICU's zero-based value, so it goes back without an adjustment.
    calendar_->set(year, month, dayOfMonth, hour, minute, 0);
    const UDate result = calendar_->getTime(status);
    if (U_FAILURE(status)) return std::nullopt;
    return result;
}

std::optional<ZonedCalendar::Millis> ZonedCalendar::startOfDate(std::int32_t year,
                                                                std::int32_t month,
                                                                std::int32_t day) {
    if (!calendar_) return std::nullopt;
    calendar_->clear();
    // The time fields stay cleared, which means midnight. Month 13 is passed as 12, one past
    // December, and rolls into January.
    calendar_->set(year, month - 1, day);
    UErrorCode status = U_ZERO_ERROR;
    const UDate start = calendar_->getTime(status);
    if (U_FAILURE(status)) return std::nullopt;
    return start;
}

namespace zoned {
namespace {

using ClockChanges = ZonedCalendar::ClockChanges;

ZonedCalendar& calendarOf(std::string_view zoneId) {
    return ZonedCalendar::forZone(zoneId, ClockChanges::icuDefault);
}

// Whole milliseconds, rounded down, so that the last instants of a day
// never round up into the next one.
ZonedCalendar::Millis toMillis(SystemTime t) {
    // Flooring also holds before 1970: half a millisecond before the epoch becomes -1, where
    // truncation would give 0 and land in the next day.
    return static_cast<ZonedCalendar::Millis>(
        std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count());
}

SystemTime fromMillis(ZonedCalendar::Millis ms) {
    return SystemTime{} + std::chrono::milliseconds(static_cast<std::int64_t>(ms));
}

std::optional<CivilDay> dayAt(ZonedCalendar& calendar, ZonedCalendar::Millis at) {
    const auto local = calendar.localTime(at);
    if (!local) return std::nullopt;
    return CivilDay{local->year, local->month, local->day};
}

}  // namespace

SystemTime startOfDay(SystemTime t, std::string_view zoneId) {
    // An unknown zone name still gets a calendar, so the UTC fallback below serves only a calendar
    // that could not be built or a failed ICU call.
    if (auto start = calendarOf(zoneId).startOfDay(toMillis(t))) return fromMillis(*start);
    return std::chrono::floor<std::chrono::days>(t);
}

SystemTime addDays(SystemTime t, int days, std::string_view zoneId) {
    if (auto moved = calendarOf(zoneId).addingDays(toMillis(t), days)) return fromMillis(*moved);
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
    // Custom offsets such as "GMT+5" can be turned into a zone by ICU but are not system
    // identifiers, so they are refused here.
    if (U_FAILURE(status) || !isSystemId) return false;
    // The text must be exactly what ICU read (no lossy UTF-8 conversion).
    std::string back;
    id.toUTF8String(back);
    return back == zoneId;
}

CivilDay dayOf(SystemTime t, std::string_view zoneId) {
    if (auto day = dayAt(calendarOf(zoneId), toMillis(t))) return *day;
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
    // The test runs on the 64-bit values before they are narrowed. The largest, 366 * 1,000,000 =
    // 366,000,000 days, fits in an int32, so the casts below lose nothing.
    if (year < -maxYear || year > maxYear || month < -12 * maxYear || month > 12 * maxYear ||
        day < -366 * maxYear || day > 366 * maxYear) {
        return std::nullopt;
    }
    ZonedCalendar& calendar = calendarOf(zoneId);
    // Rolling over happens before the day is added: 31 February 2023 is placed as 3 March, and the
    // answer is 4 March.
    const auto start = calendar.startOfDate(static_cast<int32_t>(year), static_cast<int32_t>(month),
                                            static_cast<int32_t>(day));
    if (!start) return std::nullopt;
    const auto next = calendar.addingDays(*start, 1);
    if (!next) return std::nullopt;
    return dayAt(calendar, *next);
}

}  // namespace zoned
}  // namespace tovren
