#pragma once
// The calendar engine: mirrors the page's timeboxes into one calendar of the
// person's calendar store (the write calendar), notices the person's own
// edits there, and keeps its whole state in one document, calendar.json.
//
// Concurrency: none of its own. The owner calls every operation, and the
// engine calls the adapter, the file store and onPoke, on one serial queue.
//
// Persistence: every operation that changes the document writes it whole
// through the file store before it returns. Nothing is rolled back when a
// save or a later step fails: the in-memory document keeps what was done and
// reaches the disk with the next save.
//
// Write ahead, then settle: a timebox write is first journalled in its map
// entry and saved, then sent to the store, committed and confirmed; journal
// recovery settles whatever a crash or a failed write left in between.
//
// Days: "start of today" and the 60- and 61-day windows are counted in
// calendar days of the injected time zone, never by adding seconds.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "calendar/engine/CalendarAdapter.h"
#include "calendar/engine/CalendarFile.h"
#include "calendar/engine/CalendarFileStore.h"
#include "calendar/engine/CalendarReplies.h"
#include "calendar/engine/CalendarValues.h"
#include "support/Iso8601.h"
#include "support/Json.h"

namespace tovren {

class Clock;

// What the engine reads of the machine besides the calendar store: wall
// time and the current time zone (an IANA name, asked at every use so that a
// zone change takes effect at once). Defaults: the system clock and the
// host's zone.
struct CalendarEnvironment {
    const Clock* clock = nullptr;
    std::function<std::string()> timeZone;
};

class CalendarEngine final {
public:
    // Loads calendar.json, or replaces it: by a fresh document when there is
    // none or it belongs to another machine; by a fresh document after a
    // backup copy when it cannot be decoded or has another schema. Then
    // counts one more access generation and saves at once. `hardwareUuid` is
    // the device identity the host decided on. Throws what load(),
    // backupUnknown() or save() throw (a state file that exists but cannot be
    // read is the file store's to set aside or refuse).
    CalendarEngine(std::shared_ptr<CalendarAdapter> adapter,
                   std::shared_ptr<CalendarFileStore> fileStore, std::string hardwareUuid,
                   std::string calendarTitle, CalendarEnvironment environment = {});

    CalendarEngine(const CalendarEngine&) = delete;
    CalendarEngine& operator=(const CalendarEngine&) = delete;

    const CalendarFile& file() const { return file_; }
    // The token of the current page document (upper-case UUID).
    const std::string& epoch() const { return epoch_; }
    // Called, on the engine's queue, when page-visible state changed.
    std::function<void()> onPoke;

    // A new page document: new epoch; accepted revision, batch token and
    // pending set forgotten. Writes nothing.
    void beginDocument();
    // The access level ("asking" while a prompt is open); a change is stored,
    // counted in accessGen, saved and poked.
    CalendarAccess access();
    // A batch of an accepted sync is waiting and no mass-delete question
    // holds it back; the host runs continueBatch() while this holds.
    bool hasPendingBatch() const;

    // The stored reply of an earlier command with this operation id.
    std::optional<Json> remembered(const std::string& opId) const;
    // Stores a reply (any JSON value) under the operation id, newest last,
    // keeping the newest 100. Throws json::JsonWriteError for a value that
    // cannot be written; nothing changes then.
    void remember(const std::string& opId, const Json& result);

    // The page's whole view. With full access it lists the calendars (new
    // ones become known and, unless subscribed or birthdays, shown), settles
    // a vanished write calendar, and scans the write calendar for other
    // machines' timebox marks.
    CalendarState state();
    // Stores the shown calendars: busy, stale-settings, invalid (an id the
    // store does not list).
    CalendarState setShown(const std::vector<std::string>& ids, std::int64_t expectRev);

    // The change feed after a sequence number.
    std::vector<MirrorChange> changes(std::int64_t after) const;
    // Acknowledges the feed up to `upTo`; stale for another state document or
    // a number not yet given.
    CalendarState ackChanges(const std::string& stateId, std::int64_t upTo);

    // Accepts the page's whole timebox plan against its tokens and runs the
    // first batch. Answers {"ok":true}, with "paused":"mass-delete" when the
    // plan would delete many events and waits for the page's answer.
    Json sync(const std::string& epoch, std::int64_t rev, const std::string& stateId,
              std::int64_t basedOnChangeSeq, const std::vector<TimeboxItem>& items,
              const std::string& availability, std::optional<std::int64_t> reminderMin);
    // The next batch of the accepted plan, while its tokens still hold.
    void continueBatch();

    // Write settings. Turning on: writing into `calendarId`, or the
    // application's own calendar of the account; a former write calendar is
    // set aside as the previous calendar, and the named foreign events are
    // taken over. Turning off needs `keep`: false queues this device's events
    // for removal and removes them at once.
    CalendarState setWrite(bool on, const std::optional<std::string>& account,
                           const std::optional<std::string>& calendarId,
                           const std::vector<ForeignSelection>& takeOver, std::optional<bool> keep,
                           std::int64_t expectRev);
    // Keeps the previous calendar's events, or removes them (and the calendar
    // itself when the engine made it and it is empty now).
    CalendarState cleanupPrevious(bool keep, std::int64_t expectRev);
    // Removes what it can of the application's events and starts a fresh
    // document. Answers {"ok":true,"eventsRemoved":bool}.
    Json wipe();
    // The page's answer to "write-failed" ("retry") or "mass-delete"
    // ("keep" or "remove", naming the question's guard id).
    CalendarState answerProblem(const std::string& problem, const std::string& choice,
                                const std::optional<std::string>& guardId, std::int64_t expectRev);

    // Managed meetings. Each answers a reply object; a repeated operation id
    // answers the reply stored the first time.
    Json createEvent(const std::string& opId, const std::string& title, SystemTime start,
                     SystemTime end, std::int64_t expectRev);
    Json updateMeeting(const std::string& id, const std::string& title, SystemTime start,
                       SystemTime end, std::int64_t expectedRevision, std::int64_t expectRev,
                       const std::string& opId);
    Json deleteMeeting(const std::string& id, std::int64_t expectedRevision, std::int64_t expectRev,
                       const std::string& opId);

    // Focus events: the option, and one session written once.
    CalendarState setFocusEvents(bool on, std::int64_t expectRev);
    // {"ok":true}, or {"ok":true,"skipped":true} for a session not written.
    Json writeFocus(const std::string& id, const std::string& title, SystemTime start,
                    SystemTime end);

    // The events of the shown calendars in [from, to] (at most 62 days).
    EventsReply events(SystemTime from, SystemTime to, std::int64_t generation);
    // The current form of an event the page referred to: {"match":event},
    // {"ambiguous":true}, {"unresolved":true} or {"none":true}.
    Json resolve(const SourceRef& ref);

    // A person's edits of mirrored events become change records; a vanished
    // write calendar and the meetings are checked first.
    void detect();

    // The access prompt: begin before the host asks the person, finish from
    // the answer (on the engine's queue).
    CalendarState beginAccessRequest();
    void finishAccessRequest();
    // Turns writing on once, the first time full access is there.
    void applyDefaultWrite();
    // Brings the engine up to date: after start, activation, wake and a
    // time-zone change.
    void resume();

    // Two times of a mirrored event differ when a start or an end is 60
    // seconds or more apart, or a text does not parse.
    static bool differs(const MirrorTime& a, const MirrorTime& b);
    // The event shows these values: times within tolerance, same title, same
    // free/busy and, when the values name one, the same reminder.
    static bool matches(const RawCalendarEvent& event, const MirrorValues& values);

    // At most this many store writes per reconcile batch.
    static constexpr std::size_t batchLimit = 200;

private:
    friend class CalendarEngineProbe;

    struct BatchToken {
        std::string epoch;
        std::int64_t rev = 0;
        std::int64_t changeSeq = 0;
        std::string calendarId;
        bool operator==(const BatchToken&) const = default;
    };
    struct PendingSet {
        std::map<std::string, TimeboxItem> items;
        std::string availability;
        std::optional<std::int64_t> reminderMin;
        std::optional<std::set<std::string>> allowedDeletes;
        bool deletionsOnly = false;
    };
    struct BatchAction;

    static CalendarFile loadDocument(CalendarFileStore& store, const std::string& hardwareUuid);
    void persist();

    // Time in the injected zone.
    SystemTime now() const;
    std::string zone() const;
    SystemTime startOfToday() const;
    SystemTime calendarDaysAfter(SystemTime t, int days) const;

    // Write calendar recovery, given the calendar list just read.
    void recoverTarget(const std::vector<MacCalendar>& calendars);

    // Change feed.
    bool hasUnackedChange(const std::string& key) const;
    void recordChange(const std::string& key, const MapEntry& entry,
                      const std::optional<MirrorTime>& observed,
                      const std::optional<std::string>& observedTitle);
    void stopManagingRecurring(const std::string& key);

    // From one instant to another.
    using Span = std::pair<SystemTime, SystemTime>;
    // The most calendar days asked of the store in one read (it takes up to
    // 124 days of 24 hours).
    static constexpr int longestReadDays = 62;

    // Journal recovery and event lookup. The lookup's last resort searches
    // today and the next 61 days, and the days of `near` as well when given.
    void recoverJournal();
    std::optional<RawEventRecord> findByMarkOrID(const std::optional<std::string>& itemId,
                                                 const std::string& mark,
                                                 const std::string& calendarId,
                                                 bool allowUnregistered,
                                                 const std::optional<Span>& near = std::nullopt);
    // Notes the identity under which an event of a timebox key was seen.
    void registerIdentity(const std::string& key, const RawCalendarEvent& event);
    // The events of one calendar over today and the next `aheadDays` days,
    // and over the whole days of `near`: read in spans the store accepts,
    // each occurrence once.
    std::vector<RawEventRecord> eventsAround(const std::string& calendarId, int aheadDays,
                                             const std::optional<Span>& near);
    std::string timeboxMark(const std::string& taskId, const std::string& sessionUid) const;

    // Timebox sync and the reconcile pass.
    bool valid(const BatchToken& token);
    bool reconcile(const std::map<std::string, TimeboxItem>& items, const std::string& availability,
                   std::optional<std::int64_t> reminderMin,
                   const std::optional<std::set<std::string>>& allowedDeletes, bool deletionsOnly);
    void executeBatch(std::vector<BatchAction>& batch, const std::string& calendarId);
    std::set<std::string> foreignKeys(const std::string& calendarId);
    // The same, among events already read.
    std::set<std::string> foreignKeys(const std::vector<RawEventRecord>& records) const;

    // Write settings helpers.
    void takeOverMarks(const std::vector<ForeignSelection>& selections,
                       const std::string& calendarId);
    void finishRemoveQueue();
    std::map<std::string, std::string> trustedIdentities(
        const std::optional<std::map<std::string, std::string>>& owned,
        const std::optional<std::map<std::string, std::string>>& focus) const;
    void checkSettingsTokens(std::int64_t expectRev) const;

    // Meeting receipts and settling.
    void rememberEventCreation(const std::string& opId, const Json& result,
                               const std::optional<ManagedMeeting>& meeting);
    std::optional<Json> rememberedMeetingMutation(const std::string& opId) const;
    void saveMeetingMutation(const std::string& opId, const Json& result);
    Json changeMeeting(const std::string& id, std::optional<MeetingMutation> update,
                       std::int64_t expectedRevision, std::int64_t expectRev,
                       const std::string& opId);
    void recoverMeetings();
    void recoverMeeting(const std::string& id);
    std::optional<RawEventRecord> findMeeting(const ManagedMeeting& meeting);
    void detectMeetings();

    // Focus events.
    void finishFocusWrite(const std::string& id, const RawCalendarEvent& event);

    std::shared_ptr<CalendarAdapter> adapter_;
    std::shared_ptr<CalendarFileStore> fileStore_;
    std::string calendarTitle_;
    CalendarEnvironment environment_;
    CalendarFile file_;
    std::string epoch_;
    std::int64_t acceptedRev_ = 0;
    bool asking_ = false;
    std::optional<BatchToken> runningSet_;
    std::optional<PendingSet> pendingSet_;
    // The write calendar's days ahead as a batch that stopped at the limit
    // read them, or as a detection pass read them since: the next batch of
    // the same sync on the same day starts from it instead of reading again.
    struct AheadRead {
        BatchToken token;
        Span days;
        std::vector<RawEventRecord> records;
    };
    std::optional<AheadRead> aheadRead_;
    // The document changed since it was last saved in ways that a pass
    // which writes nothing must still save.
    bool unsaved_ = false;
};

}  // namespace tovren
