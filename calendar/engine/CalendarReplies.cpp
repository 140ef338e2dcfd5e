/*
 * Converts the documents the engine answers the page with to JSON and back. On the way out the
 * fixed fields go into one braced list and optional ones are added only when present. On the way
 * in each fromJson first insists on an object, then pulls its keys through the strict readers, so
 * a bad field ends the read with an exception and no partly filled record is returned. Nested
 * records use their own converters: CalendarState holds a WriteView, which in turn holds
 * PreviousView and GuardView. The key texts are repeated in both directions and must be changed
 * together.
 */
#include "calendar/engine/CalendarReplies.h"

#include <nlohmann/json.hpp>

#include "calendar/engine/CalendarISO.h"
#include "calendar/engine/CalendarJson.h"

namespace tovren {

using namespace calendarjson;

// PreviousView and GuardView

Json PreviousView::toJson() const { return Json{{"calendarId", calendarId}, {"account", account}}; }

PreviousView PreviousView::fromJson(const Json& value) {
    const Json& o = object(value, "previous");
    // Members are filled by position, in the order the struct declares them; both are strings, so
    // a swap would still compile.
    return PreviousView{requiredString(o, "calendarId"), requiredString(o, "account")};
}

Json GuardView::toJson() const { return Json{{"guardId", guardId}, {"count", count}}; }

GuardView GuardView::fromJson(const Json& value) {
    const Json& o = object(value, "guard");
    return GuardView{requiredString(o, "guardId"), requiredInteger(o, "count")};
}

// WriteView

WriteView::WriteView(const CalendarWrite& write,
                     std::optional<std::vector<std::string>> leftForeignKeys_)
    : on(write.on),
      account(write.account),
      calendarId(write.calendarId),
      problem(write.problem),
      problemCount(write.problemCount),
      foreign(write.foreign),
      leftForeignKeys(std::move(leftForeignKeys_)) {
    // Only the two fields the page needs are copied; with no stored previous calendar the member
    // stays absent and its key is not written.
    if (write.previous)
        previous = PreviousView{write.previous->calendarId, write.previous->account};
    if (write.guardQuestion)
        guardQuestion = GuardView{write.guardQuestion->guardId, write.guardQuestion->count};
}

Json WriteView::toJson() const {
    // A braced list of pairs whose first element is a string becomes a JSON object, so with on
    // true this starts as {"on": true}.
    Json o{{"on", on}};
    put(o, "account", account);
    put(o, "calendarId", calendarId);
    put(o, "problem", problem);
    put(o, "problemCount", problemCount);
    // put assigns a value to the key as it is, which suits strings, integers and string lists; a
    // record has to go through toJson first.
    if (previous) o["previous"] = previous->toJson();
    // A present but empty list is still written, as [], so the page can tell it from an absent
    // one.
    if (foreign) o["foreign"] = recordList(*foreign);
    put(o, "leftForeignKeys", leftForeignKeys);
    if (guardQuestion) o["guard"] = guardQuestion->toJson();
    return o;
}

WriteView WriteView::fromJson(const Json& value) {
    const Json& o = object(value, "write");
    // There is no default constructor, so the required flag is read first and the optional fields
    // are filled in afterwards.
    WriteView view(requiredBoolean(o, "on"));
    view.account = optionalString(o, "account");
    view.calendarId = optionalString(o, "calendarId");
    view.problem = optionalString(o, "problem");
    view.problemCount = optionalInteger(o, "problemCount");
    view.previous = optionalRecord<PreviousView>(o, "previous");
    if (const Json* foreign = calendarjson::optional(o, "foreign")) {
        view.foreign = recordListFrom<ForeignMark>(*foreign, "foreign");
    }
    view.leftForeignKeys = optionalStrings(o, "leftForeignKeys");
    view.guardQuestion = optionalRecord<GuardView>(o, "guard");
    return view;
}

// CalendarState

Json CalendarState::toJson() const {
    Json o{{"access", rawValue(access)},
           {"accessGen", accessGen},
           {"epoch", epoch},
           {"calendars", recordList(calendars)},
           {"accounts", stringList(accounts)},
           {"write", write.toJson()},
           {"focusEvents", focusEvents},
           {"defaultWrite", defaultWrite},
           {"rev", rev},
           {"stateId", stateId},
           {"changeSeq", changeSeq},
           {"ackedSeq", ackedSeq},
           {"meetings", recordList(meetings)}};
    if (focusEnabledAt) o["focusEnabledAt"] = CalendarISO::string(*focusEnabledAt);
    return o;
}

CalendarState CalendarState::fromJson(const Json& value) {
    const Json& o = object(value, "state");
    CalendarState state;
    // An unknown status text is refused, not mapped to a default. fieldError must not return here,
    // because the next statement dereferences the result.
    auto access = calendarAccessFromRaw(requiredString(o, "access"));
    if (!access) fieldError("access", "is not an access status");
    state.access = *access;
    state.accessGen = requiredInteger(o, "accessGen");
    state.epoch = requiredString(o, "epoch");
    // The key is given twice: required looks it up, and recordListFrom uses it to name the field
    // in errors. An empty list is accepted, a missing key is not.
    state.calendars = recordListFrom<MacCalendar>(required(o, "calendars"), "calendars");
    state.accounts = requiredStrings(o, "accounts");
    state.write = WriteView::fromJson(required(o, "write"));
    state.focusEvents = requiredBoolean(o, "focusEvents");
    // Absent text is fine and leaves the member unset, but text that is present and does not parse
    // is an error, so a malformed time is never taken for "not enabled".
    if (auto text = optionalString(o, "focusEnabledAt")) {
        state.focusEnabledAt = CalendarISO::parse(*text);
        if (!state.focusEnabledAt) fieldError("focusEnabledAt", "is not a date-time");
    }
    state.defaultWrite = requiredString(o, "defaultWrite");
    state.rev = requiredInteger(o, "rev");
    state.stateId = requiredString(o, "stateId");
    state.changeSeq = requiredInteger(o, "changeSeq");
    state.ackedSeq = requiredInteger(o, "ackedSeq");
    state.meetings = recordListFrom<ManagedMeeting>(required(o, "meetings"), "meetings");
    return state;
}

// EventsReply

Json EventsReply::toJson() const {
    return Json{{"events", recordList(events)},
                {"complete", complete},
                {"calendarsRead", stringList(calendarsRead)},
                {"generation", generation},
                {"accessGen", accessGen}};
}

EventsReply EventsReply::fromJson(const Json& value) {
    const Json& o = object(value, "events");
    // Braced initialisers are evaluated left to right, so with several bad fields the first in
    // member order is the one reported.
    return EventsReply{recordListFrom<MacEvent>(required(o, "events"), "events"),
                       requiredBoolean(o, "complete"), requiredStrings(o, "calendarsRead"),
                       requiredInteger(o, "generation"), requiredInteger(o, "accessGen")};
}

}  // namespace tovren
