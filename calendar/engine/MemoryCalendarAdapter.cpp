/*
 * Plays a calendar store in memory: sources, calendars and committed events sit in vectors that
 * are searched in order. Timebox writes take two steps: upsert() and remove() check the request
 * and append to a staged list, and commit() applies that list in the same order. Meetings, focus
 * events, take-overs, clean-up and a person's edits change the committed events directly and show
 * at once. Upserts, commits and lookups pass through enter() and leave(), where staged faults and
 * crashes fire. Adapter writes to an existing event first compare its mark or identity with what
 * the caller expects, and a mismatch is thrown as stale or, in deleteOwn(), ignored.
 */
#include "calendar/engine/MemoryCalendarAdapter.h"

#include <algorithm>
#include <cctype>
#include <set>

#include "calendar/engine/CalendarFailure.h"
#include "calendar/engine/CalendarISO.h"
#include "support/Clock.h"
#include "support/TextPrefix.h"

namespace tovren {
namespace {

// The limit is inclusive: events() refuses a window longer than this, so one of exactly 124 days
// still passes.
constexpr auto longestWindow = std::chrono::seconds(10'713'600);  // 124 days
// Also inclusive: a meeting of exactly 24 hours is accepted, one second more is refused.
constexpr auto memoryLongestMeeting = std::chrono::seconds(86'400);
constexpr std::size_t memoryTitleLimit = 200;

// Both helpers always throw. Callers rely on that: after a failed check they go on to dereference
// pointers, optionals and iterators without testing them again.
[[noreturn]] void invalidRequest() { throw CalendarFailure(CalendarFailure::invalid); }
[[noreturn]] void stale() { throw CalendarFailure(CalendarFailure::stale); }

// tolower() is undefined for negative values other than EOF, so each byte passes through unsigned
// char first; bytes of non-ASCII text could otherwise be negative.
std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Both ranges are half-open: an event from 10:00 to 11:00 does not overlap a window from 11:00 to
// 12:00. An event of zero length needs its own test, because at 11:00 the general one would fail
// on end > from and the event would drop out of the window that begins there.
bool overlaps(SystemTime start, SystemTime end, SystemTime from, SystemTime to) {
    if (start == end) return start >= from && start < to;
    return start < to && end > from;
}

bool isTimeboxMarkOf(const std::optional<Mark>& mark, const std::string& deviceId) {
    return mark && mark->kind == Mark::Kind::timebox && mark->deviceId == deviceId;
}

SystemTime utc(int year) { return std::chrono::sys_days{std::chrono::year{year} / 1 / 1}; }

}  // namespace

// A null switch is replaced by a private one, so crash_ can be dereferenced everywhere without a
// check.
MemoryCalendarAdapter::MemoryCalendarAdapter(std::string calendarTitle,
                                             std::shared_ptr<CrashSwitch> crash)
    : calendarTitle_(std::move(calendarTitle)),
      crash_(crash ? std::move(crash) : std::make_shared<CrashSwitch>()) {}

// Setting up

void MemoryCalendarAdapter::addSource(Source source) { sources_.push_back(std::move(source)); }

void MemoryCalendarAdapter::addCalendar(Calendar calendar) {
    calendars_.push_back(std::move(calendar));
}

// The calendar's committed events go with it, so none is left pointing at an id that calendar()
// cannot find.
void MemoryCalendarAdapter::removeCalendar(const std::string& calendarId) {
    std::erase_if(calendars_, [&](const Calendar& c) { return c.id == calendarId; });
    std::erase_if(events_, [&](const Event& e) { return e.calendarId == calendarId; });
}

// The title is copied, not moved, because the loop does not stop at the first match. A calendar
// renamed away from calendarTitle_ is no longer found by title in calendarForWriting(); it is then
// accepted just as a registered preferred calendar.
void MemoryCalendarAdapter::renameCalendar(const std::string& calendarId, std::string title) {
    for (Calendar& c : calendars_) {
        if (c.id == calendarId) c.title = title;
    }
}

// A given item id is taken without looking for duplicates, and an absent uid stays absent, so a
// test can set up events that lack an external identifier.
std::string MemoryCalendarAdapter::addEvent(Event event) {
    if (event.itemId.empty()) event.itemId = newItemId();
    events_.push_back(event);
    return event.itemId;
}

std::optional<MemoryCalendarAdapter::Event> MemoryCalendarAdapter::event(
    const std::string& itemId) const {
    for (const Event& e : events_) {
        if (e.itemId == itemId) return e;
    }
    return std::nullopt;
}

std::vector<MemoryCalendarAdapter::Event> MemoryCalendarAdapter::eventsIn(
    const std::string& calendarId) const {
    std::vector<Event> out;
    for (const Event& e : events_) {
        if (e.calendarId == calendarId) out.push_back(e);
    }
    return out;
}

// The answer is stored before the completion runs, so the completion already sees it through
// access(). The callback is moved out and the member cleared first, which lets the completion call
// requestAccess() again without its new request being wiped.
void MemoryCalendarAdapter::answerAccessRequest(CalendarAccess answer) {
    access_ = answer;
    auto completion = std::move(pendingRequest_);
    pendingRequest_ = nullptr;
    if (completion) completion();
}

// Faults

void MemoryCalendarAdapter::failAt(Operation operation, int nth) {
    // Several faults can wait on one operation, each with its own countdown. nth must be at least
    // 1, since enter() decrements before it compares with zero.
    faults_.emplace(operation, Fault{nth, Fault::Kind::fail});
}

void MemoryCalendarAdapter::crashBefore(Operation operation, int nth) {
    faults_.emplace(operation, Fault{nth, Fault::Kind::crashBefore});
}

void MemoryCalendarAdapter::crashAfter(Operation operation, int nth) {
    faults_.emplace(operation, Fault{nth, Fault::Kind::crashAfter});
}

void MemoryCalendarAdapter::crash() { crash_->tripped = true; }

// Committed events, calendars, access and the id counters survive, so ids given out after a
// restart do not repeat earlier generated ones. Faults that have not fired yet are dropped too.
void MemoryCalendarAdapter::restart() {
    crash_->tripped = false;
    staged_.clear();
    focusMemory_.clear();
    faults_.clear();
    crashAfterPending_.clear();
}

void MemoryCalendarAdapter::checkCrash() const {
    if (crash_->tripped) throw SimulatedCrash();
}

// Runs first in each operation that can carry a fault, before any work, so a failure or crash
// thrown here leaves the events and the staged list as they were.
void MemoryCalendarAdapter::enter(Operation operation) {
    checkCrash();
    // Counted before the faults are looked at, so a lookup that is made to fail still adds to
    // lookupCount().
    if (operation == Operation::lookup) ++lookups_;
    auto [begin, end] = faults_.equal_range(operation);
    std::optional<Fault::Kind> due;
    for (auto it = begin; it != end;) {
        // Every fault on this operation counts down on each call. With nth = 2 the first call
        // takes it from 2 to 1, the second from 1 to 0, and it fires and is erased. If two fall
        // due in the same call, both are erased and the one added last decides.
        if (--it->second.remaining == 0) {
            due = it->second.kind;
            it = faults_.erase(it);
        } else {
            ++it;
        }
    }
    if (!due) return;
    switch (*due) {
        case Fault::Kind::fail:
            throw MemoryStoreError("the calendar store refused the operation");
        case Fault::Kind::crashBefore:
            crash();
            throw SimulatedCrash();
        case Fault::Kind::crashAfter:
            // The operation still has to do its work, so the crash is only noted here and leave()
            // trips the switch.
            crashAfterPending_.push_back(operation);
            break;
    }
}

// Called once the work is done. It trips the switch without throwing, so the caller still gets its
// result and the next operation that checks the switch throws. If the work throws before reaching
// this point, the noted crash waits for a later call of the same operation that gets here.
void MemoryCalendarAdapter::leave(Operation operation) {
    auto it = std::find(crashAfterPending_.begin(), crashAfterPending_.end(), operation);
    if (it == crashAfterPending_.end()) return;
    crashAfterPending_.erase(it);
    crash();
}

// Without a uid the event can be matched solely by an "item:" identity, and the lookup by external
// identifier no longer finds it.
void MemoryCalendarAdapter::dropExternalId(const std::string& itemId) {
    committed(itemId).uid.reset();
}

// A person's edits

void MemoryCalendarAdapter::personMove(const std::string& itemId, SystemTime start,
                                       SystemTime end) {
    // The person's edits do not look at the crash switch, so they also work between a crash and
    // restart(). Except for personDelete(), they throw through committed() when the item id is
    // unknown.
    Event& e = committed(itemId);
    e.start = start;
    e.end = end;
}

void MemoryCalendarAdapter::personRetitle(const std::string& itemId,
                                          std::optional<std::string> title) {
    committed(itemId).title = std::move(title);
}

// An unknown id is ignored. commit() and deleteOwn() rely on that and use this as their plain
// delete.
void MemoryCalendarAdapter::personDelete(const std::string& itemId) {
    std::erase_if(events_, [&](const Event& e) { return e.itemId == itemId; });
}

void MemoryCalendarAdapter::personMoveToCalendar(const std::string& itemId,
                                                 const std::string& calendarId) {
    committed(itemId).calendarId = calendarId;
}

// With the link gone, a later upsert() or remove() that names the old mark finds a mismatch and
// throws stale.
void MemoryCalendarAdapter::personStripMark(const std::string& itemId) {
    committed(itemId).url.reset();
}

// With occurrences at 0 the event is still refused by the writes that reject recurring events, but
// events() reads it as a single event at its stored times.
void MemoryCalendarAdapter::personMakeRecurring(const std::string& itemId, int occurrences) {
    Event& e = committed(itemId);
    e.recurring = true;
    e.occurrences = occurrences;
}

void MemoryCalendarAdapter::personMakeAllDay(const std::string& itemId) {
    committed(itemId).allDay = true;
}

// The copy keeps the link, so two events can carry the same mark; the identity is what tells them
// apart. With keepExternalId even the uid is shared, and just the item id differs.
std::string MemoryCalendarAdapter::personDuplicate(const std::string& itemId, bool keepExternalId) {
    Event copy = committed(itemId);
    copy.itemId = newItemId();
    if (!keepExternalId) copy.uid = newExternalId();
    events_.push_back(copy);
    return copy.itemId;
}

// Helpers

std::string MemoryCalendarAdapter::newItemId() { return "item-" + std::to_string(nextId_++); }

// Shares its counter with newItemId(), so numbers are not consecutive within one kind: in a fresh
// store the first created event gets "item-1" and "UID-2", the second "item-3" and "UID-4".
std::optional<std::string> MemoryCalendarAdapter::newExternalId() {
    if (!issueExternalIds_) return std::nullopt;
    return "UID-" + std::to_string(nextId_++);
}

// The pointer leads into calendars_ and is invalid once a calendar is added or removed. Null means
// the id is unknown.
const MemoryCalendarAdapter::Calendar* MemoryCalendarAdapter::calendar(
    const std::string& id) const {
    for (const Calendar& c : calendars_) {
        if (c.id == id) return &c;
    }
    return nullptr;
}

const MemoryCalendarAdapter::Source* MemoryCalendarAdapter::source(const std::string& id) const {
    for (const Source& s : sources_) {
        if (s.id == id) return &s;
    }
    return nullptr;
}

// A CalDAV account counts as iCloud by its title alone, in any letter case, so "ICLOUD" qualifies
// and a CalDAV source with another title does not.
bool MemoryCalendarAdapter::qualifiesForWriting(const Source& s) const {
    return s.kind == "local" || s.kind == "icloud" ||
           (s.kind == "caldav" && lower(s.title) == "icloud");
}

// The reference leads into events_, so it must not be kept across an insertion or removal.
MemoryCalendarAdapter::Event& MemoryCalendarAdapter::committed(const std::string& itemId) {
    for (Event& e : events_) {
        if (e.itemId == itemId) return e;
    }
    throw std::out_of_range("no event " + itemId);
}

// Builds what a read hands out. An event whose calendar is unknown still gets a record, with a
// blank account id and calendar title.
RawEventRecord MemoryCalendarAdapter::record(const Event& e,
                                             std::optional<SystemTime> occurrence) const {
    const Calendar* c = calendar(e.calendarId);
    RawCalendarEvent raw;
    raw.itemId = e.itemId;
    raw.uid = e.uid;
    raw.calendarId = e.calendarId;
    raw.accountId = c ? c->sourceId : "";
    raw.title = e.title;
    raw.start = e.start;
    raw.end = e.end;
    // A daily instance keeps the length of the stored event: one stored as 09:00 to 10:30 and read
    // for an occurrence at 09:00 two days later ends at 10:30 on that day.
    if (occurrence) {
        raw.end = *occurrence + (e.end - e.start);
        raw.start = *occurrence;
    }
    raw.occurrence = occurrence;
    raw.allDay = e.allDay;
    raw.free = e.free;
    raw.declined = e.declined;
    raw.cancelled = e.cancelled;
    raw.recurring = e.recurring;
    // A link that is not a mark leaves the field without one, so the event reads like any unmarked
    // event.
    if (e.url) raw.mark = Mark::parse(*e.url);
    // Mirrors what upsert() stores: an empty alarm list reads as 0 and otherwise the first alarm
    // counts. With no list at all the field is left unset, which keeps "no reminder" apart from
    // "no information".
    if (e.alarms) raw.reminderMin = e.alarms->empty() ? 0 : e.alarms->front();
    return RawEventRecord{std::move(raw), c ? c->title : ""};
}

// An identity is either "item:" followed by the item id, or the bare uid. The prefix decides which
// one is compared, so an event without a uid can match in the first form alone.
bool MemoryCalendarAdapter::identityMatches(const Event& e, const std::string& identity) {
    if (identity.starts_with("item:")) return identity == "item:" + e.itemId;
    return e.uid && *e.uid == identity;
}

bool MemoryCalendarAdapter::inWindow(const std::string& calendarId, SystemTime from,
                                     SystemTime to) const {
    for (const Event& e : events_) {
        if (e.calendarId == calendarId && overlaps(e.start, e.end, from, to)) return true;
    }
    return false;
}

// Meetings

std::string MemoryCalendarAdapter::createEvent(const std::string& calendarId,
                                               const std::string& title, SystemTime start,
                                               SystemTime end) {
    checkCrash();
    const Calendar* c = calendar(calendarId);
    // All checks come before an id is drawn, so a refused request changes nothing. The new event
    // gets no link, which is what lets updateEvent() and deleteEvent() accept it later.
    if (access_ != CalendarAccess::full || !c || !c->writable || end <= start ||
        end - start > memoryLongestMeeting) {
        invalidRequest();
    }
    Event e;
    e.itemId = newItemId();
    e.uid = newExternalId();
    e.calendarId = calendarId;
    e.title = title;
    e.start = start;
    e.end = end;
    events_.push_back(e);
    return e.itemId;
}

std::string MemoryCalendarAdapter::updateEvent(const std::string& itemId,
                                               const std::string& calendarId,
                                               const std::string& identity,
                                               const std::string& title, SystemTime start,
                                               SystemTime end) {
    checkCrash();
    if (end <= start || end - start > memoryLongestMeeting) stale();
    const Calendar* c = calendar(calendarId);
    auto it = std::find_if(events_.begin(), events_.end(),
                           [&](const Event& e) { return e.itemId == itemId; });
    // The test for a missing event must stay ahead of those that read through the iterator. The
    // link test is wider than Mark::parse(): any link starting with "tovren:", in any letter case,
    // is refused even if it does not parse, so mirrored events cannot be edited as meetings.
    if (access_ != CalendarAccess::full || !c || !c->writable || it == events_.end() ||
        it->calendarId != calendarId || it->recurring || it->allDay ||
        (it->url && lower(*it->url).starts_with("tovren:")) || !identityMatches(*it, identity)) {
        stale();
    }
    it->title = title;
    it->start = start;
    it->end = end;
    // Renewed last, so the answer is the id under which the event can now be found; the one passed
    // in no longer resolves.
    if (renewOnUpdate_) it->itemId = newItemId();
    return it->itemId;
}

void MemoryCalendarAdapter::deleteEvent(const std::string& itemId, const std::string& calendarId,
                                        const std::string& identity) {
    checkCrash();
    const Calendar* c = calendar(calendarId);
    auto it = std::find_if(events_.begin(), events_.end(),
                           [&](const Event& e) { return e.itemId == itemId; });
    // The same conditions as in updateEvent(). An event that is already gone is an error here,
    // whereas remove() and deleteOwn() accept that quietly.
    if (access_ != CalendarAccess::full || !c || !c->writable || it == events_.end() ||
        it->calendarId != calendarId || it->recurring || it->allDay ||
        (it->url && lower(*it->url).starts_with("tovren:")) || !identityMatches(*it, identity)) {
        stale();
    }
    events_.erase(it);
}

// Permission and staging

CalendarAccess MemoryCalendarAdapter::access() {
    // "asking" is the engine's own word; the store never reports it.
    return access_ == CalendarAccess::asking ? CalendarAccess::notAsked : access_;
}

// One request is held at a time: a second call replaces the first completion, which then never
// runs.
void MemoryCalendarAdapter::requestAccess(std::function<void()> completion) {
    pendingRequest_ = std::move(completion);
}

void MemoryCalendarAdapter::reset() { staged_.clear(); }

// Reads

std::vector<MacCalendar> MemoryCalendarAdapter::calendars() {
    checkCrash();
    std::vector<MacCalendar> out;
    for (const Calendar& c : calendars_) {
        // A calendar whose source is unknown is still listed, with blank account fields.
        const Source* s = source(c.sourceId);
        out.push_back(MacCalendar{c.id, c.title, s ? s->title : "", s ? s->id : "", c.kind, c.color,
                                  c.writable, false, false});
    }
    return out;
}

std::vector<RawEventRecord> MemoryCalendarAdapter::events(
    SystemTime from, SystemTime to, const std::vector<std::string>& calendarIds) {
    enter(Operation::lookup);
    // Recorded before the window is checked, so windowsRead() also shows windows that are refused
    // on the next line.
    windows_.emplace_back(from, to);
    if (to <= from || to - from > longestWindow) invalidRequest();
    std::set<std::string> wanted;
    for (const std::string& id : calendarIds) {
        // Unknown calendar ids are skipped, not refused; if none is known the answer is empty.
        if (calendar(id)) wanted.insert(id);
    }
    std::vector<RawEventRecord> out;
    if (wanted.empty()) return out;
    for (const Event& e : events_) {
        if (!wanted.contains(e.calendarId)) continue;
        // Each instance is tested on its own. Three occurrences from 1 June 09:00 to 10:00, read
        // for the window 2 June 00:00 to 3 June 00:00, give n = 1 alone. Steps are exact 24-hour
        // days, and results follow creation order, not start time.
        if (e.recurring && e.occurrences > 0) {
            for (int n = 0; n < e.occurrences; ++n) {
                SystemTime at = e.start + std::chrono::days(n);
                if (overlaps(at, at + (e.end - e.start), from, to)) out.push_back(record(e, at));
            }
        } else if (overlaps(e.start, e.end, from, to)) {
            out.push_back(record(e, std::nullopt));
        }
    }
    leave(Operation::lookup);
    return out;
}

std::optional<RawEventRecord> MemoryCalendarAdapter::resolveItem(const std::string& itemId) {
    enter(Operation::lookup);
    std::optional<RawEventRecord> out;
    for (const Event& e : events_) {
        // No occurrence is passed, so a recurring event comes back with its stored start and end.
        if (e.itemId == itemId) out = record(e, std::nullopt);
    }
    leave(Operation::lookup);
    return out;
}

// More than one event can answer, since a duplicate may keep the uid. Events in an unknown
// calendar are left out, unlike in resolveItem().
std::vector<RawEventRecord> MemoryCalendarAdapter::events(const std::string& externalUid) {
    enter(Operation::lookup);
    std::vector<RawEventRecord> out;
    for (const Event& e : events_) {
        if (e.uid && *e.uid == externalUid && calendar(e.calendarId)) {
            out.push_back(record(e, std::nullopt));
        }
    }
    leave(Operation::lookup);
    return out;
}

// Write calendar

std::string MemoryCalendarAdapter::calendarForWriting(const std::string& sourceId,
                                                      const std::optional<std::string>& preferredId,
                                                      bool registered) {
    checkCrash();
    const Source* s = source(sourceId);
    if (!s || !qualifiesForWriting(*s)) invalidRequest();
    std::vector<const Calendar*> writable;
    for (const Calendar& c : calendars_) {
        if (c.sourceId == sourceId && c.writable) writable.push_back(&c);
    }
    // A preferred calendar is taken or refused, with no fallback to another. It must be writable,
    // belong to this source, and either bear the application's title or be registered, which lets
    // a renamed calendar stay in use.
    if (preferredId) {
        for (const Calendar* c : writable) {
            if (c->id != *preferredId) continue;
            if (c->title == calendarTitle_ || registered) return c->id;
            invalidRequest();
        }
        invalidRequest();
    }
    std::vector<const Calendar*> own;
    for (const Calendar* c : writable) {
        if (c->title == calendarTitle_) own.push_back(c);
    }
    // With two calendars of the right title there is no telling which one to write to, so this
    // fails instead of picking one.
    if (own.size() >= 2) throw CalendarFailure(CalendarFailure::problem);
    if (own.size() == 1) return own.front()->id;
    // The new calendar is writable by default and bears the application's title, so the next call
    // finds it by title and answers the same id. A CalDAV source that qualified as iCloud gives a
    // calendar of kind "icloud".
    Calendar created;
    created.id = "created-" + std::to_string(nextCalendar_++);
    created.title = calendarTitle_;
    created.sourceId = sourceId;
    created.kind = s->kind == "local" ? "local" : "icloud";
    calendars_.push_back(created);
    return created.id;
}

std::map<std::string, std::string> MemoryCalendarAdapter::sourcesForWriting() {
    checkCrash();
    std::map<std::string, std::string> out;
    // At most one source per kind is answered; if several qualify, the last one added wins.
    for (const Source& s : sources_) {
        if (s.kind == "local") {
            out["local"] = s.id;
        } else if (qualifiesForWriting(s)) {
            out["icloud"] = s.id;
        }
    }
    return out;
}

// Timebox writes

std::string MemoryCalendarAdapter::upsert(const std::optional<std::string>& itemId,
                                          const std::string& calendarId, const std::string& mark,
                                          const std::string& ownerDeviceId,
                                          const MirrorValues& values) {
    enter(Operation::upsert);
    const Calendar* c = calendar(calendarId);
    std::optional<SystemTime> start = CalendarISO::parse(values.start);
    std::optional<SystemTime> end = CalendarISO::parse(values.end);
    // The mark must be a timebox mark of the calling device. Both times must parse before they are
    // dereferenced in the comparison, so the order of these tests matters.
    if (!c || !c->writable || !isTimeboxMarkOf(Mark::parse(mark), ownerDeviceId) || !start ||
        !end || *end <= *start) {
        invalidRequest();
    }
    Event e;
    bool update = itemId.has_value();
    if (update) {
        // Looks at committed events alone, so updating an item that is still staged counts as
        // stale. The link must equal the mark exactly; an event whose link was removed does not
        // match.
        std::optional<Event> current = event(*itemId);
        if (!current || current->calendarId != calendarId || current->itemId != *itemId ||
            current->url != mark || current->recurring) {
            stale();
        }
        // Starting from the current event keeps what the values do not cover, such as the uid and
        // the declined and cancelled flags.
        e = *current;
    } else {
        // The id is drawn while staging, so the caller can note it before commit(). After reset()
        // it belongs to no event.
        e.itemId = newItemId();
        e.uid = newExternalId();
    }
    e.calendarId = calendarId;
    e.title = text::prefixCharacters(values.title, memoryTitleLimit);
    e.start = *start;
    e.end = *end;
    e.allDay = false;
    e.url = mark;
    e.free = values.availability == "free";
    // 0 becomes an empty alarm list and 10 becomes a list holding 10. With no value an update
    // keeps the alarms it had, and a new event has no list.
    if (values.reminderMin) {
        e.alarms = *values.reminderMin == 0 ? std::vector<std::int64_t>{}
                                            : std::vector<std::int64_t>{*values.reminderMin};
    }
    // The whole event is staged, not a difference: commit() writes it over the stored one,
    // including any edit made to that event in between.
    staged_.push_back(Staged{false, e, update});
    leave(Operation::upsert);
    return e.itemId;
}

void MemoryCalendarAdapter::remove(const std::string& itemId, const std::string& calendarId,
                                   const std::string& mark, const std::string& ownerDeviceId) {
    checkCrash();
    // Checked before the lookup, so a mark of another device or kind is refused even when the
    // event no longer exists.
    if (!isTimeboxMarkOf(Mark::parse(mark), ownerDeviceId)) invalidRequest();
    std::optional<Event> current = event(itemId);
    if (!current) return;  // already gone
    if (current->calendarId != calendarId || current->url != mark || current->recurring) stale();
    Staged removal;
    removal.removal = true;
    // Only the id is kept, and commit() deletes by it without checking the mark or calendar again.
    removal.event.itemId = itemId;
    staged_.push_back(std::move(removal));
}

// A staged failure is thrown by enter() before anything is applied and leaves the list intact, so
// the same changes can be committed again. After a crash, restart() drops them instead.
void MemoryCalendarAdapter::commit() {
    enter(Operation::commit);
    for (Staged& change : staged_) {
        if (change.removal) {
            personDelete(change.event.itemId);
            continue;
        }
        auto it = std::find_if(events_.begin(), events_.end(),
                               [&](const Event& e) { return e.itemId == change.event.itemId; });
        if (it == events_.end()) {
            // An update of an event deleted meanwhile brings nothing back.
            if (!change.update) events_.push_back(change.event);
            continue;
        }
        *it = change.event;
        // The caller of upsert() still holds the old id, so it has to find the event again by its
        // uid or mark. A later change in the same batch that names the old id finds no event and
        // has no effect.
        if (change.update && renewOnUpdate_) it->itemId = newItemId();
    }
    staged_.clear();
    ++commits_;
    leave(Operation::commit);
}

// Focus events, clean-up and take-over

std::string MemoryCalendarAdapter::focus(const std::string& calendarId, const std::string& mark,
                                         const std::string& ownerDeviceId, const std::string& title,
                                         SystemTime start, SystemTime end) {
    checkCrash();
    const Calendar* c = calendar(calendarId);
    std::optional<Mark> parsed = Mark::parse(mark);
    if (!c || !c->writable || !parsed || parsed->kind != Mark::Kind::focus ||
        parsed->deviceId != ownerDeviceId) {
        invalidRequest();
    }
    // Repeating a call with the same mark answers the existing event and leaves its title and
    // times alone. The remembered id is checked against the store first, because a person may have
    // deleted, moved or unmarked the event; then a new one is made. The memory does not survive
    // restart(), so the same mark creates a second event after that.
    if (auto remembered = focusMemory_.find(mark); remembered != focusMemory_.end()) {
        std::optional<Event> current = event(remembered->second);
        if (current && current->calendarId == calendarId && current->url == mark &&
            !current->recurring) {
            return current->itemId;
        }
    }
    Event e;
    e.itemId = newItemId();
    e.uid = newExternalId();
    e.calendarId = calendarId;
    e.title = text::prefixCharacters(title, memoryTitleLimit);
    e.start = start;
    e.end = end;
    e.url = mark;
    events_.push_back(e);
    focusMemory_[mark] = e.itemId;
    return e.itemId;
}

// Only a calendar still bearing the application's title is considered; an unknown or renamed one
// is left alone without an error.
void MemoryCalendarAdapter::removeCalendarIfEmpty(const std::string& calendarId) {
    checkCrash();
    const Calendar* c = calendar(calendarId);
    if (!c || c->title != calendarTitle_) return;
    const SystemTime last = utc(2200);
    // 94,608,000 seconds are 1095 days, so the first window runs from 1 January 1900 to 1 January
    // 1903. Windows meet exactly and the last is cut at 2200. One event overlapping any of them
    // keeps the calendar.
    const auto window = std::chrono::seconds(94'608'000);
    for (SystemTime from = utc(1900); from < last; from += window) {
        if (inWindow(calendarId, from, std::min(from + window, last))) return;
    }
    removeCalendar(calendarId);
}

std::vector<std::string> MemoryCalendarAdapter::ownMarkedIDs(
    const std::string& calendarId, const std::string& deviceId,
    const std::map<std::string, std::string>& identities) {
    checkCrash();
    if (!calendar(calendarId) || identities.empty()) return {};
    const SystemTime now = clock_ ? clock_->now() : SystemClock::shared().now();
    const SystemTime from = utc(1970);
    // The scan reaches 1460 days, four years of 365 days, past now. Events beyond that are not
    // reported.
    const SystemTime to = now + std::chrono::seconds(126'144'000);
    std::set<std::string> found;
    for (const Event& e : events_) {
        if (e.calendarId != calendarId || e.recurring || !e.url) continue;
        if (!overlaps(e.start, e.end, from, to)) continue;
        std::optional<Mark> mark = Mark::parse(*e.url);
        if (!mark || mark->deviceId != deviceId) continue;
        // Keys have the form the caller's map must use: a focus mark gives "focus:" and its id,
        // and a timebox mark for task A and session B gives "timebox:A/B".
        std::string key;
        if (mark->kind == Mark::Kind::focus) {
            key = "focus:" + mark->taskId;
        } else if (mark->sessionUid) {
            key = "timebox:" + mark->taskId + "/" + *mark->sessionUid;
        } else {
            continue;
        }
        auto listed = identities.find(key);
        // The mark alone is not enough: a person's copy carries the same link, and the listed
        // identity keeps it from being reported as the application's own event.
        if (listed != identities.end() && identityMatches(e, listed->second))
            found.insert(e.itemId);
    }
    // The set sorts ids as text and drops repeats, so "item-10" comes before "item-2".
    return std::vector<std::string>(found.begin(), found.end());
}

void MemoryCalendarAdapter::deleteOwn(const std::string& itemId, const std::string& calendarId,
                                      const std::string& deviceId, const std::string& identity) {
    checkCrash();
    std::optional<Event> current = event(itemId);
    // Every mismatch ends quietly, so a clean-up can be repeated. Marks of both kinds are
    // accepted, and the deletion is immediate, without commit().
    if (!current || current->calendarId != calendarId || current->recurring || !current->url)
        return;
    std::optional<Mark> mark = Mark::parse(*current->url);
    if (!mark || mark->deviceId != deviceId || !identityMatches(*current, identity)) return;
    personDelete(itemId);
}

void MemoryCalendarAdapter::takeOver(const std::string& itemId, const std::string& calendarId,
                                     const std::string& identity, const Mark& from,
                                     const Mark& to) {
    checkCrash();
    // The two marks may differ in the device alone; task and session must be present and equal, so
    // a take-over cannot turn an event into the mirror of something else.
    if (from.kind != Mark::Kind::timebox || to.kind != Mark::Kind::timebox ||
        from.taskId != to.taskId || !from.sessionUid || !to.sessionUid ||
        *from.sessionUid != *to.sessionUid) {
        stale();
    }
    auto it = std::find_if(events_.begin(), events_.end(),
                           [&](const Event& e) { return e.itemId == itemId; });
    // The event must still carry the old mark, so once one device has taken it over, a second
    // attempt from the same old mark is stale. A link that does not parse compares unequal and is
    // refused too.
    if (it == events_.end() || it->calendarId != calendarId || it->recurring ||
        !identityMatches(*it, identity) || !it->url || Mark::parse(*it->url) != from) {
        stale();
    }
    // Just the link changes, at once and without staging; ids, title and times stay, so the
    // identity used to find the event still holds.
    it->url = Mark::timebox(to.deviceId, to.taskId, *to.sessionUid);
}

}  // namespace tovren
