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
#include <vector>

#include "calendar/CalendarAdapter.h"
#include "calendar/CalendarFile.h"
#include "calendar/CalendarFileStore.h"
#include "calendar/CalendarReplies.h"
#include "calendar/CalendarValues.h"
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

    // Journal recovery and event lookup.
    void recoverJournal();
    std::optional<RawEventRecord> findByMarkOrID(const std::optional<std::string>& itemId,
                                                 const std::string& mark,
                                                 const std::string& calendarId,
                                                 bool allowUnregistered);
    std::string timeboxMark(const std::string& taskId, const std::string& sessionUid) const;

    // Timebox sync and the reconcile pass.
    bool valid(const BatchToken& token);
    bool reconcile(const std::map<std::string, TimeboxItem>& items, const std::string& availability,
                   std::optional<std::int64_t> reminderMin,
                   const std::optional<std::set<std::string>>& allowedDeletes, bool deletionsOnly);
    void executeBatch(std::vector<BatchAction>& batch, const std::string& calendarId);
    std::set<std::string> foreignKeys(const std::string& calendarId);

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
};

}  // namespace tovren
