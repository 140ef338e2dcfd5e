#pragma once
// The documents the calendar engine answers the page with, and the record in
// which the calendar store hands it one event.
//
// JSON as calendar.json's records, except that WriteView's delete question is
// written as "guard" and CalendarState's one instant as RFC 3339 text in UTC
// with whole seconds.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "calendar/engine/CalendarFile.h"
#include "calendar/engine/CalendarValues.h"
#include "support/Iso8601.h"
#include "support/Json.h"

namespace tovren {

// The page's view of a previous write calendar.
struct PreviousView {
    std::string calendarId;
    std::string account;

    Json toJson() const;
    static PreviousView fromJson(const Json& value);
};

// The page's view of an open delete question.
struct GuardView {
    std::string guardId;
    std::int64_t count = 0;

    Json toJson() const;
    static GuardView fromJson(const Json& value);
};

// The page's view of the write settings.
struct WriteView {
    explicit WriteView(bool on) : on(on) {}
    // From the stored settings; source ids, the previous calendar's maps and
    // the question's keys, epoch, revision and change sequence stay behind.
    WriteView(const CalendarWrite& write, std::optional<std::vector<std::string>> leftForeignKeys);

    bool on;
    std::optional<std::string> account;
    std::optional<std::string> calendarId;
    std::optional<std::string> problem;
    std::optional<std::int64_t> problemCount;
    std::optional<PreviousView> previous;
    std::optional<GuardView> guardQuestion;
    std::optional<std::vector<ForeignMark>> foreign;
    std::optional<std::vector<std::string>> leftForeignKeys;

    Json toJson() const;
    static WriteView fromJson(const Json& value);
};

// The page's whole view of the engine.
struct CalendarState {
    CalendarAccess access = CalendarAccess::notAsked;
    std::int64_t accessGen = 0;
    std::string epoch;
    std::vector<MacCalendar> calendars;
    // A subset of "icloud", "local", in that order.
    std::vector<std::string> accounts;
    WriteView write{false};
    bool focusEvents = false;
    std::optional<SystemTime> focusEnabledAt;
    // "pending", "applied" or "off".
    std::string defaultWrite;
    std::int64_t rev = 0;
    std::string stateId;
    std::int64_t changeSeq = 0;
    std::int64_t ackedSeq = 0;
    // By id ascending.
    std::vector<ManagedMeeting> meetings;

    Json toJson() const;
    static CalendarState fromJson(const Json& value);
};

// A window of calendar events.
struct EventsReply {
    std::vector<MacEvent> events;
    // False when events were cut off at the limit.
    bool complete = true;
    std::vector<std::string> calendarsRead;
    std::int64_t generation = 0;
    std::int64_t accessGen = 0;

    Json toJson() const;
    static EventsReply fromJson(const Json& value);
};

// One event as the calendar store reads it, with its calendar's title.
struct RawEventRecord {
    RawCalendarEvent event;
    std::string calendarTitle;
};

}  // namespace tovren
