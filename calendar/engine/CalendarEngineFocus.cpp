// Focus events: the option, and each focus session written once as a marked
// event, with the attempt saved before the store is asked so that an
// interrupted write is adopted rather than repeated.
#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>

#include "calendar/engine/CalendarEngine.h"
#include "calendar/engine/CalendarFailure.h"
#include "support/TextPrefix.h"

namespace tovren {
namespace {

constexpr std::size_t titleLimit = 200;
// Widens the search on both sides: a session from 10:00 to 10:25 is looked for between 09:59 and
// 10:26.
constexpr auto margin = std::chrono::seconds(60);
// A session of 59 seconds is skipped and one of 60 is written. An end before the start gives a
// negative length and is skipped too.
constexpr auto shortestSession = std::chrono::seconds(60);

}  // namespace

CalendarState CalendarEngine::setFocusEvents(bool on, std::int64_t expectRev) {
    checkSettingsTokens(expectRev);
    if (on) {
        if (!file_.write.on || file_.write.problem) {
            throw CalendarFailure(CalendarFailure::needsWrite);
        }
        // Only the step from off to on moves this moment. Switching on again while already on
        // keeps the earlier time, so sessions that ended since then still qualify.
        if (!file_.focusEvents) file_.focusEnabledAt = now();
    }
    file_.focusEvents = on;
    file_.rev += 1;
    persist();
    return state();
}

// Settings that forbid writing throw, sessions out of scope return as skipped, and a session
// already written returns ok without a store call. What is left either adopts the event of an
// earlier attempt or writes a new one.
Json CalendarEngine::writeFocus(const std::string& id, const std::string& title, SystemTime start,
                                SystemTime end) {
    if (access() != CalendarAccess::full) throw CalendarFailure(CalendarFailure::noAccess);
    if (!file_.write.on || !file_.write.calendarId) {
        throw CalendarFailure(CalendarFailure::writeOff);
    }
    if (!file_.focusEvents) throw CalendarFailure(CalendarFailure::needsWrite);
    const Json skipped = Json{{"ok", true}, {"skipped", true}};
    // The end decides, not the start: with the option enabled at 10:00, a session from 09:50 to
    // 10:15 is written and one that ended at 10:00 is not.
    if (!file_.focusEnabledAt || end <= *file_.focusEnabledAt) return skipped;
    if (end - start < shortestSession) return skipped;
    if (std::find(file_.focusWritten.begin(), file_.focusWritten.end(), id) !=
        file_.focusWritten.end()) {
        return Json{{"ok", true}};
    }

    const std::string calendarId = *file_.write.calendarId;
    const std::string mark = Mark::focus(file_.deviceId, id);
    const std::optional<Mark> sessionMark = Mark::parse(mark);
    auto marked = [&](const RawEventRecord& record) {
        return sessionMark && record.event.mark == sessionMark &&
               record.event.calendarId == calendarId;
    };

    std::optional<FocusWriteAttempt> attempt;
    if (file_.focusWriteAttempts) {
        if (auto it = file_.focusWriteAttempts->find(id); it != file_.focusWriteAttempts->end()) {
            attempt = it->second;
        }
    }

    // A saved attempt means the store may already have been asked, so this branch ends in adoption
    // or an error and never reaches the write below.
    if (attempt) {
        // An earlier write of this session may have reached the store: adopt
        // the one new marked event, never write again.
        if (attempt->calendarId != calendarId) throw CalendarFailure(CalendarFailure::problem);
        const RawEventRecord* candidate = nullptr;
        int count = 0;
        std::vector<RawEventRecord> records =
            adapter_->events(attempt->start - margin, attempt->end + margin, {calendarId});
        for (const RawEventRecord& record : records) {
            if (!marked(record) || record.event.recurring) continue;
            // Events that carried this mark before the attempt cannot be its result.
            if (std::find(attempt->previousItemIds.begin(), attempt->previousItemIds.end(),
                          record.event.itemId) != attempt->previousItemIds.end()) {
                continue;
            }
            ++count;
            candidate = &record;
        }
        // Zero or several candidates both fail. The attempt stays on file, so a later call
        // searches again.
        if (count != 1) throw CalendarFailure(CalendarFailure::problem);
        finishFocusWrite(id, candidate->event);
        return Json{{"ok", true}};
    }

    std::vector<std::string> previous;
    for (const RawEventRecord& record :
         adapter_->events(start - margin, end + margin, {calendarId})) {
        if (marked(record)) previous.push_back(record.event.itemId);
    }
    // Lets the rollback tell a map that was absent from one that was merely empty.
    const bool hadAttempts = file_.focusWriteAttempts.has_value();
    if (!hadAttempts) file_.focusWriteAttempts.emplace();
    (*file_.focusWriteAttempts)[id] = FocusWriteAttempt{calendarId, start, end, previous};
    // The attempt has to be on file before the store is called. If saving fails, it is taken back
    // and nothing has been written, so the next call starts afresh.
    try {
        persist();
    } catch (...) {
        file_.focusWriteAttempts->erase(id);
        if (!hadAttempts) file_.focusWriteAttempts.reset();
        throw;
    }

    std::string itemId = adapter_->focus(calendarId, mark, file_.deviceId,
                                         text::prefixCharacters(title, titleLimit), start, end);
    // If the event cannot be read back, the attempt remains and the next call goes through
    // adoption.
    std::optional<RawEventRecord> record = adapter_->resolveItem(itemId);
    if (!record) throw CalendarFailure(CalendarFailure::problem);
    finishFocusWrite(id, record->event);
    return Json{{"ok", true}};
}

// Moves a session from attempted to written in one save. If that save fails, all three fields go
// back, and the restored attempt lets the next call adopt the event.
void CalendarEngine::finishFocusWrite(const std::string& id, const RawCalendarEvent& event) {
    const auto keptUids = file_.focusEventUIDs;
    const auto keptAttempts = file_.focusWriteAttempts;
    if (!file_.focusEventUIDs) file_.focusEventUIDs.emplace();
    (*file_.focusEventUIDs)[id] = eventIdentity(event);
    file_.focusWritten.push_back(id);
    if (file_.focusWriteAttempts) file_.focusWriteAttempts->erase(id);
    try {
        persist();
    } catch (...) {
        std::erase(file_.focusWritten, id);
        file_.focusEventUIDs = keptUids;
        file_.focusWriteAttempts = keptAttempts;
        throw;
    }
}

}  // namespace tovren
