// The page's state reply, the shown calendars, the recovery of a vanished
// write calendar and the change feed.
#include <algorithm>

#include "calendar/engine/CalendarEngine.h"
#include "calendar/engine/CalendarFailure.h"
#include "calendar/engine/CalendarISO.h"
#include "support/Log.h"

namespace tovren {
namespace {

// Caps the foreign marks in one reply; matching events past the first 2000 are left out.
constexpr std::size_t foreignMarkLimit = 2000;
constexpr int stateScanDays = 60;

// The set has already sorted the ids and dropped duplicates, so the same choice is stored as the
// same list whatever order it arrived in.
std::vector<std::string> sortedDistinct(std::set<std::string> ids) {
    return std::vector<std::string>(ids.begin(), ids.end());
}

}  // namespace

// More than a read: with full access it first repairs the write target, takes in calendars not met
// before and persists. With any other access those steps are skipped, no calendars or accounts are
// filled in, and only the stored settings are answered.
CalendarState CalendarEngine::state() {
    CalendarAccess level = access();
    CalendarState reply;
    if (level == CalendarAccess::full) {
        std::vector<MacCalendar> calendars = adapter_->calendars();
        // Must run before reply.write is built below, so that the page sees the new target or the
        // problem found here.
        recoverTarget(calendars);

        std::set<std::string> known(file_.known.begin(), file_.known.end());
        std::set<std::string> shown;
        if (file_.shown) shown.insert(file_.shown->begin(), file_.shown->end());
        for (const MacCalendar& calendar : calendars) {
            // Each calendar gets its default once. With known {A}, shown empty and calendars A and
            // B, A stays hidden while B is added to both lists, unless B is subscribed or
            // birthdays.
            if (known.contains(calendar.id)) continue;
            if (calendar.kind != "subscribed" && calendar.kind != "birthdays") {
                shown.insert(calendar.id);
            }
            known.insert(calendar.id);
            file_.known.push_back(calendar.id);
        }
        // Ids of calendars absent from the current list are kept, so one that comes back is still
        // shown, unless setShown has replaced the list meanwhile.
        file_.shown = sortedDistinct(shown);

        std::set<std::string> registered;
        for (const RegisteredCalendar& r : file_.registered) registered.insert(r.calendarId);
        for (MacCalendar& calendar : calendars) {
            calendar.shown = shown.contains(calendar.id);
            calendar.tovren = registered.contains(calendar.id);
        }
        reply.calendars = std::move(calendars);

        std::map<std::string, std::string> sources = adapter_->sourcesForWriting();
        for (const char* account : {"icloud", "local"}) {
            if (sources.contains(account)) reply.accounts.push_back(account);
        }
        persist();
    }

    reply.write = WriteView(file_.write, file_.leftForeignKeys);
    // Needs a target calendar but not write.on, so other devices' timeboxes are reported even
    // while writing is off.
    if (level == CalendarAccess::full && file_.write.calendarId) {
        SystemTime from = startOfToday();
        SystemTime to = calendarDaysAfter(from, stateScanDays);
        std::vector<ForeignMark> foreign;
        for (const RawEventRecord& record : adapter_->events(from, to, {*file_.write.calendarId})) {
            const std::optional<Mark>& mark = record.event.mark;
            // The same test as in foreignKeys: a timebox mark with a session from another device.
            if (!mark || mark->kind != Mark::Kind::timebox || mark->deviceId == file_.deviceId ||
                !mark->sessionUid) {
                continue;
            }
            if (foreign.size() == foreignMarkLimit) break;
            foreign.push_back(ForeignMark{mark->deviceId, mark->taskId, *mark->sessionUid,
                                          CalendarISO::string(record.event.start),
                                          CalendarISO::string(record.event.end)});
        }
        reply.write.foreign = std::move(foreign);
    }

    reply.access = level;
    reply.accessGen = file_.accessGen;
    reply.epoch = epoch_;
    reply.focusEvents = file_.focusEvents;
    reply.focusEnabledAt = file_.focusEnabledAt;
    reply.defaultWrite = file_.defaultWrite.value_or("pending");
    reply.rev = file_.rev;
    reply.stateId = file_.stateId;
    reply.changeSeq = file_.changeSeq;
    reply.ackedSeq = file_.ackedSeq;
    if (file_.meetings) {
        // The map is ordered by id already.
        for (const auto& [id, meeting] : *file_.meetings) reply.meetings.push_back(meeting);
    }
    return reply;
}

// The page must send the revision it last saw. At rev 7 a call with 7 succeeds and answers rev 8;
// a second call still carrying 7 throws staleSettings. Nothing is changed until all checks have
// passed.
CalendarState CalendarEngine::setShown(const std::vector<std::string>& ids,
                                       std::int64_t expectRev) {
    if (asking_) throw CalendarFailure(CalendarFailure::busy);
    if (expectRev != file_.rev) throw CalendarFailure(CalendarFailure::staleSettings);
    std::vector<MacCalendar> calendars = adapter_->calendars();
    std::set<std::string> listed;
    for (const MacCalendar& calendar : calendars) listed.insert(calendar.id);
    for (const std::string& id : ids) {
        // One unlisted id rejects the whole request.
        if (!listed.contains(id)) throw CalendarFailure(CalendarFailure::invalid);
    }
    // Replaces the choice entirely, so an empty list hides the known calendars. The closing
    // state() still adds a listed calendar that is not yet in known.
    file_.shown = sortedDistinct(std::set<std::string>(ids.begin(), ids.end()));
    file_.rev += 1;
    persist();
    return state();
}

// Does nothing while the target id is still listed. Otherwise it looks for a replacement in the
// same source: exactly one match is adopted, none turns writing off, and several leave the target
// alone and set a problem.
void CalendarEngine::recoverTarget(const std::vector<MacCalendar>& calendars) {
    CalendarWrite& write = file_.write;
    if (!write.on || !write.calendarId) return;
    for (const MacCalendar& calendar : calendars) {
        if (calendar.id == *write.calendarId) return;
    }
    if (!write.sourceId) return;
    const std::string sourceId = *write.sourceId;

    // These point into the caller's vector, which must stay unchanged during the call.
    std::vector<const MacCalendar*> candidates;
    for (const MacCalendar& calendar : calendars) {
        if (calendar.accountId == sourceId && calendar.writable) candidates.push_back(&calendar);
    }

    SystemTime from = startOfToday();
    SystemTime to = calendarDaysAfter(from, stateScanDays);
    std::set<std::string> marked;
    for (const MacCalendar* candidate : candidates) {
        // Checked first, so that events are read only from calendars registered under this source.
        bool registeredHere = std::any_of(
            file_.registered.begin(), file_.registered.end(), [&](const RegisteredCalendar& r) {
                return r.calendarId == candidate->id && r.sourceId == sourceId;
            });
        if (!registeredHere) continue;
        for (const RawEventRecord& record : adapter_->events(from, to, {candidate->id})) {
            if (record.event.mark && record.event.mark->deviceId == file_.deviceId) {
                marked.insert(candidate->id);
                break;
            }
        }
    }

    std::set<std::string> created;
    // An absent created flag counts as false, which rules the calendar out as a replacement.
    for (const RegisteredCalendar& r : file_.registered) {
        if (r.sourceId == sourceId && r.created.value_or(false)) created.insert(r.calendarId);
    }

    std::vector<const MacCalendar*> chosen;
    for (const MacCalendar* candidate : candidates) {
        if (!created.contains(candidate->id)) continue;
        // Marks outrank the title. If A has the expected title but no marks of this device, and B
        // was renamed but holds one, only B qualifies. The title decides only when no candidate is
        // marked.
        bool qualifies =
            marked.empty() ? candidate->title == calendarTitle_ : marked.contains(candidate->id);
        if (qualifies) chosen.push_back(candidate);
    }

    if (chosen.size() >= 2) {
        // write.on stays true, so the next state() with full access tries again; meanwhile sync
        // refuses with problem.
        write.problem = "several-tovren";
    } else {
        if (chosen.empty()) {
            write.on = false;
            write.problem = "calendar-missing";
        } else {
            write.calendarId = chosen.front()->id;
            write.problem.reset();
        }
        // Nothing mirrored into the old calendar applies to the new state.
        file_.map.clear();
        // An empty list is not the same as an absent one: executeBatch records event UIDs only
        // when ownedEventUIDs is present.
        file_.ownedEventUIDs.emplace();
        file_.focusEventUIDs.emplace();
        file_.personOwnedKeys.emplace();
        file_.changes.clear();
        // sync demands that ackedSeq equal changeSeq, so without this it would answer stale
        // although the feed is empty. changeSeq itself is not reset, so numbers are not reused.
        file_.ackedSeq = file_.changeSeq;
        runningSet_.reset();
        pendingSet_.reset();
    }
    persist();
}

// Change feed

std::vector<MirrorChange> CalendarEngine::changes(std::int64_t after) const {
    std::vector<MirrorChange> out;
    for (const MirrorChange& change : file_.changes) {
        // Strictly greater: after 5 returns 6 and up, oldest first.
        if (change.seq > after) out.push_back(change);
    }
    return out;
}

CalendarState CalendarEngine::ackChanges(const std::string& stateId, std::int64_t upTo) {
    if (stateId != file_.stateId || upTo > file_.changeSeq) {
        throw CalendarFailure(CalendarFailure::stale);
    }
    // A late acknowledgement cannot move the mark back: with ackedSeq 9, upTo 4 leaves 9.
    file_.ackedSeq = std::max(file_.ackedSeq, upTo);
    std::erase_if(file_.changes, [&](const MirrorChange& change) { return change.seq <= upTo; });
    persist();
    return state();
}

bool CalendarEngine::hasUnackedChange(const std::string& key) const {
    // ackChanges erases what it acknowledges, so being in the list already means unacknowledged.
    return std::any_of(file_.changes.begin(), file_.changes.end(),
                       [&](const MirrorChange& change) { return change.key == key; });
}

void CalendarEngine::recordChange(const std::string& key, const MapEntry& entry,
                                  const std::optional<MirrorTime>& observed,
                                  const std::optional<std::string>& observedTitle) {
    // Without confirmed values there is nothing the event could have departed from.
    if (!entry.confirmed) return;
    file_.changeSeq += 1;
    MirrorChange change;
    change.stateId = file_.stateId;
    change.seq = file_.changeSeq;
    change.key = key;
    change.taskId = entry.taskId;
    change.sessionUid = entry.sessionUid;
    // No observed times means removed; reconcile also reports an event turned all-day this way.
    change.kind = observed ? "moved" : "removed";
    change.from = MirrorTime{entry.confirmed->start, entry.confirmed->end};
    if (observed) {
        change.start = observed->start;
        change.end = observed->end;
    }
    change.fromTitle = entry.confirmed->title;
    change.title = observedTitle;
    file_.changes.push_back(std::move(change));

    // Comes after the old values were copied, since entry may be this same map entry. Adopting the
    // observed times keeps the same move from being reported again; a removed event keeps its
    // entry, unconfirmed, so reconcile searches the store before creating another.
    if (auto it = file_.map.find(key); it != file_.map.end()) {
        MapEntry& live = it->second;
        if (!observed) {
            live.confirmed.reset();
        } else if (live.confirmed) {
            live.confirmed->start = observed->start;
            live.confirmed->end = observed->end;
            if (observedTitle) live.confirmed->title = *observedTitle;
        }
    }
    // The plan being mirrored predates the person's edit.
    runningSet_.reset();
    pendingSet_.reset();
    if (onPoke) onPoke();
}

// Hands the key over for good: reconcile skips keys in personOwnedKeys. Saving is left to the
// caller.
void CalendarEngine::stopManagingRecurring(const std::string& key) {
    if (file_.personOwnedKeys &&
        std::find(file_.personOwnedKeys->begin(), file_.personOwnedKeys->end(), key) !=
            file_.personOwnedKeys->end()) {
        return;
    }
    if (!file_.personOwnedKeys) file_.personOwnedKeys.emplace();
    file_.personOwnedKeys->push_back(key);
    // Ends references to the entry, so callers must not use it afterwards. The key must not be the
    // map's own string, as it is still read for the log.
    file_.map.erase(key);
    logLineWithPrefix("Tovren Calendar: ", "recurring event became person-owned for key " + key);
}

}  // namespace tovren
