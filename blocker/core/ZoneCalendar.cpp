/*
 * Answers local-day questions by loading an instant into one reused ICU calendar and reading or
 * changing its fields. Times convert from blocker seconds to ICU's milliseconds on the way in and
 * back on the way out. The calendar is mutable scratch state, so each query sets the time before
 * reading. A calendar that could not be built stays null, and the queries then answer nullopt, as
 * they do when ICU reports an error.
 */
#include "blocker/core/ZoneCalendar.h"

#include <unicode/gregocal.h>
#include <unicode/timezone.h>

namespace tovren {

namespace {

UDate toUDate(BlockerDate date) { return unixSecondsFromBlockerDate(date) * 1000.0; }

BlockerDate fromUDate(UDate date) { return blockerDateFromUnixSeconds(date / 1000.0); }

}  // namespace

ZoneCalendar::ZoneCalendar(std::string_view zoneId) : zoneId_(zoneId) {
    UErrorCode status = U_ZERO_ERROR;
    icu::TimeZone* zone = icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(zoneId_));
    auto calendar = std::make_unique<icu::GregorianCalendar>(zone, status);  // adopts zone
    if (U_FAILURE(status)) return;
    calendar->setLenient(true);
    calendar->setRepeatedWallTimeOption(UCAL_WALLTIME_FIRST);
    calendar->setSkippedWallTimeOption(UCAL_WALLTIME_NEXT_VALID);
    calendar_ = std::move(calendar);
}

ZoneCalendar::~ZoneCalendar() = default;

ZoneCalendar& ZoneCalendar::forZone(std::string_view zoneId) {
    thread_local std::unique_ptr<ZoneCalendar> cached;
    // A change of zone destroys the previous object, so a reference from an earlier call on this
    // thread must not be kept.
    if (!cached || cached->zoneId_ != zoneId) cached = std::make_unique<ZoneCalendar>(zoneId);
    return *cached;
}

std::optional<BlockerDate> ZoneCalendar::startOfDay(BlockerDate date) {
    return instantAt(date, 0, 0);
}

std::optional<BlockerDate> ZoneCalendar::addingDays(BlockerDate date, std::int64_t days) {
    if (!calendar_) return std::nullopt;
    UErrorCode status = U_ZERO_ERROR;
    calendar_->setTime(toUDate(date), status);
    calendar_->add(UCAL_DATE, static_cast<int32_t>(days), status);
    UDate result = calendar_->getTime(status);
    if (U_FAILURE(status)) return std::nullopt;
    return fromUDate(result);
}

std::optional<int> ZoneCalendar::weekday(BlockerDate date) {
    if (!calendar_) return std::nullopt;
    UErrorCode status = U_ZERO_ERROR;
    calendar_->setTime(toUDate(date), status);
    int calendarWeekday = calendar_->get(UCAL_DAY_OF_WEEK, status);  // 1 = Sunday
    if (U_FAILURE(status)) return std::nullopt;
    // Turns ICU's Sunday-first number into Monday-first: Sunday 1 gives 6 % 7 + 1 = 7, Monday 2
    // gives 7 % 7 + 1 = 1.
    return (calendarWeekday + 5) % 7 + 1;
}

std::optional<BlockerDate> ZoneCalendar::instantAt(BlockerDate day, int hour, int minute) {
    if (!calendar_) return std::nullopt;
    UErrorCode status = U_ZERO_ERROR;
    calendar_->setTime(toUDate(day), status);
    int year = calendar_->get(UCAL_YEAR, status);
    int month = calendar_->get(UCAL_MONTH, status);
    int dayOfMonth = calendar_->get(UCAL_DATE, status);
    if (U_FAILURE(status)) return std::nullopt;
    // Setting six fields leaves the milliseconds alone, so without clearing, those of `day` would
    // leak into the result.
    calendar_->clear();
    calendar_->set(year, month, dayOfMonth, hour, minute, 0);
    UDate result = calendar_->getTime(status);
    if (U_FAILURE(status)) return std::nullopt;
    return fromUDate(result);
}

std::optional<std::pair<int, int>> ZoneCalendar::hourAndMinute(BlockerDate date) {
    if (!calendar_) return std::nullopt;
    UErrorCode status = U_ZERO_ERROR;
    calendar_->setTime(toUDate(date), status);
    int hour = calendar_->get(UCAL_HOUR_OF_DAY, status);
    int minute = calendar_->get(UCAL_MINUTE, status);
    if (U_FAILURE(status)) return std::nullopt;
    return std::make_pair(hour, minute);
}

}  // namespace tovren
