// The page's reads: the events of its shown calendars, and the current form
// of one event it referred to before.
#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>

#include "calendar/engine/CalendarEngine.h"
#include "calendar/engine/CalendarFailure.h"
#include "calendar/engine/CalendarISO.h"
#include "calendar/engine/EventNormalization.h"

namespace tovren {
namespace {

// Used in two ways: events() refuses a longer span, and resolve() searches this far on both sides
// of the reference, so 124 days in total.
constexpr auto longestRange = std::chrono::seconds(5'356'800);  // 62 days
constexpr std::size_t eventLimit = 2000;
constexpr auto occurrenceTolerance = std::chrono::seconds(1);

}  // namespace

EventsReply CalendarEngine::events(SystemTime from, SystemTime to, std::int64_t generation) {
    if (access() != CalendarAccess::full) throw CalendarFailure(CalendarFailure::noAccess);
    // A span of exactly 62 days still passes; an empty or reversed one does not.
    if (to <= from || to - from > longestRange) throw CalendarFailure(CalendarFailure::invalid);

    // With no stored choice the set stays empty, so calendarsRead is empty too. Shown ids that the
    // adapter no longer lists drop out in the loop below.
    std::set<std::string> shown;
    if (file_.shown) shown.insert(file_.shown->begin(), file_.shown->end());
    EventsReply reply;
    for (const MacCalendar& calendar : adapter_->calendars()) {
        if (shown.contains(calendar.id)) reply.calendarsRead.push_back(calendar.id);
    }
    std::set<std::string> registered;
    for (const RegisteredCalendar& r : file_.registered) registered.insert(r.calendarId);
    const std::string zoneId = zone();
    reply.complete = true;
    for (const RawEventRecord& record : adapter_->events(from, to, reply.calendarsRead)) {
        std::optional<MacEvent> event =
            EventNormalization::normalize(record.event, registered, record.calendarTitle, zoneId);
        // Records that normalization rejects are skipped before the count, so they do not use up
        // the limit.
        if (!event) continue;
        // Tested before adding, so exactly 2000 usable events are still a complete reply; only a
        // 2001st clears the flag.
        if (reply.events.size() == eventLimit) {
            reply.complete = false;
            break;
        }
        reply.events.push_back(std::move(*event));
    }
    reply.generation = generation;
    reply.accessGen = file_.accessGen;
    return reply;
}

// Tries the item id directly, then the item id within a time window, then the uid in that same
// window. Each step runs only if the one before gave no usable event.
Json CalendarEngine::resolve(const SourceRef& ref) {
    if (access() != CalendarAccess::full) throw CalendarFailure(CalendarFailure::noAccess);
    std::vector<std::string> ids;
    for (const MacCalendar& calendar : adapter_->calendars()) {
        if (calendar.accountId == ref.accountId) ids.push_back(calendar.id);
    }
    // Without a calendar of that account nothing can be searched, so the answer is "unresolved"
    // and not "none".
    if (ids.empty()) return Json{{"unresolved", true}};

    std::set<std::string> registered;
    for (const RegisteredCalendar& r : file_.registered) registered.insert(r.calendarId);
    const std::string zoneId = zone();
    auto normalized = [&](const RawEventRecord& record) {
        return EventNormalization::normalize(record.event, registered, record.calendarTitle,
                                             zoneId);
    };
    auto match = [](const MacEvent& event) { return Json{{"match", event.toJson()}}; };

    // An item id alone does not tell which occurrence is meant, so recurring references go
    // straight to the window search.
    if (!ref.recurring) {
        std::optional<RawEventRecord> record = adapter_->resolveItem(ref.itemId);
        if (record && std::find(ids.begin(), ids.end(), record->event.calendarId) != ids.end()) {
            if (std::optional<MacEvent> event = normalized(*record)) return match(*event);
        }
    }

    // One-time references need a readable time here as well, because it is the centre of the
    // window; they get this far only when the direct lookup failed.
    std::optional<SystemTime> occurrence = CalendarISO::parse(ref.occurrence);
    if (!occurrence) throw CalendarFailure(CalendarFailure::invalid);
    std::vector<RawEventRecord> records =
        adapter_->events(*occurrence - longestRange, *occurrence + longestRange, ids);
    auto sameOccurrence = [&](const RawCalendarEvent& event) {
        if (!ref.recurring) return true;
        SystemTime at = event.occurrence.value_or(event.start);
        // Subtracts the earlier from the later time; a negative distance would pass the tolerance
        // test.
        auto distance = at > *occurrence ? at - *occurrence : *occurrence - at;
        return distance < occurrenceTolerance;
    };

    std::vector<const RawEventRecord*> byItem;
    for (const RawEventRecord& record : records) {
        if (record.event.itemId == ref.itemId && sameOccurrence(record.event)) {
            byItem.push_back(&record);
        }
    }
    // Several hits are not guessed between; they fall through to the uid, as does a single hit
    // that normalization rejects.
    if (byItem.size() == 1) {
        if (std::optional<MacEvent> event = normalized(*byItem.front())) return match(*event);
    }

    if (ref.uid) {
        std::vector<const RawEventRecord*> byUid;
        for (const RawEventRecord& record : records) {
            if (record.event.uid == ref.uid && sameOccurrence(record.event)) {
                byUid.push_back(&record);
            }
        }
        if (byUid.size() >= 2) return Json{{"ambiguous", true}};
        if (byUid.size() == 1) {
            if (std::optional<MacEvent> event = normalized(*byUid.front())) return match(*event);
        }
    }
    return ref.recurring ? Json{{"unresolved", true}} : Json{{"none", true}};
}

}  // namespace tovren
