// Journal recovery, the lookup of the engine's own events, and the
// tolerance under which a mirrored event counts as unchanged.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <set>

#include "calendar/engine/CalendarEngine.h"
#include "calendar/engine/CalendarFailure.h"
#include "calendar/engine/CalendarISO.h"
#include "calendar/engine/CalendarText.h"
#include "support/ZonedCalendar.h"

namespace tovren {
namespace {

// One day more than the 60 days detect() reads ahead.
constexpr int lookupDays = 61;
constexpr auto tolerance = std::chrono::seconds(60);

// Subtracts the earlier from the later, so the distance is never negative. 59 seconds still count
// as the same time, 60 do not.
bool apart(SystemTime a, SystemTime b) {
    auto distance = a > b ? a - b : b - a;
    return distance >= tolerance;
}

// Gives store times the text form the map keeps, so both sides of differs() are parsed the same
// way.
MirrorTime observedTimes(const RawCalendarEvent& event) {
    return MirrorTime{CalendarISO::string(event.start), CalendarISO::string(event.end)};
}

}  // namespace

// Start and end are judged separately, so a shift of a minute in either one is a difference. A
// time that does not parse counts as different, so unreadable values never pass for unchanged.
bool CalendarEngine::differs(const MirrorTime& a, const MirrorTime& b) {
    auto aStart = CalendarISO::parse(a.start);
    auto aEnd = CalendarISO::parse(a.end);
    auto bStart = CalendarISO::parse(b.start);
    auto bEnd = CalendarISO::parse(b.end);
    if (!aStart || !aEnd || !bStart || !bEnd) return true;
    return apart(*aStart, *bStart) || apart(*aEnd, *bEnd);
}

// Times have the tolerance of differs(), while a missing title never matches. A reminder is
// compared only when the wanted values name one; without it, whatever reminder the event has is
// accepted.
bool CalendarEngine::matches(const RawCalendarEvent& event, const MirrorValues& values) {
    if (differs(observedTimes(event), MirrorTime{values.start, values.end})) return false;
    if (!event.title || !calendartext::equal(*event.title, values.title)) return false;
    if (event.free != (values.availability == "free")) return false;
    if (!values.reminderMin) return true;
    return event.reminderMin && *event.reminderMin == *values.reminderMin;
}

std::string CalendarEngine::timeboxMark(const std::string& taskId,
                                        const std::string& sessionUid) const {
    return Mark::timebox(file_.deviceId, taskId, sessionUid);
}

// Keeps the identity by which findByMarkOrID can find the event once its item id no longer works.
// It only flags the change as unsaved; detect() and recoverJournal() persist afterwards.
void CalendarEngine::registerIdentity(const std::string& key, const RawCalendarEvent& event) {
    if (!file_.ownedEventUIDs) return;
    std::string& registered = (*file_.ownedEventUIDs)[key];
    std::string seen = eventIdentity(event);
    if (registered == seen) return;
    registered = std::move(seen);
    unsaved_ = true;
}

// Reads the days from today on and, if given, the days around a span that may lie far from them.
// The windows are merged where they meet, then cut into reads of at most longestReadDays.
std::vector<RawEventRecord> CalendarEngine::eventsAround(const std::string& calendarId,
                                                         int aheadDays,
                                                         const std::optional<Span>& near) {
    const SystemTime today = startOfToday();
    std::vector<Span> windows{{today, calendarDaysAfter(today, aheadDays)}};
    if (near) {
        // The days the span covers; a span longer than one read is still
        // found by the days it starts in.
        const SystemTime from = zoned::startOfDay(near->first, zone());
        // The max covers a span whose end lies before its start. If the read limit allows, a span
        // from 22:00 on the 10th to 01:00 on the 11th is read from midnight starting the 10th to
        // midnight starting the 12th.
        const SystemTime to = std::min(
            calendarDaysAfter(zoned::startOfDay(std::max(near->first, near->second), zone()), 1),
            calendarDaysAfter(from, longestReadDays));
        windows.emplace_back(from, to);
        std::sort(windows.begin(), windows.end());
        // After sorting, the first window starts no later than the second, so one comparison finds
        // an overlap or a shared edge. Days 0 to 61 and days 60 to 62 become one window, 0 to 62.
        if (windows[1].first <= windows[0].second) {
            windows[0].second = std::max(windows[0].second, windows[1].second);
            windows.pop_back();
        }
    }
    std::vector<Span> reads;
    for (const Span& window : windows) {
        // Each piece starts where the last one ended, so no gap is left, and the final piece stops
        // at the window's end. The loop ends only because longestReadDays moves the start forward.
        for (SystemTime from = window.first; from < window.second;) {
            const SystemTime to = std::min(calendarDaysAfter(from, longestReadDays), window.second);
            reads.emplace_back(from, to);
            from = to;
        }
    }
    if (reads.size() == 1) return adapter_->events(reads[0].first, reads[0].second, {calendarId});

    // An event reaching over the edge of one read comes again in the next.
    std::vector<RawEventRecord> out;
    std::set<std::pair<std::string, SystemTime>> seen;
    for (const Span& read : reads) {
        for (RawEventRecord& record : adapter_->events(read.first, read.second, {calendarId})) {
            const RawCalendarEvent& e = record.event;
            // The item id alone is not enough as a key: occurrences that share it at different
            // times must all be kept.
            if (seen.emplace(e.itemId, e.occurrence.value_or(e.start)).second)
                out.push_back(std::move(record));
        }
    }
    return out;
}

// Tries the item id, then the registered identity, then a window of days. Every stage also demands
// the calendar and the mark, apart from the window, whose read is already limited to the calendar.
// Callers must expect a throw when an external identifier fits several events, and an empty result
// when the window does.
std::optional<RawEventRecord> CalendarEngine::findByMarkOrID(
    const std::optional<std::string>& itemId, const std::string& mark,
    const std::string& calendarId, bool allowUnregistered, const std::optional<Span>& near) {
    std::optional<Mark> wanted = Mark::parse(mark);
    if (!wanted || !wanted->sessionUid) return std::nullopt;
    const std::string registrationKey = wanted->taskId + "/" + *wanted->sessionUid;
    std::optional<std::string> identity;
    if (file_.ownedEventUIDs) {
        if (auto it = file_.ownedEventUIDs->find(registrationKey);
            it != file_.ownedEventUIDs->end()) {
            identity = it->second;
        }
    }

    // A matching item id wins over everything else.
    if (itemId) {
        std::optional<RawEventRecord> record = adapter_->resolveItem(*itemId);
        if (record && record->event.itemId == *itemId && record->event.calendarId == calendarId &&
            record->event.mark == wanted) {
            registerIdentity(registrationKey, record->event);
            return record;
        }
    }

    // The mark alone is not proof enough unless the caller allows it. recoverJournal() does so for
    // creations only, since an interrupted creation may have left an event whose identity was
    // never registered.
    if (!identity && !allowUnregistered) return std::nullopt;

    // Then the registered external identifier: several events carrying it
    // cannot be told apart, which is an error rather than a guess.
    if (identity && !identity->starts_with("item:")) {
        std::vector<RawEventRecord> kept;
        for (RawEventRecord& record : adapter_->events(*identity)) {
            if (record.event.calendarId == calendarId && record.event.mark == wanted &&
                record.event.uid == identity) {
                kept.push_back(std::move(record));
            }
        }
        if (kept.size() >= 2) throw CalendarFailure(CalendarFailure::problem);
        if (kept.size() == 1) return std::move(kept.front());
    }

    // Last, the window: only a single candidate counts as found.
    std::optional<RawEventRecord> found;
    int count = 0;
    for (RawEventRecord& record : eventsAround(calendarId, lookupDays, near)) {
        if (record.event.mark != wanted) continue;
        // With a registered identity the event must carry it as well as the mark. Without one, the
        // mark decides.
        if (identity) {
            bool same = identity->starts_with("item:") ? *identity == "item:" + record.event.itemId
                                                       : record.event.uid == identity;
            if (!same) continue;
        }
        if (++count == 1) found = std::move(record);
    }
    if (count == 1) return found;
    return std::nullopt;
}

// Settles every operation left open by an interrupted write: it looks for the event and infers
// from what it finds whether the write landed. Needs full access and a write calendar, otherwise
// the journal stays as it is.
void CalendarEngine::recoverJournal() {
    if (access() != CalendarAccess::full) return;
    if (!file_.write.calendarId) return;
    const std::string calendarId = *file_.write.calendarId;

    // A copy of the journalled entries: settling one may remove it or
    // others from the map.
    std::vector<std::pair<std::string, MapEntry>> entries;
    for (const auto& [key, entry] : file_.map) {
        if (entry.op) entries.emplace_back(key, entry);
    }
    for (const auto& [key, entry] : entries) {
        // Refers to the copied entry, so op.target stays readable after current.op is reset below.
        const JournalOp& op = *entry.op;
        std::string mark = timeboxMark(entry.taskId, entry.sessionUid);
        std::optional<std::string> itemId;
        if (!entry.itemId.empty()) itemId = entry.itemId;
        // The page may send timeboxes of any date: the event is searched
        // where it was to be written, beside the usual days ahead.
        const std::optional<MirrorValues>& values = op.target ? op.target : entry.confirmed;
        std::optional<Span> near;
        if (values) {
            std::optional<SystemTime> start = CalendarISO::parse(values->start);
            std::optional<SystemTime> end = CalendarISO::parse(values->end);
            if (start && end) near = Span{*start, *end};
        }
        std::optional<RawEventRecord> found =
            findByMarkOrID(itemId, mark, calendarId, op.kind == "create", near);

        // Looked up afresh, because settling an earlier entry may have removed this one.
        auto live = file_.map.find(key);
        if (live != file_.map.end()) {
            MapEntry& current = live->second;
            // Tested before the kind of operation: an event that has become recurring is let go
            // even if a delete or update was open.
            if (found && found->event.recurring) {
                stopManagingRecurring(key);
            } else if (op.kind == "delete" && !found) {
                file_.map.erase(live);  // the delete landed
            } else if (op.kind == "delete") {
                current.op.reset();  // it did not; the next pass decides again
            } else if (!op.target) {
                // With no target there is nothing to compare the event with, so the operation is
                // dropped and the confirmed values stay.
                current.op.reset();
            } else if (op.kind == "update" && !found) {
                // The event we were updating is gone: a person removed it.
                current.confirmed = op.target;
                current.op.reset();
                MapEntry updated = current;
                recordChange(key, updated, std::nullopt, std::nullopt);
            } else if (!found) {
                // A creation that never landed.
                current.op.reset();
                // Without confirmed values detect() passes over the entry, so the missing event is
                // not reported as removed by a person.
                current.confirmed.reset();
            } else if (op.kind == "update" && current.confirmed &&
                       matches(found->event, *current.confirmed)) {
                current.op.reset();  // still the old values: the update did not land
            } else {
                // The write counts as landed, and any remaining difference as a person's edit. Say
                // an update moves 10:00 to 11:00. An event still at 10:00 was handled above; one
                // at 11:00 just confirms the target; one at 14:00 confirms the target and then
                // records a change to 14:00.
                const RawCalendarEvent& event = found->event;
                current.itemId = event.itemId;
                if (file_.ownedEventUIDs) (*file_.ownedEventUIDs)[key] = eventIdentity(event);
                current.confirmed = op.target;
                current.op.reset();
                MirrorTime observed = observedTimes(event);
                bool sameTitle = event.title && calendartext::equal(*event.title, op.target->title);
                if (differs(observed, MirrorTime{op.target->start, op.target->end}) || !sameTitle) {
                    MapEntry updated = current;
                    recordChange(key, updated, observed, event.title);
                }
            }
        }
        // Saved after each entry, so an interruption or a throw at a later one does not undo those
        // already settled.
        persist();
    }
}

}  // namespace tovren
