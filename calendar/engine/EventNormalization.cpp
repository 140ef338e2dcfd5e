#include "calendar/engine/EventNormalization.h"

#include "calendar/engine/CalendarISO.h"
#include "support/Text.h"
#include "support/TextPrefix.h"

namespace tovren::EventNormalization {
namespace {

constexpr std::size_t maxTitle = 200;
constexpr auto shortestTimedEvent = std::chrono::seconds(300);

// Milliseconds since 1970, rounded to the nearest, halves away from zero.
std::int64_t roundedMillis(SystemTime t) {
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    std::int64_t millis = nanos / 1'000'000;
    std::int64_t rest = nanos % 1'000'000;
    if (rest >= 500'000) ++millis;
    if (rest <= -500'000) --millis;
    return millis;
}

std::string title(const std::optional<std::string>& raw) {
    // Trim first, then cut, so a cut may leave a blank at the end.
    std::string trimmed = raw ? text::trimWhitespaceAndLineBreaks(*raw) : std::string();
    std::string cut = text::prefixCharacters(trimmed, maxTitle);
    if (cut.empty()) return "(no title)";
    return cut;
}

}  // namespace

std::optional<MacEvent> normalize(const RawCalendarEvent& event,
                                  const std::set<std::string>& registered,
                                  std::string_view calendarTitle, std::string_view zoneId) {
    if (event.cancelled) return std::nullopt;
    // The application's own events in its own calendars stay hidden; the
    // page shows the timeboxes they mirror.
    if (event.mark && (registered.contains(event.calendarId) || calendarTitle == "Tovren"))
        return std::nullopt;

    SystemTime occurrence = event.occurrence.value_or(event.start);

    MacEvent out;
    out.id = "mac:" + event.itemId;
    if (event.recurring) out.id += "@" + std::to_string(roundedMillis(occurrence));
    out.uid = event.uid;
    out.calendarId = event.calendarId;
    out.accountId = event.accountId;
    out.occurrence = CalendarISO::string(occurrence);
    out.title = title(event.title);
    if (event.allDay) {
        out.start = CalendarISO::day(event.start, zoneId) + "T00:00:00";
        // The day start after the event's last day.
        out.end =
            flatMapNextDay(CalendarISO::day(event.end - std::chrono::seconds(1), zoneId), zoneId);
    } else {
        out.start = CalendarISO::string(event.start);
        SystemTime end = event.end > event.start ? event.end : event.start + shortestTimedEvent;
        out.end = CalendarISO::string(end);
    }
    out.allDay = event.allDay;
    out.busy = !event.free && !event.declined;
    out.recurring = event.recurring;
    return out;
}

}  // namespace tovren::EventNormalization
