// Managed meetings: creation with an uncertain receipt saved before the
// store is called, edits and deletions saved as a pending mutation and then
// settled, the lookup of a meeting's event, and a person's edits of it.
#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>

#include "calendar/engine/CalendarEngine.h"
#include "calendar/engine/CalendarFailure.h"
#include "calendar/engine/CalendarISO.h"
#include "calendar/engine/CalendarJson.h"
#include "support/Log.h"
#include "support/Text.h"
#include "support/TextPrefix.h"

namespace tovren {
namespace {

constexpr std::size_t meetingTitleLimit = 200;
// Exactly 24 hours is still accepted.
constexpr auto longestMeeting = std::chrono::seconds(86'400);
constexpr auto searchReach = std::chrono::seconds(5'270'400);  // 61 days each way

bool isHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The hyphenated 8-4-4-4-12 form, digits of either case.
bool isUuid(const std::string& text) {
    // 32 digits and 4 hyphens. The fixed length also means the hyphen positions below always
    // exist.
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? text[i] != '-' : !isHex(text[i])) return false;
    }
    return true;
}

// Being noreturn lets a function that returns a value end in fail(), as changeMeeting does.
[[noreturn]] void fail(CalendarFailure::Case value) { throw CalendarFailure(value); }

// Title and span rules shared by creation and update; the title counted
// before trimming.
void checkMeetingValues(const std::string& title, SystemTime start, SystemTime end) {
    // A title of only white space is refused. Since the length is taken before trimming, 199
    // letters with two trailing spaces count as 201 and are refused too. A meeting must last
    // longer than zero.
    if (text::trimWhitespaceAndLineBreaks(title).empty()) fail(CalendarFailure::invalid);
    if (text::characterCount(title) > meetingTitleLimit) fail(CalendarFailure::invalid);
    if (end <= start || end - start > longestMeeting) fail(CalendarFailure::invalid);
}

std::string compactText(const Json& value) {
    std::optional<std::string> text = json::compact(value);
    if (!text) throw json::JsonWriteError("the reply cannot be written as JSON");
    return std::move(*text);
}

// Whether a store record is the meeting's event.
bool isMeetingEvent(const RawEventRecord& record, const ManagedMeeting& meeting) {
    // Marked events are the engine's timeboxes and focus sessions, so they never count as a
    // meeting. A meeting known only as "item:" plus an id is matched by that id; any other needs
    // the same external identifier, and an event without one does not match.
    const RawCalendarEvent& event = record.event;
    if (event.calendarId != meeting.calendarId) return false;
    if (event.itemId.empty()) return false;
    if (event.recurring || event.allDay) return false;
    if (event.mark) return false;
    if (meeting.uid.starts_with("item:")) return "item:" + event.itemId == meeting.uid;
    return event.uid && *event.uid == meeting.uid;
}

}  // namespace

// Receipts

void CalendarEngine::rememberEventCreation(const std::string& opId, const Json& result,
                                           const std::optional<ManagedMeeting>& meeting) {
    // The receipt and the meeting go out in one save, so neither is on file without the other. The
    // copies taken here restore both if that save fails.
    const auto keptReceipts = file_.eventCreationReceipts;
    std::optional<ManagedMeeting> keptMeeting;
    if (auto it = file_.meetings->find(opId); it != file_.meetings->end()) keptMeeting = it->second;

    // Built before file_ is touched, so a reply that cannot be written throws with nothing to roll
    // back.
    std::string text = compactText(result);
    if (!file_.eventCreationReceipts) file_.eventCreationReceipts.emplace();
    (*file_.eventCreationReceipts)[opId] = std::move(text);
    if (meeting) (*file_.meetings)[opId] = *meeting;
    try {
        persist();
    } catch (...) {
        file_.eventCreationReceipts = keptReceipts;
        // A meeting that was there before gets its old values back; one added by this call is
        // removed.
        if (keptMeeting) {
            (*file_.meetings)[opId] = *keptMeeting;
        } else {
            file_.meetings->erase(opId);
        }
        throw;
    }
}

std::optional<Json> CalendarEngine::rememberedMeetingMutation(const std::string& opId) const {
    if (!file_.meetingMutationReceipts) return std::nullopt;
    auto it = file_.meetingMutationReceipts->find(opId);
    if (it == file_.meetingMutationReceipts->end()) return std::nullopt;
    return json::parseObject(it->second);
}

// Callers change file_.meetings first and then call this, so its one persist() saves the meeting
// and the receipt together. On failure it restores only the receipts; the meeting is the caller's
// to put back.
void CalendarEngine::saveMeetingMutation(const std::string& opId, const Json& result) {
    const auto kept = file_.meetingMutationReceipts;
    std::string text = compactText(result);
    if (!file_.meetingMutationReceipts) file_.meetingMutationReceipts.emplace();
    (*file_.meetingMutationReceipts)[opId] = std::move(text);
    try {
        persist();
    } catch (...) {
        file_.meetingMutationReceipts = kept;
        throw;
    }
}

// Page operations

Json CalendarEngine::createEvent(const std::string& opId, const std::string& title,
                                 SystemTime start, SystemTime end, std::int64_t expectRev) {
    // The operation id is the key of the receipt and later the id of the meeting itself.
    if (!isUuid(opId)) fail(CalendarFailure::invalid);
    checkMeetingValues(title, start, end);

    // Comes before the access and revision checks, so a repeated command gets its first answer
    // even if the settings have changed since. That includes the uncertain answer.
    if (file_.eventCreationReceipts) {
        if (auto it = file_.eventCreationReceipts->find(opId);
            it != file_.eventCreationReceipts->end()) {
            std::optional<Json> stored = json::parse(it->second);
            if (!stored) throw CalendarJsonError("a stored creation receipt does not parse");
            if (stored->is_object()) return *stored;
        }
    }

    if (access() != CalendarAccess::full) fail(CalendarFailure::noAccess);
    if (expectRev != file_.rev) fail(CalendarFailure::staleSettings);
    if (!file_.write.on || !file_.write.calendarId) fail(CalendarFailure::writeOff);
    // A copy, because state() may change the setting; the comparison after it notices a calendar
    // that was switched or dropped.
    const std::string calendarId = *file_.write.calendarId;

    // The state reply settles a vanished write calendar first.
    state();
    if (file_.write.problem || file_.write.calendarId != calendarId) fail(CalendarFailure::problem);
    std::vector<MacCalendar> calendars = adapter_->calendars();
    if (std::none_of(calendars.begin(), calendars.end(),
                     [&](const MacCalendar& c) { return c.id == calendarId && c.writable; })) {
        fail(CalendarFailure::problem);
    }

    // Until the outcome is recorded, a repeat of this command must not write
    // a second event: the page has to use a new operation id.
    const Json uncertain = Json{{"error", "create-uncertain"}};
    // If this save throws, the store has not been asked and no event exists.
    rememberEventCreation(opId, uncertain, std::nullopt);

    const std::string trimmed = text::trimWhitespaceAndLineBreaks(title);
    std::string itemId;
    // An exception does not tell whether the event was written, so the uncertain receipt stays as
    // the answer to this operation id.
    try {
        itemId = adapter_->createEvent(calendarId, trimmed, start, end);
    } catch (const std::exception&) {
        return uncertain;
    }
    if (itemId.empty()) return uncertain;

    // The fallback identity, used when the store gives no external identifier or the event cannot
    // be read back. findMeeting() then relies on the item id alone.
    std::string uid = "item:" + itemId;
    try {
        if (std::optional<RawEventRecord> record = adapter_->resolveItem(itemId);
            record && record->event.uid) {
            uid = *record->event.uid;
        }
    } catch (const std::exception&) {
        // Known by its item id only.
    }

    // Starts at revision 1 with no pending mutation. The trimmed title is kept, the same text the
    // store was given, so detectMeetings() sees no difference.
    ManagedMeeting meeting{opId,
                           itemId,
                           uid,
                           calendarId,
                           trimmed,
                           CalendarISO::string(start),
                           CalendarISO::string(end),
                           1,
                           std::nullopt};
    Json reply = Json{{"ok", true}, {"eventId", itemId}, {"meetingId", opId}};
    // If this save fails, the event exists but the meeting is not recorded. The rollback puts the
    // uncertain receipt back, so a repeat does not write a second event.
    try {
        rememberEventCreation(opId, reply, meeting);
    } catch (const std::exception&) {
        return uncertain;
    }
    if (onPoke) onPoke();
    return reply;
}

// Here id names the meeting and opId this one command. The values become text because the pending
// mutation is saved and may be settled only after a restart.
Json CalendarEngine::updateMeeting(const std::string& id, const std::string& title,
                                   SystemTime start, SystemTime end, std::int64_t expectedRevision,
                                   std::int64_t expectRev, const std::string& opId) {
    if (!isUuid(id) || !isUuid(opId)) fail(CalendarFailure::invalid);
    checkMeetingValues(title, start, end);
    MeetingMutation update{"update", text::trimWhitespaceAndLineBreaks(title),
                           CalendarISO::string(start), CalendarISO::string(end), opId};
    return changeMeeting(id, std::move(update), expectedRevision, expectRev, opId);
}

Json CalendarEngine::deleteMeeting(const std::string& id, std::int64_t expectedRevision,
                                   std::int64_t expectRev, const std::string& opId) {
    if (!isUuid(id) || !isUuid(opId)) fail(CalendarFailure::invalid);
    // No update means a deletion.
    return changeMeeting(id, std::nullopt, expectedRevision, expectRev, opId);
}

// Saves the command as the meeting's pending mutation, lets recoverMeeting() carry it out, and
// answers from the receipt that leaves. Direct commands and recovery after an interruption thus
// share one path.
Json CalendarEngine::changeMeeting(const std::string& id, std::optional<MeetingMutation> update,
                                   std::int64_t expectedRevision, std::int64_t expectRev,
                                   const std::string& opId) {
    // Must come before the revision check. An update sent for revision 3 leaves the meeting at 4,
    // so a repeat of it would fail as stale instead of getting its receipt.
    if (std::optional<Json> stored = rememberedMeetingMutation(opId)) return *stored;

    // The same command again, after it was saved and not settled.
    if (auto it = file_.meetings->find(id);
        it != file_.meetings->end() && it->second.pending && it->second.pending->opId == opId) {
        // Settles the mutation as it was saved; the values passed with the repeat are not used.
        recoverMeeting(id);
        if (std::optional<Json> stored = rememberedMeetingMutation(opId)) return *stored;
        fail(CalendarFailure::problem);
    }

    if (asking_) fail(CalendarFailure::busy);
    if (expectRev != file_.rev) fail(CalendarFailure::staleSettings);
    if (access() != CalendarAccess::full) fail(CalendarFailure::noAccess);
    if (!file_.write.on || file_.write.problem) fail(CalendarFailure::writeOff);
    auto it = file_.meetings->find(id);
    // A meeting holds one pending mutation at a time, so another command's unsettled change
    // refuses this one as stale, just like an outdated revision.
    if (it == file_.meetings->end() || it->second.revision != expectedRevision ||
        it->second.pending) {
        fail(CalendarFailure::stale);
    }

    it->second.pending = update ? std::move(*update) : MeetingMutation{"delete", {}, {}, {}, opId};
    // Saved before the store is called, so that recoverMeetings() can finish the command if the
    // process stops in between.
    persist();
    recoverMeeting(id);
    if (std::optional<Json> stored = rememberedMeetingMutation(opId)) return *stored;
    fail(CalendarFailure::problem);
}

// Settling and outside edits

void CalendarEngine::recoverMeetings() {
    // The ids are collected first because recoverMeeting() can erase the meeting, which would
    // break a loop over the map itself.
    std::vector<std::string> ids;
    for (const auto& [id, meeting] : *file_.meetings) ids.push_back(id);  // ascending
    for (const std::string& id : ids) {
        auto it = file_.meetings->find(id);
        if (it != file_.meetings->end() && it->second.pending) recoverMeeting(id);
    }
}

// Carries out the pending mutation and replaces it with a receipt. If anything throws on the way,
// the meeting keeps its pending mutation and can be settled again later.
void CalendarEngine::recoverMeeting(const std::string& id) {
    auto it = file_.meetings->find(id);
    if (it == file_.meetings->end() || !it->second.pending) return;
    // Copies, since the map entry is erased or replaced below. The failure paths put this one back
    // with its mutation still pending.
    const ManagedMeeting meeting = it->second;
    const MeetingMutation mutation = *meeting.pending;
    if (mutation.kind != "delete" && mutation.kind != "update") fail(CalendarFailure::stale);

    // A meeting whose calendar the store no longer lists has no event left
    // to change: it settles like one whose event a person deleted.
    std::vector<MacCalendar> calendars = adapter_->calendars();
    bool listed = std::any_of(calendars.begin(), calendars.end(),
                              [&](const MacCalendar& c) { return c.id == meeting.calendarId; });
    std::optional<RawEventRecord> record;
    if (listed) record = findMeeting(meeting);

    // Drops the meeting and saves the receipt in the same persist(). If that fails, the meeting
    // returns, so the command is not lost without an answer.
    auto forget = [&](const Json& receipt) {
        file_.meetings->erase(id);
        try {
            saveMeetingMutation(mutation.opId, receipt);
        } catch (...) {
            (*file_.meetings)[id] = meeting;
            throw;
        }
        if (onPoke) onPoke();
    };

    if (mutation.kind == "delete") {
        // No event means the deletion is already done, perhaps by an earlier try that was
        // interrupted before its receipt was saved. The answer is ok either way.
        if (record) adapter_->deleteEvent(record->event.itemId, meeting.calendarId, meeting.uid);
        forget(Json{{"ok", true}});
        return;
    }

    if (!record) {
        // Nothing left to update: the meeting is gone, and the page reads
        // why from the receipt of its command.
        forget(Json{{"error", "stale"}, {"meetingId", id}});
        return;
    }
    if (!mutation.title || !mutation.start || !mutation.end) fail(CalendarFailure::stale);
    std::optional<SystemTime> start = CalendarISO::parse(*mutation.start);
    std::optional<SystemTime> end = CalendarISO::parse(*mutation.end);
    if (!start || !end) fail(CalendarFailure::stale);

    // The values come from the saved mutation, so a retry after an interruption asks for the same
    // title and times again.
    std::string itemId = adapter_->updateEvent(record->event.itemId, meeting.calendarId,
                                               meeting.uid, *mutation.title, *start, *end);
    // Both identifiers are taken anew after the update, because later lookups start from them. If
    // the event cannot be read back, the old external identifier is kept.
    std::string uid = meeting.uid;
    try {
        if (std::optional<RawEventRecord> fresh = adapter_->resolveItem(itemId);
            fresh && fresh->event.uid) {
            uid = *fresh->event.uid;
        }
    } catch (const std::exception&) {
        // The identity stays as it was.
    }
    // The new revision makes commands based on the old one fail as stale, and the empty last field
    // clears the pending mutation.
    ManagedMeeting settled{id,
                           itemId,
                           uid,
                           meeting.calendarId,
                           *mutation.title,
                           *mutation.start,
                           *mutation.end,
                           meeting.revision + 1,
                           std::nullopt};
    (*file_.meetings)[id] = settled;
    try {
        saveMeetingMutation(mutation.opId,
                            Json{{"ok", true}, {"meetingId", id}, {"revision", settled.revision}});
    } catch (...) {
        (*file_.meetings)[id] = meeting;
        throw;
    }
    if (onPoke) onPoke();
}

// Looks by item id, then by external identifier, then in the days around the saved start. Each hit
// must pass isMeetingEvent(), so an event made recurring or all-day, or moved to another calendar,
// counts as not found.
std::optional<RawEventRecord> CalendarEngine::findMeeting(const ManagedMeeting& meeting) {
    if (std::optional<RawEventRecord> record = adapter_->resolveItem(meeting.itemId);
        record && isMeetingEvent(*record, meeting)) {
        return record;
    }
    // Without an external identifier only the item id can find it.
    if (meeting.uid.starts_with("item:")) return std::nullopt;
    std::optional<SystemTime> start = CalendarISO::parse(meeting.start);
    if (!start) return std::nullopt;

    // Reduces a list to its one fitting event, or to none.
    auto single = [&](std::vector<RawEventRecord> records) -> std::optional<RawEventRecord> {
        std::optional<RawEventRecord> found;
        for (RawEventRecord& record : records) {
            if (!isMeetingEvent(record, meeting)) continue;
            // Two candidates cannot be told apart: an error, never a guess.
            if (found) fail(CalendarFailure::problem);
            found = std::move(record);
        }
        return found;
    };
    if (auto found = single(adapter_->events(meeting.uid))) return found;
    // Centred on the meeting's saved start, not on today: a meeting on 1 July is searched from 1
    // May to 31 August.
    return single(
        adapter_->events(*start - searchReach, *start + searchReach, {meeting.calendarId}));
}

// Takes over what people changed in the store: an edited event updates its meeting, a vanished one
// removes it. Nothing is written to the store here.
void CalendarEngine::detectMeetings() {
    std::set<std::string> calendarIds;
    for (const MacCalendar& calendar : adapter_->calendars()) calendarIds.insert(calendar.id);
    std::vector<std::string> ids;
    for (const auto& [id, meeting] : *file_.meetings) ids.push_back(id);

    bool changed = false;
    for (const std::string& id : ids) {
        auto it = file_.meetings->find(id);
        if (it == file_.meetings->end()) continue;
        ManagedMeeting meeting = it->second;
        // Left to recoverMeeting(). Otherwise an update of our own that landed without its receipt
        // would be taken for a person's edit.
        if (meeting.pending) continue;
        // With its calendar not listed, a missing event does not prove a deletion, so the meeting
        // is kept.
        if (!calendarIds.contains(meeting.calendarId)) continue;

        std::optional<RawEventRecord> record;
        try {
            record = findMeeting(meeting);
        } catch (const CalendarFailure& failure) {
            if (failure.value() != CalendarFailure::problem) throw;
            // A copy of the meeting's event: this meeting cannot be followed
            // until one of the two is gone, the others can.
            logLineWithPrefix("Tovren Calendar: ",
                              "meeting " + id + " matches several events; left as it is");
            continue;
        }
        if (!record) {
            file_.meetings->erase(id);
            changed = true;
            continue;
        }
        const RawCalendarEvent& event = record->event;
        // Trimmed and cut before both comparing and storing. Otherwise a store title of 250
        // characters would differ from its stored 200 on every pass and raise the revision each
        // time.
        std::string title = text::prefixCharacters(
            text::trimWhitespaceAndLineBreaks(event.title.value_or("")), meetingTitleLimit);
        std::string start = CalendarISO::string(event.start);
        std::string end = CalendarISO::string(event.end);
        // Compares the times as exact text, without the 60 second tolerance that timeboxes get.
        if (event.itemId == meeting.itemId && title == meeting.title && start == meeting.start &&
            end == meeting.end) {
            continue;
        }
        meeting.itemId = event.itemId;
        meeting.title = std::move(title);
        meeting.start = std::move(start);
        meeting.end = std::move(end);
        // A page still holding the old values then fails as stale: if it read revision 2 and this
        // makes it 3, its command cannot overwrite the person's edit.
        meeting.revision += 1;
        it->second = std::move(meeting);
        changed = true;
    }
    // A pass without changes neither saves nor notifies; several changes share one save and one
    // notice.
    if (!changed) return;
    persist();
    if (onPoke) onPoke();
}

}  // namespace tovren
