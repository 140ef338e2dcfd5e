#pragma once
// A calendar store kept in memory, following the CalendarAdapter contract
// to the letter: engine tests and benchmarks run against it, and it can
// stage faults and play a person's edits.
//
// Events: item ids ("item-1", "item-2", ...) and, unless told otherwise,
// external identifiers ("UID-1", ...). Staged upserts and removals are
// invisible to reads until commit(); reset() drops them. A recurring event
// with `occurrences` set is read as that many daily instances.
//
// Faults: the Nth upsert, commit or lookup from now can be made to throw
// MemoryStoreError. A crash switch shared with a MemoryCalendarFileStore
// stops everything at one point, as if the process died there; restart()
// then drops what was staged and lets a new engine in over the same events.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "calendar/engine/CalendarAdapter.h"

namespace tovren {

class Clock;

// A store refusal staged by a test.
struct MemoryStoreError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Thrown by every store and file operation once a simulated crash happened.
struct SimulatedCrash : std::runtime_error {
    SimulatedCrash() : std::runtime_error("simulated crash") {}
};

// Shared by a memory adapter and a memory file store: once tripped, both
// refuse everything until restarted.
struct CrashSwitch {
    bool tripped = false;
};

class MemoryCalendarAdapter final : public CalendarAdapter {
public:
    struct Source {
        std::string id;
        std::string title;
        // "local", "icloud", "caldav", "exchange", "subscribed", "birthdays".
        std::string kind;
    };
    struct Calendar {
        std::string id;
        std::string title;
        std::string sourceId;
        std::string kind;
        std::string color = "#3366CC";
        bool writable = true;
    };
    struct Event {
        std::string itemId;
        std::optional<std::string> uid;
        std::string calendarId;
        std::optional<std::string> title;
        SystemTime start{};
        SystemTime end{};
        bool allDay = false;
        bool free = false;
        bool declined = false;
        bool cancelled = false;
        bool recurring = false;
        // For a recurring event: read as this many daily instances.
        int occurrences = 0;
        std::optional<std::string> url;
        // Minutes before the start of each alarm; absent: no alarm list.
        std::optional<std::vector<std::int64_t>> alarms;
    };
    // Operations a fault can be staged on. A lookup is resolveItem() or
    // either events() read.
    enum class Operation { upsert, commit, lookup };

    // `calendarTitle`: the application's own calendar title.
    explicit MemoryCalendarAdapter(std::string calendarTitle,
                                   std::shared_ptr<CrashSwitch> crash = nullptr);

    // Setting up.
    void setAccess(CalendarAccess access) { access_ = access; }
    void addSource(Source source);
    void addCalendar(Calendar calendar);
    void removeCalendar(const std::string& calendarId);
    void renameCalendar(const std::string& calendarId, std::string title);
    // Adds a committed event as it stands (an empty item id gets a new one);
    // answers its item id.
    std::string addEvent(Event event);
    // New events get no external identifier (as some stores do).
    void setIssueExternalIds(bool issue) { issueExternalIds_ = issue; }

    // Reading back.
    std::optional<Event> event(const std::string& itemId) const;
    std::vector<Event> eventsIn(const std::string& calendarId) const;
    std::size_t stagedCount() const { return staged_.size(); }
    int commitCount() const { return commits_; }
    // Every window read with events(from:to:), in order.
    const std::vector<std::pair<SystemTime, SystemTime>>& windowsRead() const { return windows_; }
    int lookupCount() const { return lookups_; }
    // The completion of an access request, until answerAccessRequest().
    bool accessRequestOpen() const { return static_cast<bool>(pendingRequest_); }
    void answerAccessRequest(CalendarAccess answer);

    // Faults. `nth` counts calls from now: 1 is the next call.
    void failAt(Operation operation, int nth);
    // The crash switch trips on entering the Nth call (nothing of it done)...
    void crashBefore(Operation operation, int nth);
    // ...or right after it succeeded.
    void crashAfter(Operation operation, int nth);
    void crash();
    // After a crash: staged changes and the focus memory are gone, the switch
    // is reset.
    void restart();
    // Every committed update of an existing event gives it a new item id,
    // while upsert() still answers the old one; updateEvent() answers the
    // new one.
    void setRenewItemIdOnUpdate(bool renew) { renewOnUpdate_ = renew; }
    void dropExternalId(const std::string& itemId);

    // A person's edits, committed at once.
    void personMove(const std::string& itemId, SystemTime start, SystemTime end);
    void personRetitle(const std::string& itemId, std::optional<std::string> title);
    void personDelete(const std::string& itemId);
    void personMoveToCalendar(const std::string& itemId, const std::string& calendarId);
    void personStripMark(const std::string& itemId);
    void personMakeRecurring(const std::string& itemId, int occurrences = 3);
    void personMakeAllDay(const std::string& itemId);
    // A copy with a new item id; it keeps the external identifier only when
    // asked. Answers the copy's item id.
    std::string personDuplicate(const std::string& itemId, bool keepExternalId = false);

    // CalendarAdapter
    std::string createEvent(const std::string& calendarId, const std::string& title,
                            SystemTime start, SystemTime end) override;
    std::string updateEvent(const std::string& itemId, const std::string& calendarId,
                            const std::string& identity, const std::string& title, SystemTime start,
                            SystemTime end) override;
    void deleteEvent(const std::string& itemId, const std::string& calendarId,
                     const std::string& identity) override;
    CalendarAccess access() override;
    void requestAccess(std::function<void()> completion) override;
    void reset() override;
    std::vector<MacCalendar> calendars() override;
    std::vector<RawEventRecord> events(SystemTime from, SystemTime to,
                                       const std::vector<std::string>& calendarIds) override;
    std::optional<RawEventRecord> resolveItem(const std::string& itemId) override;
    std::vector<RawEventRecord> events(const std::string& externalUid) override;
    std::string calendarForWriting(const std::string& sourceId,
                                   const std::optional<std::string>& preferredId,
                                   bool registered) override;
    std::map<std::string, std::string> sourcesForWriting() override;
    std::string upsert(const std::optional<std::string>& itemId, const std::string& calendarId,
                       const std::string& mark, const std::string& ownerDeviceId,
                       const MirrorValues& values) override;
    void remove(const std::string& itemId, const std::string& calendarId, const std::string& mark,
                const std::string& ownerDeviceId) override;
    void commit() override;
    std::string focus(const std::string& calendarId, const std::string& mark,
                      const std::string& ownerDeviceId, const std::string& title, SystemTime start,
                      SystemTime end) override;
    void removeCalendarIfEmpty(const std::string& calendarId) override;
    std::vector<std::string> ownMarkedIDs(
        const std::string& calendarId, const std::string& deviceId,
        const std::map<std::string, std::string>& identities) override;
    void deleteOwn(const std::string& itemId, const std::string& calendarId,
                   const std::string& deviceId, const std::string& identity) override;
    void takeOver(const std::string& itemId, const std::string& calendarId,
                  const std::string& identity, const Mark& from, const Mark& to) override;

    // "now" of ownMarkedIDs' scan; the system clock by default.
    void setClock(const Clock* clock) { clock_ = clock; }

private:
    struct Staged {
        bool removal = false;
        Event event;  // for a removal only its item id counts
        bool update = false;
    };
    struct Fault {
        int remaining = 0;
        enum class Kind { fail, crashBefore, crashAfter } kind = Kind::fail;
    };

    void enter(Operation operation);
    void leave(Operation operation);
    void checkCrash() const;
    std::string newItemId();
    std::optional<std::string> newExternalId();
    const Calendar* calendar(const std::string& id) const;
    const Source* source(const std::string& id) const;
    bool qualifiesForWriting(const Source& source) const;
    Event& committed(const std::string& itemId);
    RawEventRecord record(const Event& event, std::optional<SystemTime> occurrence) const;
    static bool identityMatches(const Event& event, const std::string& identity);
    bool inWindow(const std::string& calendarId, SystemTime from, SystemTime to) const;

    std::string calendarTitle_;
    std::shared_ptr<CrashSwitch> crash_;
    const Clock* clock_ = nullptr;
    CalendarAccess access_ = CalendarAccess::full;
    std::vector<Source> sources_;
    std::vector<Calendar> calendars_;
    // Committed events in creation order.
    std::vector<Event> events_;
    std::vector<Staged> staged_;
    std::map<std::string, std::string> focusMemory_;
    std::function<void()> pendingRequest_;
    std::multimap<Operation, Fault> faults_;
    std::vector<Operation> crashAfterPending_;
    bool issueExternalIds_ = true;
    bool renewOnUpdate_ = false;
    std::uint64_t nextId_ = 1;
    std::uint64_t nextCalendar_ = 1;
    std::vector<std::pair<SystemTime, SystemTime>> windows_;
    int commits_ = 0;
    int lookups_ = 0;
};

}  // namespace tovren
