#pragma once
// The calendar engine's only view of the person's calendar store.
//
// Every call is synchronous and comes from the engine's one serial queue; an
// implementation may assume a single caller at a time.
//
// Identity: an operation that takes `identity` checks it against the event
// before it changes or deletes it. "item:" + id must equal "item:" + the
// event's item id; any other text must equal the event's external
// identifier, and an event without one never matches.
//
// Writes: upsert() and remove() only stage their change; commit() makes the
// staged changes durable and reset() throws them away. Every other writing
// operation commits its own change before it returns.
//
// Failures: CalendarFailure::invalid for a caller error, ::stale when the
// event named is no longer the one the engine wrote or means, ::problem only
// from calendarForWriting(); any other error is the store's own and passes
// through unchanged.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "calendar/engine/CalendarFile.h"
#include "calendar/engine/CalendarReplies.h"
#include "calendar/engine/CalendarValues.h"
#include "calendar/engine/Mark.h"
#include "support/Iso8601.h"

namespace tovren {

class CalendarAdapter {
public:
    virtual ~CalendarAdapter() = default;

    // A plain, unmarked, busy event without alarms in a writable calendar;
    // needs full access, end after start and at most one day between them
    // (else invalid). Commits; answers the new item id.
    virtual std::string createEvent(const std::string& calendarId, const std::string& title,
                                    SystemTime start, SystemTime end) = 0;
    // Changes a meeting event: one in `calendarId` (writable), with that item
    // id, not recurring, not all-day, without a "tovren" link and matching
    // `identity`; anything else, or a bad span, throws stale. Commits.
    virtual std::string updateEvent(const std::string& itemId, const std::string& calendarId,
                                    const std::string& identity, const std::string& title,
                                    SystemTime start, SystemTime end) = 0;
    // Removes a meeting event found as by updateEvent (none: stale). Commits.
    virtual void deleteEvent(const std::string& itemId, const std::string& calendarId,
                             const std::string& identity) = 0;

    // The current permission; never "asking". Cheap.
    virtual CalendarAccess access() = 0;
    // Asks the person for full access; `completion` runs exactly once, on any
    // thread, when the answer is known.
    virtual void requestAccess(std::function<void()> completion) = 0;
    // Discards staged changes and cached objects.
    virtual void reset() = 0;

    // Every event calendar, in the store's order; `shown` and `tovren` false.
    virtual std::vector<MacCalendar> calendars() = 0;
    // Events of the named calendars overlapping [from, to), one record per
    // occurrence. invalid unless to > from and the span is at most 124 days.
    virtual std::vector<RawEventRecord> events(SystemTime from, SystemTime to,
                                               const std::vector<std::string>& calendarIds) = 0;
    virtual std::optional<RawEventRecord> resolveItem(const std::string& itemId) = 0;
    // Every event carrying that external identifier.
    virtual std::vector<RawEventRecord> events(const std::string& externalUid) = 0;

    // The write calendar of a local or iCloud account (else invalid). With
    // `preferredId`: that writable calendar of the account, when it carries
    // the own title or `registered` holds (else invalid). Without: the one
    // writable calendar of the account with the own title, made and
    // committed when there is none; two or more throw problem.
    virtual std::string calendarForWriting(const std::string& sourceId,
                                           const std::optional<std::string>& preferredId,
                                           bool registered) = 0;
    // "local" and "icloud" to an account id each, when such accounts exist.
    virtual std::map<std::string, std::string> sourcesForWriting() = 0;

    // Stages the creation (no item id) or the change of a marked timebox
    // event; answers its item id.
    virtual std::string upsert(const std::optional<std::string>& itemId,
                               const std::string& calendarId, const std::string& mark,
                               const std::string& ownerDeviceId, const MirrorValues& values) = 0;
    // Stages the removal of a marked timebox event; an item id that no longer
    // resolves is already gone and not an error.
    virtual void remove(const std::string& itemId, const std::string& calendarId,
                        const std::string& mark, const std::string& ownerDeviceId) = 0;
    virtual void commit() = 0;

    // Writes one focus event (remembering, for this adapter's life, the item
    // id written per mark). Commits.
    virtual std::string focus(const std::string& calendarId, const std::string& mark,
                              const std::string& ownerDeviceId, const std::string& title,
                              SystemTime start, SystemTime end) = 0;
    // Deletes the application's own calendar when it holds no event at all.
    virtual void removeCalendarIfEmpty(const std::string& calendarId) = 0;
    // Item ids, ascending, of this device's marked, non-recurring events whose
    // key ("timebox:task/session" or "focus:session") is listed with a
    // matching identity.
    virtual std::vector<std::string> ownMarkedIDs(
        const std::string& calendarId, const std::string& deviceId,
        const std::map<std::string, std::string>& identities) = 0;
    // Removes one of this device's marked events when it still is what the
    // arguments say; otherwise does nothing.
    virtual void deleteOwn(const std::string& itemId, const std::string& calendarId,
                           const std::string& deviceId, const std::string& identity) = 0;
    // Moves one event from another device's timebox mark to `to`. Commits.
    virtual void takeOver(const std::string& itemId, const std::string& calendarId,
                          const std::string& identity, const Mark& from, const Mark& to) = 0;
};

}  // namespace tovren
