#pragma once
// calendar.json: the calendar engine's whole persisted state, and every
// record nested in it.
//
// JSON rules: keys are the field names (CalendarWrite.guardQuestion is stored
// as "guard"); absent optionals are left out; a missing or null optional
// reads as absent; a missing, null or mistyped required key, a mistyped
// optional value, an unknown access string or bad base64 fails the whole
// read (CalendarJsonError); unknown keys are ignored. Instants are seconds
// since 2001-01-01T00:00:00Z as JSON numbers; bytes are standard base64.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "calendar/engine/CalendarValues.h"
#include "support/Iso8601.h"
#include "support/Json.h"

namespace tovren {

// The calendar permission status, stored as its raw string.
enum class CalendarAccess { notAsked, asking, full, writeOnly, denied, restricted };

std::string_view rawValue(CalendarAccess access);
// Exact match of one of the six raw strings.
std::optional<CalendarAccess> calendarAccessFromRaw(std::string_view raw);

// The write-ahead operation of one mirrored timebox.
struct JournalOp {
    // "create", "update" or "delete".
    std::string kind;
    // The values being written; absent for "delete".
    std::optional<MirrorValues> target;

    Json toJson() const;
    static JournalOp fromJson(const Json& value);
};

// One mirrored timebox, under its key in CalendarFile::map.
struct MapEntry {
    // The store's item id of the mirroring event; "" while none is known.
    std::string itemId;
    std::optional<MirrorValues> confirmed;
    std::optional<JournalOp> op;
    std::int64_t failures = 0;
    std::string taskId;
    std::string sessionUid;

    Json toJson() const;
    static MapEntry fromJson(const Json& value);
};

// A former write calendar awaiting the page's keep-or-clean-up answer.
struct PreviousCalendar {
    std::string calendarId;
    std::string account;
    std::string sourceId;
    std::map<std::string, MapEntry> map;
    std::optional<std::map<std::string, std::string>> ownedEventUIDs;
    std::optional<std::map<std::string, std::string>> focusEventUIDs;

    Json toJson() const;
    static PreviousCalendar fromJson(const Json& value);
};

// A pending question before a mass deletion.
struct DeleteGuard {
    std::string guardId;
    std::int64_t count = 0;
    std::vector<std::string> keys;
    std::string epoch;
    std::int64_t rev = 0;
    std::optional<std::int64_t> changeSeq;

    Json toJson() const;
    static DeleteGuard fromJson(const Json& value);
};

// An event in the write calendar that carries another machine's timebox mark.
struct ForeignMark {
    std::string deviceId;
    std::string taskId;
    std::string sessionUid;
    std::string start;
    std::string end;

    Json toJson() const;
    static ForeignMark fromJson(const Json& value);
};

// Another machine's marked timebox event that the page takes over (read from
// the "takeOver" list of "setWrite"; never stored).
struct ForeignSelection {
    std::string deviceId;
    std::string taskId;
    std::string sessionUid;

    Json toJson() const;
    static ForeignSelection fromJson(const Json& value);
};

// The write settings.
struct CalendarWrite {
    bool on = false;
    std::optional<std::string> account;
    std::optional<std::string> calendarId;
    std::optional<std::string> sourceId;
    std::optional<std::string> problem;
    std::optional<std::int64_t> problemCount;
    std::optional<PreviousCalendar> previous;
    // Stored under the key "guard".
    std::optional<DeleteGuard> guardQuestion;
    std::optional<std::vector<ForeignMark>> foreign;

    Json toJson() const;
    static CalendarWrite fromJson(const Json& value);
};

// A calendar that was chosen for writing or adopted.
struct RegisteredCalendar {
    std::string calendarId;
    std::string sourceId;
    // True only when the engine created the calendar; absent counts as false.
    std::optional<bool> created;

    Json toJson() const;
    static RegisteredCalendar fromJson(const Json& value);
};

// A queued removal of the application's own events.
struct RemoveQueue {
    std::string calendarId;
    std::vector<std::string> itemIds;
    std::optional<std::map<std::string, std::string>> identities;

    Json toJson() const;
    static RemoveQueue fromJson(const Json& value);
};

// The receipt of one finished page command.
struct SavedOperation {
    std::string opId;
    // The reply as JSON text, replayed for a repeated operation id.
    std::string result;

    Json toJson() const;
    static SavedOperation fromJson(const Json& value);
};

// A pending edit or deletion of a managed meeting.
struct MeetingMutation {
    // "update" or "delete".
    std::string kind;
    std::optional<std::string> title;
    std::optional<std::string> start;
    std::optional<std::string> end;
    std::string opId;

    Json toJson() const;
    static MeetingMutation fromJson(const Json& value);
    friend bool operator==(const MeetingMutation&, const MeetingMutation&);
};

// A meeting created from the page.
struct ManagedMeeting {
    std::string id;
    std::string itemId;
    std::string uid;
    std::string calendarId;
    std::string title;
    std::string start;
    std::string end;
    std::int64_t revision = 0;
    std::optional<MeetingMutation> pending;

    Json toJson() const;
    static ManagedMeeting fromJson(const Json& value);
    friend bool operator==(const ManagedMeeting&, const ManagedMeeting&);
};

// A focus-event write begun and not yet confirmed.
struct FocusWriteAttempt {
    std::string calendarId;
    SystemTime start{};
    SystemTime end{};
    std::vector<std::string> previousItemIds;

    Json toJson() const;
    static FocusWriteAttempt fromJson(const Json& value);
};

// The state document.
struct CalendarFile {
    // A fresh document: new upper-case UUIDs for stateId and deviceId, the
    // given machine id, every other field at its initial value.
    explicit CalendarFile(std::string hardwareUuid);

    std::int64_t schema = 1;
    std::string stateId;
    std::string deviceId;
    std::string hardwareUuid;
    std::int64_t accessGen = 0;
    CalendarAccess lastAccess = CalendarAccess::notAsked;
    std::int64_t rev = 0;
    std::optional<std::vector<std::string>> shown;
    std::vector<std::string> known;
    CalendarWrite write;
    std::vector<RegisteredCalendar> registered;
    std::optional<RemoveQueue> removeQueue;
    bool focusEvents = false;
    std::optional<SystemTime> focusEnabledAt;
    std::optional<std::string> defaultWrite;
    std::optional<std::vector<std::string>> leftForeignKeys;
    std::map<std::string, MapEntry> map;
    std::vector<MirrorChange> changes;
    std::int64_t changeSeq = 0;
    std::int64_t ackedSeq = 0;
    std::vector<std::string> focusWritten;
    std::optional<std::map<std::string, FocusWriteAttempt>> focusWriteAttempts;
    std::optional<std::vector<std::string>> personOwnedKeys;
    std::optional<std::map<std::string, std::string>> ownedEventUIDs;
    std::optional<std::map<std::string, std::string>> focusEventUIDs;
    std::vector<SavedOperation> ops;
    std::optional<std::map<std::string, std::string>> eventCreationReceipts;
    std::optional<std::map<std::string, ManagedMeeting>> meetings;
    std::optional<std::map<std::string, std::string>> meetingMutationReceipts;

    Json toJson() const;
    static CalendarFile fromJson(const Json& value);

    // Compact JSON text; throws CalendarJsonError when a text is not valid
    // UTF-8.
    std::string encode() const;
    // Throws CalendarJsonError when the bytes are not a readable document.
    static CalendarFile decode(std::string_view bytes);

private:
    CalendarFile() = default;
};

}  // namespace tovren
