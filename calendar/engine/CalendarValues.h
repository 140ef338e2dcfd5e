#pragma once
// The calendar value records exchanged by the page, the engine, the calendar
// store adapter and the stored calendar state.
//
// Page-facing and stored times are texts (see CalendarISO.h); only
// RawCalendarEvent carries instants. Texts compare under canonical
// equivalence. The JSON forms use the field names as keys, leave absent
// optionals out, read a missing or null optional as absent and ignore unknown
// keys; fromJson throws CalendarJsonError for a missing or mistyped required
// key.
#include <cstdint>
#include <optional>
#include <string>

#include "calendar/engine/Mark.h"
#include "support/Iso8601.h"
#include "support/Json.h"

namespace tovren {

// One calendar as offered to the page.
struct MacCalendar {
    std::string id;
    std::string title;
    std::string account;
    std::string accountId;
    // "local", "icloud", "exchange", "caldav", "subscribed", "birthdays" or
    // "other".
    std::string kind;
    // "#RRGGBB" with upper-case digits.
    std::string color;
    bool writable = false;
    bool shown = false;
    // One of the application's own calendars.
    bool tovren = false;

    Json toJson() const;
    static MacCalendar fromJson(const Json& value);
    friend bool operator==(const MacCalendar&, const MacCalendar&);
};

// One event as sent to the page; made by EventNormalization.
struct MacEvent {
    // "mac:" + item id, and for a repeating event "@" + occurrence millis.
    std::string id;
    std::optional<std::string> uid;
    std::string calendarId;
    std::string accountId;
    std::string occurrence;
    std::string title;
    std::string start;
    std::string end;
    bool allDay = false;
    bool busy = false;
    bool recurring = false;

    Json toJson() const;
    static MacEvent fromJson(const Json& value);
    friend bool operator==(const MacEvent&, const MacEvent&);
};

// The page's reference back to one source event.
struct SourceRef {
    std::string itemId;
    std::string calendarId;
    std::string accountId;
    std::optional<std::string> uid;
    std::string occurrence;
    bool recurring = false;

    Json toJson() const;
    static SourceRef fromJson(const Json& value);
    friend bool operator==(const SourceRef&, const SourceRef&);
};

// One timebox planned by the page; key is taskId + "/" + sessionUid.
struct TimeboxItem {
    std::string key;
    std::string taskId;
    std::string sessionUid;
    std::string title;
    std::string start;
    std::string end;

    Json toJson() const;
    static TimeboxItem fromJson(const Json& value);
    friend bool operator==(const TimeboxItem&, const TimeboxItem&);
};

// What is written for one mirrored timebox.
struct MirrorValues {
    std::string start;
    std::string end;
    std::string title;
    // "free" is written as free time, any other text as busy.
    std::string availability;
    // Minutes before the start; absent or 0: no reminder.
    std::optional<std::int64_t> reminderMin;

    MirrorValues() = default;
    MirrorValues(std::string start, std::string end, std::string title, std::string availability,
                 std::optional<std::int64_t> reminderMin = std::nullopt);
    // Start, end and title of the timebox; its key and ids play no part.
    MirrorValues(const TimeboxItem& item, std::string availability,
                 std::optional<std::int64_t> reminderMin);

    Json toJson() const;
    static MirrorValues fromJson(const Json& value);
    friend bool operator==(const MirrorValues&, const MirrorValues&);
};

// The times of a mirrored event as they were written.
struct MirrorTime {
    std::string start;
    std::string end;

    Json toJson() const;
    static MirrorTime fromJson(const Json& value);
    friend bool operator==(const MirrorTime&, const MirrorTime&);
};

// One person edit of a mirrored event, recorded in the change feed.
struct MirrorChange {
    std::string stateId;
    std::int64_t seq = 0;
    std::string key;
    std::string taskId;
    std::string sessionUid;
    // "moved" or "removed".
    std::string kind;
    MirrorTime from;
    std::optional<std::string> start;
    std::optional<std::string> end;
    std::optional<std::string> fromTitle;
    std::optional<std::string> title;

    Json toJson() const;
    static MirrorChange fromJson(const Json& value);
    friend bool operator==(const MirrorChange&, const MirrorChange&);
};

// One event as the calendar store reports it, before normalisation.
struct RawCalendarEvent {
    std::string itemId;
    std::optional<std::string> uid;
    std::string calendarId;
    std::string accountId;
    std::optional<std::string> title;
    SystemTime start{};
    SystemTime end{};
    std::optional<SystemTime> occurrence;
    bool allDay = false;
    bool free = false;
    bool declined = false;
    bool cancelled = false;
    bool recurring = false;
    std::optional<Mark> mark;
    std::optional<std::int64_t> reminderMin;
};

// The identity under which the store recognises an event again: its external
// identifier, else "item:" + its item id.
std::string eventIdentity(const RawCalendarEvent& event);

}  // namespace tovren
