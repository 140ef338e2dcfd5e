// Change detection over the write calendar, the access prompt, the one-time
// default of writing on, and the resume sequence.
#include "calendar/engine/CalendarEngine.h"
#include "calendar/engine/CalendarFailure.h"
#include "calendar/engine/CalendarISO.h"
#include "calendar/engine/CalendarText.h"

namespace tovren {
namespace {

constexpr int scanDays = 60;

}  // namespace

void CalendarEngine::detect() {
    if (access() != CalendarAccess::full) return;
    recoverTarget(adapter_->calendars());
    detectMeetings();
    if (!file_.write.on || file_.write.problem || !file_.write.calendarId) return;
    const std::string calendarId = *file_.write.calendarId;

    const SystemTime from = startOfToday();
    const SystemTime to = calendarDaysAfter(from, scanDays);
    const std::vector<RawEventRecord> events = adapter_->events(from, to, {calendarId});
    // The newest view of the days a sync under way writes: its next batch
    // starts from this one, which holds what changed since its own read.
    if (aheadRead_ && aheadRead_->token.calendarId == calendarId) {
        aheadRead_->days = Span{from, to};
        aheadRead_->records = events;
    }
    // The read answers for every entry whose event it holds under the item
    // id the entry knows; only the others are looked up one by one.
    std::map<std::string, const RawEventRecord*> byItemId;
    for (const RawEventRecord& record : events) {
        if (record.event.calendarId == calendarId)
            byItemId.try_emplace(record.event.itemId, &record);
    }

    // Each entry is judged by the values it had before the pass.
    const std::map<std::string, MapEntry> entries = file_.map;
    for (const auto& [key, entry] : entries) {
        if (entry.op || !entry.confirmed) continue;
        std::optional<SystemTime> end = CalendarISO::parse(entry.confirmed->end);
        if (!end || *end <= from) continue;

        const std::string mark = timeboxMark(entry.taskId, entry.sessionUid);
        // Identifiers that make no readable mark cannot be looked up; such an
        // entry is left alone rather than reported as removed.
        if (!Mark::parse(mark)) continue;
        std::optional<RawEventRecord> found;
        if (auto read = byItemId.find(entry.itemId);
            read != byItemId.end() && read->second->event.mark == Mark::parse(mark)) {
            found = *read->second;
            registerIdentity(entry.taskId + "/" + entry.sessionUid, found->event);
        } else {
            std::optional<std::string> itemId;
            if (!entry.itemId.empty()) itemId = entry.itemId;
            found = findByMarkOrID(itemId, mark, calendarId, false);
        }

        if (!found) {
            bool claimed = false;
            for (const RawEventRecord& record : events) {
                const std::optional<Mark>& other = record.event.mark;
                if (other && other->kind == Mark::Kind::timebox &&
                    other->deviceId != file_.deviceId && other->taskId == entry.taskId &&
                    other->sessionUid == entry.sessionUid) {
                    claimed = true;
                    break;
                }
            }
            if (claimed) {
                // Another machine mirrors this timebox now.
                file_.map.erase(key);
                file_.write.problem = "other-mac";
            } else {
                recordChange(key, entry, std::nullopt, std::nullopt);
            }
            continue;
        }

        const RawCalendarEvent& event = found->event;
        if (event.calendarId != calendarId || event.mark != Mark::parse(mark) || event.allDay) {
            recordChange(key, entry, std::nullopt, std::nullopt);
            continue;
        }
        if (event.recurring) {
            stopManagingRecurring(key);
            continue;
        }
        if (event.itemId != entry.itemId) {
            if (auto live = file_.map.find(key); live != file_.map.end()) {
                live->second.itemId = event.itemId;
            }
        }
        MirrorTime observed{CalendarISO::string(event.start), CalendarISO::string(event.end)};
        bool changed =
            differs(observed, MirrorTime{entry.confirmed->start, entry.confirmed->end}) ||
            !event.title || !calendartext::equal(*event.title, entry.confirmed->title);
        if (changed) recordChange(key, entry, observed, event.title);
    }
    persist();
}

CalendarState CalendarEngine::beginAccessRequest() {
    if (asking_) throw CalendarFailure(CalendarFailure::busy);
    if (access() == CalendarAccess::notAsked) {
        asking_ = true;
        file_.lastAccess = CalendarAccess::asking;
        file_.accessGen += 1;
        persist();
    }
    return state();
}

void CalendarEngine::finishAccessRequest() {
    asking_ = false;
    adapter_->reset();
    CalendarAccess level = adapter_->access();
    file_.lastAccess = level;
    file_.accessGen += 1;
    persist();
    if (level == CalendarAccess::full) {
        recoverJournal();
        detect();
        applyDefaultWrite();
    }
    if (onPoke) onPoke();
}

void CalendarEngine::applyDefaultWrite() {
    if (file_.defaultWrite) return;
    if (access() != CalendarAccess::full) return;
    if (file_.write.on) {
        file_.defaultWrite = "applied";
        persist();
        return;
    }
    try {
        setWrite(true, file_.write.account, std::nullopt, {}, std::nullopt, file_.rev);
    } catch (const CalendarFailure& failure) {
        if (failure.value() != CalendarFailure::problem) throw;
        // The problem is on show in the state; the default is not tried again.
        file_.defaultWrite = "applied";
        persist();
    }
    if (onPoke) onPoke();
}

void CalendarEngine::resume() {
    if (access() != CalendarAccess::full) return;
    finishRemoveQueue();
    recoverJournal();
    recoverMeetings();
    detect();
    applyDefaultWrite();
}

}  // namespace tovren
