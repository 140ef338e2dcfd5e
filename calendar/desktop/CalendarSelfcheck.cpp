/*
 * Tries the calendar engine against the real calendar store, in a calendar made for the run and
 * removed afterwards. run() moves the work to a queue of its own; execute() makes the calendar,
 * plays the scenario and cleans up whether or not it held. The scenario pits two views against
 * each other: the engine with its adapter, and OutsideStore, which acts as another application.
 * One side writes, the other is reset and must then see the change. The first check that fails
 * throws, and its text reaches the caller on the main queue.
 */
#include "calendar/desktop/CalendarSelfcheck.h"

#include <libecal/libecal.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <vector>

#include "calendar/desktop/EdsCalendarAdapter.h"
#include "calendar/desktop/EdsCalendarConnect.h"
#include "calendar/desktop/EdsComponentParts.h"
#include "calendar/engine/CalendarEngine.h"
#include "calendar/engine/CalendarFile.h"
#include "calendar/engine/CalendarFileStore.h"
#include "calendar/engine/CalendarISO.h"
#include "calendar/engine/Mark.h"
#include "platform/GObjectPtr.h"
#include "support/Crypto.h"
#include "support/Queue.h"
#include "support/SerialQueue.h"

namespace tovren::CalendarSelfcheck {
namespace {

namespace fs = std::filesystem;
using eds::fromTimeT;
using eds::Item;
using eds::setTimes;
using eds::splitItem;
using eds::str;
using eds::toTimeT;
using std::chrono::seconds;

// Start of the calendar's title; execute() adds a fresh UUID. The whole title tells one run from
// another, while the prefix alone lets calendars left by other runs be counted.
constexpr const char* kQaPrefix = "Tovren QA ";
// The built-in parent of the calendars kept on this computer.
constexpr const char* kLocalAccount = "local-stub";

// A check of the scenario that did not hold.
class Failure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A progress line on standard error.
void say(const std::string& line) {
    const std::string text = line + "\n";
    std::size_t written = 0;
    // write() may take only part of the text, so the loop goes on from where it stopped. An error
    // or a zero ends it quietly: a lost progress line must not fail the check.
    while (written < text.size()) {
        const ssize_t n = ::write(STDERR_FILENO, text.data() + written, text.size() - written);
        if (n <= 0) break;
        written += static_cast<std::size_t>(n);
    }
}

const char* flag(bool value) { return value ? "true" : "false"; }

// The library reports errors through GError pointers; this turns one into an exception, so that a
// failed call stops the scenario as a failed check does.
[[noreturn]] void fail(GError* error, const std::string& what) {
    throw std::runtime_error(eds::takeErrorText(error, what));
}

// 20261216T100000Z
std::string icalUtc(SystemTime t) {
    // The pattern ends in a literal Z, which declares UTC, so the time is broken down with
    // gmtime_r and not as local time.
    const std::time_t value = toTimeT(t);
    std::tm parts{};
    ::gmtime_r(&value, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &parts);
    return text;
}

bool hasProperty(ICalComponent* component, ICalPropertyKind kind) {
    // The getter hands over a reference, which the pointer releases on return; only the fact that
    // there was one is kept.
    GObjectPtr<ICalProperty> property(i_cal_component_get_first_property(component, kind));
    return static_cast<bool>(property);
}

// The three facts the lines report about an event: it carries recurrence
// rules; it is a detached occurrence (an occurrence stored on its own,
// without rules); its occurrence date is known.
std::string recurrenceFlags(ICalComponent* component, const char* rulesName) {
    const bool rules = hasProperty(component, I_CAL_RRULE_PROPERTY);
    // An instance that still carries the rule counts as part of its series and not as detached.
    const bool detached = e_cal_util_component_is_instance(component) && !rules;
    GObjectPtr<ICalTime> start(i_cal_component_get_dtstart(component));
    const bool occurrence = start && !i_cal_time_is_null_time(start.get());
    return std::string(rulesName) + "=" + flag(rules) + " detached=" + flag(detached) +
           " occurrenceDatePresent=" + flag(occurrence);
}

// The store as another application sees it: a registry and calendar
// clients of its own, apart from the adapter's.
class OutsideStore {
public:
    OutsideStore() {
        GError* error = nullptr;
        // Throws when there is no registry, so the other methods can use registry_ without a test.
        registry_.reset(e_source_registry_new_sync(nullptr, &error));
        if (!registry_) fail(error, "cannot reach the calendar sources");
    }

    ESourceRegistry* registry() { return registry_.get(); }

    // Forgets the open calendars: the next look reads the store afresh.
    void reset() { clients_.clear(); }

    GObjectPtr<ESource> calendarSource(const std::string& id) {
        // The registry also holds sources that are not calendars, so an id that exists is not
        // enough: without the calendar extension it counts as unknown.
        GObjectPtr<ESource> source(e_source_registry_ref_source(registry_.get(), id.c_str()));
        if (!source || !e_source_has_extension(source.get(), E_SOURCE_EXTENSION_CALENDAR))
            return {};
        return source;
    }

    std::vector<GObjectPtr<ESource>> calendars() {
        std::vector<GObjectPtr<ESource>> out;
        GList* list = e_source_registry_list_sources(registry_.get(), E_SOURCE_EXTENSION_CALENDAR);
        // Each element comes with a reference of its own, which the pointer adopts; that is why
        // only the list's cells are freed afterwards.
        for (GList* l = list; l; l = l->next) out.emplace_back(static_cast<ESource*>(l->data));
        g_list_free(list);
        return out;
    }

    // The map owns the client, so the returned pointer is good until reset(). A calendar that is
    // gone gives nullptr, while one that exists but cannot be opened throws.
    ECalClient* client(const std::string& calendarId) {
        if (auto found = clients_.find(calendarId); found != clients_.end())
            return found->second.get();
        GObjectPtr<ESource> source = calendarSource(calendarId);
        if (!source) return nullptr;
        GError* error = nullptr;
        GObjectPtr<ECalClient> opened = eds::connectCalendar(source.get(), &error);
        if (!opened) fail(error, "cannot open calendar " + calendarId);
        return clients_.emplace(calendarId, std::move(opened)).first->second.get();
    }

    // The event an item id names, or null.
    GObjectPtr<ICalComponent> event(const std::string& itemId) {
        // An item id is the calendar id and the event's UID joined by a slash, the form cleanup()
        // builds for remove().
        const auto item = splitItem(itemId);
        if (!item) return {};
        ECalClient* c = client(item->calendarId);
        if (!c) return {};
        ICalComponent* component = nullptr;
        GError* error = nullptr;
        // No recurrence id is given, so the lookup is for the event itself and not for one
        // occurrence. A failed lookup is answered with null and not thrown, because the scenario
        // also uses this call to see that an event is gone.
        if (!e_cal_client_get_object_sync(c, item->uid.c_str(), nullptr, &component, nullptr,
                                          &error)) {
            if (error) g_error_free(error);
            return {};
        }
        GObjectPtr<ICalComponent> found(component);
        // Callers go on to set a title and times on the result, so only an event is let through.
        if (i_cal_component_isa(found.get()) != I_CAL_VEVENT_COMPONENT) return {};
        return found;
    }

    void create(const std::string& calendarId, const std::string& ical) {
        ECalClient* c = client(calendarId);
        if (!c) throw std::runtime_error("calendar " + calendarId + " is gone");
        GObjectPtr<ICalComponent> component(i_cal_component_new_from_string(ical.c_str()));
        if (!component) throw std::runtime_error("cannot make an event");
        GError* error = nullptr;
        // The UID the store could give back is not asked for: the probe finds its event again by
        // title.
        if (!e_cal_client_create_object_sync(c, component.get(), E_CAL_OPERATION_FLAG_NONE, nullptr,
                                             nullptr, &error))
            fail(error, "cannot save an event");
    }

    // Saves a changed single event (this occurrence only).
    void modify(const std::string& itemId, ICalComponent* component) {
        const auto item = splitItem(itemId);
        // An id that cannot be split and a calendar that is gone both end as a null client, and so
        // in the same exception.
        ECalClient* c = item ? client(item->calendarId) : nullptr;
        if (!c) throw std::runtime_error("calendar of " + itemId + " is gone");
        GError* error = nullptr;
        if (!e_cal_client_modify_object_sync(c, component, E_CAL_OBJ_MOD_THIS,
                                             E_CAL_OPERATION_FLAG_NONE, nullptr, &error))
            fail(error, "cannot save event " + itemId);
    }

    // Removes an event; with a series, all of it.
    void remove(const std::string& itemId) {
        const auto item = splitItem(itemId);
        ECalClient* c = item ? client(item->calendarId) : nullptr;
        if (!c) throw std::runtime_error("calendar of " + itemId + " is gone");
        GError* error = nullptr;
        if (!e_cal_client_remove_object_sync(c, item->uid.c_str(), nullptr, E_CAL_OBJ_MOD_ALL,
                                             E_CAL_OPERATION_FLAG_NONE, nullptr, &error))
            fail(error, "cannot remove event " + itemId);
    }

    // The occurrences of a calendar's events in [from, to], recurrence
    // expanded, each with its own copy of the component.
    std::vector<GObjectPtr<ICalComponent>> occurrences(const std::string& calendarId,
                                                       SystemTime from, SystemTime to) {
        std::vector<GObjectPtr<ICalComponent>> out;
        ECalClient* c = client(calendarId);
        // A calendar that is gone gives an empty list here, whereas all() throws.
        if (!c) return out;
        e_cal_client_generate_instances_sync(
            c, toTimeT(from), toTimeT(to), nullptr,
            [](ICalComponent* component, ICalTime*, ICalTime*, gpointer data, GCancellable*,
               GError**) -> gboolean {
                // The component is only lent for the length of the callback, hence the clone.
                // Returning TRUE asks for the next occurrence.
                static_cast<std::vector<GObjectPtr<ICalComponent>>*>(data)->emplace_back(
                    i_cal_component_clone(component));
                return TRUE;
            },
            &out);
        return out;
    }

    // Every stored component of a calendar; throws when it cannot be read.
    std::vector<GObjectPtr<ICalComponent>> all(const std::string& calendarId) {
        std::vector<GObjectPtr<ICalComponent>> out;
        ECalClient* c = client(calendarId);
        // Throws where occurrences() would return nothing: cleanup() takes an empty list as leave
        // to remove the calendar, so a calendar that cannot be read must not look empty.
        if (!c) throw std::runtime_error("calendar " + calendarId + " is gone");
        GSList* list = nullptr;
        GError* error = nullptr;
        // "#t" is the query that matches everything, with no limit on dates.
        if (!e_cal_client_get_object_list_sync(c, "#t", &list, nullptr, &error))
            fail(error, "cannot list calendar " + calendarId);
        for (GSList* l = list; l; l = l->next)
            out.emplace_back(static_cast<ICalComponent*>(l->data));
        g_slist_free(list);
        return out;
    }

private:
    GObjectPtr<ESourceRegistry> registry_;
    std::map<std::string, GObjectPtr<ECalClient>> clients_;
};

SystemTime startOf(ICalComponent* component) {
    GObjectPtr<ICalTime> start(i_cal_component_get_dtstart(component));
    return fromTimeT(i_cal_time_as_timet_with_zone(start.get(), i_cal_timezone_get_utc_timezone()));
}

SystemTime endOf(ICalComponent* component) {
    GObjectPtr<ICalTime> end(i_cal_component_get_dtend(component));
    // An event without an end is taken to end when it starts.
    if (!end) return startOf(component);
    return fromTimeT(i_cal_time_as_timet_with_zone(end.get(), i_cal_timezone_get_utc_timezone()));
}

std::optional<std::string> titleOf(ICalComponent* component) {
    if (const char* summary = i_cal_component_get_summary(component)) return std::string(summary);
    return std::nullopt;
}

// True when the isolated calendar no longer exists. Touches only a calendar
// titled exactly `prefix`, and in it only the run's own events; a calendar
// that still holds anything else stays. Never throws.
bool cleanup(OutsideStore& external, const std::string& calendarId, const std::string& prefix,
             const std::string& deviceId) {
    // The work is inside the try because execute() calls this while it handles the scenario's
    // exception, and that exception is the one to be reported.
    try {
        external.reset();
        GObjectPtr<ESource> source = external.calendarSource(calendarId);
        // A calendar that is already gone counts as success, so cleanup can be repeated.
        if (!source) return true;
        if (str(e_source_get_display_name(source.get())) != prefix) return false;

        const SystemTime now = systemNow();
        // From one day back to four days ahead. The scenario's latest event is the probe's second
        // occurrence: it starts 2 + 1 days ahead and lasts 30 minutes, so it falls inside.
        for (auto& component :
             external.occurrences(calendarId, now - seconds(86'400), now + seconds(345'600))) {
            const std::string title = titleOf(component.get()).value_or("");
            GObjectPtr<ICalProperty> url(
                i_cal_component_get_first_property(component.get(), I_CAL_URL_PROPERTY));
            std::optional<std::string_view> link;
            // link points into the text held by url, so url must live as long as link and the mark
            // read from it are in use.
            if (url && i_cal_property_get_url(url.get())) link = i_cal_property_get_url(url.get());
            const auto mark = Mark::parse(link);
            // Either sign is enough: the title starts with the run's title, or the mark in the URL
            // names the run's device. The mark still identifies an event whose title was changed.
            if (!title.starts_with(prefix) && !(mark && mark->deviceId == deviceId)) continue;
            try {
                // Occurrences of one series share a UID, and the first call removes the whole
                // series. A later call for the same UID may then throw, which the catch below
                // absorbs.
                external.remove(calendarId + "/" + str(i_cal_component_get_uid(component.get())));
            } catch (const std::exception&) {
                // Skipped: the calendar then holds it and is kept.
            }
        }

        // Whatever is left, at any date, belongs to someone: the calendar
        // stays with it.
        external.reset();
        if (!external.all(calendarId).empty()) {
            say("EventKit QA calendar " + calendarId +
                " retained because it contains other events");
            return false;
        }

        GError* error = nullptr;
        // Reached only when the calendar was read and found empty.
        if (!e_source_remove_sync(source.get(), nullptr, &error)) {
            say("EventKit QA calendar " + calendarId +
                " cleanup failed: " + (error ? error->message : "unknown error"));
            if (error) g_error_free(error);
            return false;
        }
        // A registry of its own, so that no cached source answers.
        OutsideStore fresh;
        if (!fresh.calendarSource(calendarId)) {
            say("EventKit selfcheck: isolated calendar removed");
            return true;
        }
        // The removal call succeeded but the source can still be found, so the caller is told it
        // is not gone.
        say("EventKit selfcheck: isolated calendar removal unconfirmed");
        return false;
    } catch (const std::exception& error) {
        say("EventKit QA calendar " + calendarId + " cleanup failed: " + error.what());
        return false;
    }
}

bool anyChange(const std::vector<MirrorChange>& changes,
               const std::function<bool(const MirrorChange&)>& test) {
    for (const MirrorChange& change : changes)
        if (test(change)) return true;
    return false;
}

// The records of the calendar in [from, to] whose mark names the task.
std::vector<RawEventRecord> taskRecords(EdsCalendarAdapter& adapter, const std::string& calendarId,
                                        SystemTime from, SystemTime to, const std::string& taskId) {
    std::vector<RawEventRecord> out;
    // Matched by the task in the mark and not by title, so a duplicate is counted even when its
    // title differs. The returned vector lives until the loop ends, which allows its records to be
    // moved out.
    for (RawEventRecord& record : adapter.events(from, to, {calendarId}))
        if (record.event.mark && record.event.mark->taskId == taskId)
            out.push_back(std::move(record));
    return out;
}

std::optional<std::string> textAt(const Json& reply, const char* key) {
    // The order matters: on a const JSON value, operator[] may only be used with a key that
    // exists.
    if (reply.is_object() && reply.contains(key) && reply[key].is_string())
        return reply[key].get<std::string>();
    return std::nullopt;
}

// The scenario after the isolated calendar exists; throws on the first
// check that does not hold.
void scenario(OutsideStore& external, const std::string& calendarId, const std::string& runTitle,
              const fs::path& stateFile, std::string& deviceId) {
    // The state file: a fresh document for a machine of the run's own, whose
    // one registered calendar is the isolated one.
    const std::string machine = makeUuid();
    auto files = std::make_shared<DiskCalendarFileStore>(stateFile);
    {
        CalendarFile document(machine);
        document.registered = {RegisteredCalendar{calendarId, kLocalAccount, false}};
        // Handed to the caller before the first event is made, so that cleanup can recognise the
        // run's marks even if a later step throws.
        deviceId = document.deviceId;
        files->save(document.encode());
    }

    // Recurrence probe, through the outside store only.
    const SystemTime probeStart = systemNow() + seconds(172'800);
    const std::string probeTitle = runTitle + " recurrence probe";
    // A daily rule with COUNT=2 gives one occurrence at probeStart and one 86,400 s later. Lines
    // end in CRLF, as the iCalendar format demands.
    external.create(calendarId,
                    "BEGIN:VEVENT\r\nUID:" + makeUuid() + "\r\nDTSTAMP:" + icalUtc(systemNow()) +
                        "\r\nSUMMARY:" + probeTitle + "\r\nDTSTART:" + icalUtc(probeStart) +
                        "\r\nDTEND:" + icalUtc(probeStart + seconds(1'800)) +
                        "\r\nRRULE:FREQ=DAILY;INTERVAL=1;COUNT=2\r\nEND:VEVENT\r\n");
    if (!external.calendarSource(calendarId))
        throw Failure("isolated calendar disappeared during recurrence probe");
    // The window reaches three days past the start. A third occurrence, at 172,800 s, would fall
    // inside it too, so finding exactly two shows that the rule's count is respected.
    const auto read =
        external.occurrences(calendarId, probeStart - seconds(60), probeStart + seconds(259'200));
    // Bare pointers into read, which must therefore outlive them.
    std::vector<ICalComponent*> kept;
    for (const auto& component : read)
        if (titleOf(component.get()) == probeTitle) kept.push_back(component.get());
    say("EventKit selfcheck: short recurrence count " + std::to_string(kept.size()) + " of " +
        std::to_string(read.size()));
    for (ICalComponent* occurrence : kept)
        say("EventKit selfcheck: recurring occurrence " + recurrenceFlags(occurrence, "rules"));
    // Also guards kept.front() below, which needs at least one element.
    if (kept.size() != 2) throw Failure("short recurrence probe did not return two occurrences");
    for (ICalComponent* occurrence : kept) {
        // One of the two signs is enough: the occurrence may carry the series' rule or be marked
        // as an instance.
        if (!hasProperty(occurrence, I_CAL_RRULE_PROPERTY) &&
            !e_cal_util_component_is_instance(occurrence))
            throw Failure("recurring occurrence lacks both recurrence flags");
    }
    // One call takes both occurrences, since remove() works on the whole series.
    external.remove(calendarId + "/" + str(i_cal_component_get_uid(kept.front())));

    // The engine over an adapter of its own.
    auto adapter = std::make_shared<EdsCalendarAdapter>("Tovren");
    auto engine = std::make_unique<CalendarEngine>(adapter, files, machine, "Tovren");
    // Calls that change settings or meetings name the revision they expect. It is read from the
    // engine just before each one, as an earlier call may have raised it.
    engine->setWrite(true, std::string("local"), calendarId, {}, std::nullopt, engine->file().rev);

    // A timebox, planned twice: one event.
    const SystemTime start = systemNow() + seconds(86'400);
    const SystemTime end = start + seconds(1'800);
    const std::string taskId = makeUuid();
    const std::string sessionId = makeUuid();
    const std::string key = taskId + "/" + sessionId;
    // Each item built here has the same key, so a new title or time means the same timebox changed
    // and not a second one.
    const auto item = [&](const std::string& title, SystemTime from, SystemTime to) {
        return TimeboxItem{
            key, taskId, sessionId, title, CalendarISO::string(from), CalendarISO::string(to)};
    };
    const CalendarState s = engine->state();
    engine->sync(s.epoch, 1, s.stateId, s.changeSeq, {item(runTitle + " task", start, end)}, "busy",
                 std::nullopt);
    // Only the revision moves, from 1 to 2; the item is the same and must still be a single event
    // in the store.
    engine->sync(s.epoch, 2, s.stateId, s.changeSeq, {item(runTitle + " task", start, end)}, "busy",
                 std::nullopt);
    adapter->reset();
    auto records =
        taskRecords(*adapter, calendarId, start - seconds(60), end + seconds(60), taskId);
    if (records.size() != 1) throw Failure("timebox create or duplicate prevention failed");

    // Another application edits it.
    external.reset();
    // The id comes from the adapter and is looked up by the outside store, so both sides have to
    // form item ids alike.
    const std::string timeboxItem = records.front().event.itemId;
    GObjectPtr<ICalComponent> event = external.event(timeboxItem);
    if (!event) throw Failure("created timebox is absent in EventKit");
    i_cal_component_set_summary(event.get(), (runTitle + " renamed task").c_str());
    // Both ends move by 900 s, so the event keeps its 30 minutes. Until modify() this changes only
    // the local copy, which later serves as the record of what the engine should have read.
    setTimes(event.get(), start + seconds(900), end + seconds(900), nullptr);
    external.modify(timeboxItem, event.get());
    say("EventKit selfcheck: edited single event " +
        recurrenceFlags(event.get(), "recurrenceRules"));

    adapter->reset();
    engine->detect();
    {
        const auto changes = engine->changes(0);
        // The expected values come from the edited component and not from start + 900 s: calendar
        // times hold whole seconds, while systemNow() may carry a fraction.
        const std::string editedStart = CalendarISO::string(startOf(event.get()));
        const auto editedTitle = titleOf(event.get());
        if (!anyChange(changes, [&](const MirrorChange& c) {
                return c.key == key && c.title == editedTitle && c.start == editedStart;
            }))
            throw Failure("Apple timebox edit was not read back");
    }
    // The edit is acknowledged first. The next plan then repeats the edited title and times and is
    // based on the current changeSeq, because the one in s dates from before the edit.
    engine->ackChanges(s.stateId, engine->file().changeSeq);
    engine->sync(
        s.epoch, 3, s.stateId, engine->file().changeSeq,
        {item(titleOf(event.get()).value_or(""), startOf(event.get()), endOf(event.get()))}, "busy",
        std::nullopt);
    adapter->reset();

    // Restart: a second engine on the same state file.
    auto second = std::make_unique<CalendarEngine>(
        adapter, std::make_shared<DiskCalendarFileStore>(stateFile), machine, "Tovren");
    // The second engine shares the adapter but reads the state file through a store object of its
    // own. The first is destroyed before resume(), so the two never work on the file in turns.
    engine.reset();
    second->resume();
    const CalendarState s2 = second->state();

    const SystemTime newStart = startOf(event.get()) + seconds(900);
    const SystemTime newEnd = endOf(event.get()) + seconds(900);
    const std::string newTitle = runTitle + " Tovren edit after restart";
    // Revisions start at 1 again, this time with the epoch and state id that the second engine
    // reports.
    second->sync(s2.epoch, 1, s2.stateId, s2.changeSeq, {item(newTitle, newStart, newEnd)}, "busy",
                 std::nullopt);
    adapter->reset();
    // The window runs from before the first planned start to after the new end, 1,800 s later than
    // the first. A copy left at either earlier time would therefore be found and break the count
    // of one.
    records = taskRecords(*adapter, calendarId, start - seconds(60), newEnd + seconds(60), taskId);
    if (records.size() != 1 || records.front().event.title != newTitle ||
        CalendarISO::string(records.front().event.start) != CalendarISO::string(newStart))
        throw Failure(
            "Tovren edit after Apple edit and restart created a duplicate or did not reach "
            "EventKit");

    // Another application deletes it.
    external.reset();
    // Checked before the removal, so that the "removed" change below can be put down to it.
    if (!external.event(records.front().event.itemId))
        throw Failure("edited timebox is absent in EventKit");
    external.remove(records.front().event.itemId);
    adapter->reset();
    second->detect();
    if (!anyChange(second->changes(0),
                   [&](const MirrorChange& c) { return c.key == key && c.kind == "removed"; }))
        throw Failure("Apple timebox deletion was not read back");

    // Meetings.
    const std::string meeting = makeUuid();
    const std::string meetingTitle = runTitle + " meeting";
    const Json created = second->createEvent(meeting, meetingTitle, start, end, second->file().rev);
    const auto meetingItem = textAt(created, "eventId");
    if (!meetingItem) throw Failure("standalone meeting creation did not return an EventKit ID");
    // The same operation id again: the answer must name the event made by the first call.
    const Json retried = second->createEvent(meeting, meetingTitle, start, end, second->file().rev);
    if (textAt(retried, "eventId") != meetingItem)
        throw Failure("meeting retry created a duplicate");
    // A new meeting is at revision 1, so the update expects 1 and has to report 2. Its operation
    // id is fresh, so it cannot be taken for a repeat.
    const Json updated =
        second->updateMeeting(meeting, runTitle + " Tovren edit", start + seconds(1'800),
                              end + seconds(1'800), 1, second->file().rev, makeUuid());
    if (!(updated.is_object() && updated.contains("revision") &&
          updated["revision"].is_number_integer() && updated["revision"].get<std::int64_t>() == 2))
        throw Failure("meeting update was not recorded");

    external.reset();
    GObjectPtr<ICalComponent> meetingEvent = external.event(*meetingItem);
    if (!meetingEvent) throw Failure("updated meeting is absent in EventKit");
    i_cal_component_set_summary(meetingEvent.get(), (runTitle + " Apple edit").c_str());
    external.modify(*meetingItem, meetingEvent.get());

    adapter->reset();
    second->detect();
    std::optional<ManagedMeeting> found;
    for (const ManagedMeeting& m : second->state().meetings) {
        if (m.id == meeting) {
            found = m;
            break;
        }
    }
    // A meeting that is not in the list gives nullopt, which differs from the title just set, so a
    // missing meeting fails here just as an unchanged title does.
    if ((found ? std::optional(found->title) : std::nullopt) != titleOf(meetingEvent.get()))
        throw Failure("Apple meeting edit was not read back");

    // The revision comes from the state read after the outside edit and not from the 2 seen
    // earlier, as reading the edit back may have raised it.
    second->deleteMeeting(meeting, found ? found->revision : -1, second->file().rev, makeUuid());
    external.reset();
    if (external.event(*meetingItem))
        throw Failure("Tovren meeting deletion did not reach EventKit");

    const std::string secondMeeting = makeUuid();
    const Json another = second->createEvent(secondMeeting, runTitle + " Apple delete", start, end,
                                             second->file().rev);
    external.reset();
    const auto anotherItem = textAt(another, "eventId");
    // The id is tested first, because the lookup dereferences it.
    if (!anotherItem || !external.event(*anotherItem))
        throw Failure("second test meeting is absent in EventKit");
    external.remove(*anotherItem);

    adapter->reset();
    second->detect();
    // For a meeting the sign is its absence from the state's list; for the timebox above it was a
    // "removed" change.
    for (const ManagedMeeting& m : second->state().meetings)
        if (m.id == secondMeeting) throw Failure("Apple meeting deletion was not read back");
}

void removeFolder(const fs::path& folder) {
    // The error_code form does not throw on file errors, which matters while execute() is handling
    // another exception.
    std::error_code ignored;
    fs::remove_all(folder, ignored);
}

// The whole check, on the self-check's queue.
void execute() {
    OutsideStore external;

    // These are only counted and reported. Cleanup later goes by the id and the full title of this
    // run's calendar, so the others stay as they are.
    int preexisting = 0;
    for (const auto& source : external.calendars())
        if (str(e_source_get_display_name(source.get())).starts_with(kQaPrefix)) ++preexisting;
    say("EventKit selfcheck: preexisting QA calendars " + std::to_string(preexisting));

    // Calendars on this computer are the one kind of place the engine
    // writes its own calendar into.
    GObjectPtr<ESource> local(e_source_registry_ref_source(external.registry(), kLocalAccount));
    if (!local)
        throw Failure("no local or iCloud Calendar source is available for an isolated test");

    const std::string runKey = makeUuid();
    const std::string runTitle = kQaPrefix + runKey;
    std::string calendarId;
    {
        GError* error = nullptr;
        GObjectPtr<ESource> source(e_source_new(nullptr, nullptr, &error));
        if (source) {
            e_source_set_parent(source.get(), kLocalAccount);
            e_source_set_display_name(source.get(), runTitle.c_str());
            // Asking for the extension adds it when it is missing, and that is what makes the new
            // source a calendar.
            e_source_backend_set_backend_name(static_cast<ESourceBackend*>(e_source_get_extension(
                                                  source.get(), E_SOURCE_EXTENSION_CALENDAR)),
                                              "local");
        }
        // A source that could not be made and one that could not be saved share one error variable
        // and one report.
        if (!source || !e_source_registry_commit_source_sync(external.registry(), source.get(),
                                                             nullptr, &error)) {
            std::string reason = "unknown";
            if (error) {
                // Reported as domain and code, for example "some-domain:3".
                reason = std::string(g_quark_to_string(error->domain)) + ":" +
                         std::to_string(error->code);
                g_error_free(error);
            }
            throw Failure("isolated calendar creation failed (" + reason + ")");
        }
        say("EventKit selfcheck: isolated calendar created");
        calendarId = str(e_source_get_uid(source.get()));
    }

    const fs::path folder = fs::temp_directory_path() / ("tovren-calendar-" + runKey);
    // Declared outside the try, so that the cleanup in the catch block sees whatever the scenario
    // had set before it threw.
    std::string deviceId;
    try {
        scenario(external, calendarId, runTitle, folder / "calendar.json", deviceId);
    } catch (...) {
        // The result is ignored here: the scenario's own failure is the one passed on.
        cleanup(external, calendarId, runTitle, deviceId);
        removeFolder(folder);
        throw;
    }
    const bool gone = cleanup(external, calendarId, runTitle, deviceId);
    removeFolder(folder);
    // After a scenario that held, a calendar left behind is itself a failure of the check.
    if (!gone) throw Failure("isolated QA calendar cleanup could not be confirmed");
}

}  // namespace

bool cleanup(const std::string& calendarId, const std::string& prefix,
             const std::string& deviceId) {
    try {
        // Opening the store can throw, before the other overload's own handling begins; the catch
        // here turns that into false as well.
        OutsideStore external;
        return cleanup(external, calendarId, prefix, deviceId);
    } catch (const std::exception& error) {
        say("EventKit QA calendar " + calendarId + " cleanup failed: " + error.what());
        return false;
    }
}

void run(Queue& mainQueue, std::function<void(std::optional<std::string>)> done) {
    // EDS asks for no permission: whoever runs in the session may use it.
    // Reaching the source registry is what stands for access here.
    static SerialQueue queue("tovren.calendar.selfcheck");
    // The queue is static, so it outlives this call, and a second run waits for the first.
    // mainQueue is held by reference and must last until the check has reported.
    queue.async([&mainQueue, done = std::move(done)]() mutable {
        std::optional<std::string> failure;
        try {
            {
                GError* error = nullptr;
                // Opened only to see whether the sources can be reached, and released before
                // execute() opens a registry of its own.
                GObjectPtr<ESourceRegistry> registry(e_source_registry_new_sync(nullptr, &error));
                say(std::string("EventKit selfcheck: Calendar access status ") +
                    (registry ? "3" : "2"));
                if (!registry) fail(error, "cannot reach the calendar sources");
            }
            say("EventKit selfcheck: access granted; checking isolated calendar");
            execute();
        } catch (const std::exception& error) {
            failure = error.what();
        } catch (...) {
            failure = "unknown error";
        }
        // Success and every kind of failure meet here, so done is called on the main queue in each
        // case: with nothing when the check held, otherwise with the reason.
        mainQueue.async([done = std::move(done), failure] { done(failure); });
    });
}

}  // namespace tovren::CalendarSelfcheck
