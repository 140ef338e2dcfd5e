/*
 * Serves calendar events from Evolution Data Server to the engine and carries the engine's changes
 * back. Calendars are opened on first use and kept in Store, whose call() reopens them and tries
 * once more when the calendar factory is lost. Reads turn iCalendar components into RawEventRecord
 * values, expanding series within a window. Writes take two paths: upsert() and remove() only
 * stage changes, which commit() sends in batches and undoes if one fails, while the other writes
 * reach the calendar at once. An event belongs to the app through the mark kept in its URL
 * property, which is checked before marked events are changed.
 */
#include "calendar/desktop/EdsCalendarAdapter.h"

#include <libecal/libecal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <set>

#include "calendar/desktop/CalendarStoreError.h"
#include "calendar/desktop/EdsCalendarConnect.h"
#include "calendar/desktop/EdsComponentParts.h"
#include "calendar/engine/CalendarFailure.h"
#include "calendar/engine/CalendarISO.h"
#include "platform/GObjectPtr.h"
#include "support/Crypto.h"
#include "support/SystemTimeZone.h"
#include "support/TextPrefix.h"

namespace tovren {
namespace {

using eds::fromTimeT;
using eds::instantOf;
using eds::Item;
using eds::replacedOccurrence;
using eds::setTimes;
using eds::splitItem;
using eds::str;
using eds::timesOf;
using eds::toTimeT;

// 124 days of 86,400 seconds. The check in events() uses a strict comparison, so a window of
// exactly this length is still read.
constexpr auto kLongestRead = std::chrono::seconds(10'713'600);
// One day. It limits createEvent() and updateEvent(); upsert() and focus() do not apply it.
constexpr auto kLongestMeeting = std::chrono::seconds(86'400);
constexpr std::size_t kLongestTitle = 200;

// Takes a GError and throws it as the store's own error.
[[noreturn]] void fail(GError* error, const std::string& what) {
    throw CalendarStoreError(eds::takeErrorText(error, what));
}

// The id the engine holds for an event; the adapter's methods take it apart again with
// splitItem(). Calendar "home" and UID "A1" give "home/A1". The same UID in two calendars
// therefore gives two different item ids.
std::string itemIdOf(const std::string& calendarId, const std::string& uid) {
    return calendarId + "/" + uid;
}

// Reads the first URL property, where the app keeps its mark. The text is copied because libical's
// pointer belongs to the property, which is released on return. Callers compare the optional
// directly with a mark, so an event without a URL counts as a mismatch.
std::optional<std::string> urlOf(ICalComponent* component) {
    GObjectPtr<ICalProperty> property(
        i_cal_component_get_first_property(component, I_CAL_URL_PROPERTY));
    if (!property) return {};
    const char* url = i_cal_property_get_url(property.get());
    if (!url) return {};
    return std::string(url);
}

// Removes each old URL before adding the new one: urlOf() reads the first it finds, so a leftover
// would hide the new mark. Every lookup hands over a new reference, which is released here even
// though the component has already let the property go.
void setUrl(ICalComponent* component, const std::string& url) {
    while (ICalProperty* old = i_cal_component_get_first_property(component, I_CAL_URL_PROPERTY)) {
        i_cal_component_remove_property(component, old);
        g_object_unref(old);
    }
    i_cal_component_take_property(component, i_cal_property_new_url(url.c_str()));
}

// True for the master of a series and for a detached occurrence, which has a recurrence id but no
// rule of its own. The editing methods refuse both, since their writes address a whole event by
// its UID.
bool isRecurring(ICalComponent* component) {
    return e_cal_util_component_has_recurrences(component) ||
           e_cal_util_component_is_instance(component);
}

// iCalendar marks an all-day event by a start that is a date without a time. A component without a
// start counts as timed.
bool isAllDay(ICalComponent* component) {
    GObjectPtr<ICalTime> start(i_cal_component_get_dtstart(component));
    return start && i_cal_time_is_date(start.get());
}

// Transparent events do not block time in free/busy terms, opaque ones do. The old values go first
// so that exactly one remains, and opaque is written out although iCalendar assumes it when the
// property is absent.
void setFree(ICalComponent* component, bool free) {
    while (ICalProperty* old =
               i_cal_component_get_first_property(component, I_CAL_TRANSP_PROPERTY)) {
        i_cal_component_remove_property(component, old);
        g_object_unref(old);
    }
    i_cal_component_take_property(
        component,
        i_cal_property_new_transp(free ? I_CAL_TRANSP_TRANSPARENT : I_CAL_TRANSP_OPAQUE));
}

// Asks for the first alarm again after each removal instead of stepping to the next, so the loop
// does not depend on an iterator whose element was just taken out.
void clearAlarms(ICalComponent* component) {
    while (ICalComponent* alarm =
               i_cal_component_get_first_component(component, I_CAL_VALARM_COMPONENT)) {
        i_cal_component_remove_component(component, alarm);
        g_object_unref(alarm);
    }
}

// One display alarm `minutes` before the start.
void addAlarm(ICalComponent* component, std::int64_t minutes, const std::string& title) {
    ECalComponentAlarm* alarm = e_cal_component_alarm_new();
    e_cal_component_alarm_set_action(alarm, E_CAL_COMPONENT_ALARM_DISPLAY);
    // A negative duration lies before the start: 15 minutes become -900 seconds. Negative minutes
    // give an alarm after the start. The cast to int relies on the range check in upsert().
    ICalDuration* before = i_cal_duration_new_from_int(static_cast<int>(-60 * minutes));
    e_cal_component_alarm_take_trigger(alarm,
                                       e_cal_component_alarm_trigger_new_relative(
                                           E_CAL_COMPONENT_ALARM_TRIGGER_RELATIVE_START, before));
    // The trigger keeps its own copy of the duration, so the reference made here is still ours to
    // release.
    g_object_unref(before);
    e_cal_component_alarm_take_description(alarm, e_cal_component_text_new(title.c_str(), nullptr));
    // The component made from the alarm passes to the event, but the alarm object it was built
    // from stays ours and is freed next.
    i_cal_component_take_component(component, e_cal_component_alarm_get_as_component(alarm));
    e_cal_component_alarm_free(alarm);
}

// Minutes before the start of the first alarm, rounded half away from zero;
// 0 without alarms (iCalendar has no "no alarm list").
std::int64_t reminderOf(ICalComponent* component) {
    GObjectPtr<ICalComponent> alarm(
        i_cal_component_get_first_component(component, I_CAL_VALARM_COMPONENT));
    if (!alarm) return 0;
    GObjectPtr<ICalProperty> trigger(
        i_cal_component_get_first_property(alarm.get(), I_CAL_TRIGGER_PROPERTY));
    if (!trigger) return 0;
    GObjectPtr<ICalTrigger> value(i_cal_property_get_trigger(trigger.get()));
    if (!value) return 0;
    GObjectPtr<ICalDuration> duration(i_cal_trigger_get_duration(value.get()));
    if (!duration) return 0;
    // Reverses the sign used by addAlarm(): -900 seconds read as 15 minutes, -90 seconds as 1.5
    // and so 2, and an alarm 90 seconds after the start as -2. The division is done in floating
    // point because integer division would cut the fraction before rounding.
    const double seconds = i_cal_duration_as_int(duration.get());
    return static_cast<std::int64_t>(std::round(seconds / -60.0));
}

// Looks for the person's own attendee entry, ignoring case and an optional "mailto:" prefix.
// Without a known address nothing counts as declined. The search goes on past an own entry that
// has not declined, so one declined entry among several is enough.
bool hasDeclined(ICalComponent* component, const std::string& ownAddress) {
    if (ownAddress.empty()) return false;
    for (ICalProperty* p = i_cal_component_get_first_property(component, I_CAL_ATTENDEE_PROPERTY);
         p; p = i_cal_component_get_next_property(component, I_CAL_ATTENDEE_PROPERTY)) {
        GObjectPtr<ICalProperty> attendee(p);
        const std::string address = str(i_cal_property_get_attendee(p));
        const std::string bare =
            g_ascii_strncasecmp(address.c_str(), "mailto:", 7) == 0 ? address.substr(7) : address;
        if (g_ascii_strcasecmp(bare.c_str(), ownAddress.c_str()) != 0) continue;
        GObjectPtr<ICalParameter> status(
            i_cal_property_get_first_parameter(p, I_CAL_PARTSTAT_PARAMETER));
        if (status && i_cal_parameter_get_partstat(status.get()) == I_CAL_PARTSTAT_DECLINED) {
            return true;
        }
    }
    return false;
}

std::string icalText(ICalComponent* component) {
    GCharPtr text(i_cal_component_as_ical_string(component));
    return text ? text.get() : "";
}

GObjectPtr<ICalComponent> parseComponent(const std::string& text) {
    return GObjectPtr<ICalComponent>(i_cal_component_new_from_string(text.c_str()));
}

// An identity has two forms. "item:home/A1" names one event in one calendar and must match the
// whole item id; any other text is compared with the UID alone. An empty UID never matches in the
// second form, so an empty identity cannot hold for an event without one.
bool identityHolds(const std::string& identity, const std::string& itemId, const std::string& uid) {
    if (identity.rfind("item:", 0) == 0) return identity == "item:" + itemId;
    return !uid.empty() && identity == uid;
}

// Builds the key under which ownMarkedIDs() looks up the identity the caller expects. Task "t1"
// gives "focus:t1", and with session "s2" a time box gives "timebox:t1/s2". A time box without a
// session has no key and is passed over.
std::optional<std::string> markKey(const Mark& mark) {
    if (mark.kind == Mark::Kind::focus) return "focus:" + mark.taskId;
    if (!mark.sessionUid) return {};
    return "timebox:" + mark.taskId + "/" + *mark.sessionUid;
}

std::string colorOf(ESource* source) {
    // One extension object serves here and in backendOf(): the calendar extension of EDS derives
    // from the selectable one, which holds the colour, and that derives from the backend one,
    // which holds the backend name.
    auto* selectable = static_cast<ESourceSelectable*>(
        e_source_get_extension(source, E_SOURCE_EXTENSION_CALENDAR));
    GCharPtr color(e_source_selectable_dup_color(selectable));
    unsigned r = 0, g = 0, b = 0;
    // Requires three hexadecimal pairs after "#", so "#3a87ad" comes out as "#3A87AD", while a
    // colour name or a missing colour falls through to the grey below. Eight bytes hold the seven
    // characters and the terminator.
    if (color && std::sscanf(color.get(), "#%2x%2x%2x", &r, &g, &b) == 3) {
        char out[8];
        std::snprintf(out, sizeof out, "#%02X%02X%02X", r, g, b);
        return out;
    }
    return "#7F7F7F";
}

std::string backendOf(ESource* source) {
    auto* backend =
        static_cast<ESourceBackend*>(e_source_get_extension(source, E_SOURCE_EXTENSION_CALENDAR));
    return str(e_source_backend_get_backend_name(backend));
}

// The page's kind of a calendar, from the EDS backend that serves it.
std::string kindOf(const std::string& backend) {
    if (backend == "local") return "local";
    if (backend == "contacts") return "birthdays";
    if (backend == "webcal") return "subscribed";
    if (backend == "caldav" || backend == "google") return "caldav";
    if (backend == "ews" || backend == "exchange") return "exchange";
    return "other";
}

// A first filter that needs no open calendar. A backend not named here passes, and
// Store::writable() then asks the calendar itself.
bool backendCanWrite(const std::string& backend) {
    return backend != "contacts" && backend != "webcal" && backend != "weather" &&
           backend != "birthdays";
}

// The calendar factory did not answer: it has ended (killed, crashed,
// replaced by an update) or cannot be reached. What a calendar itself
// refuses comes in the domains of libecal instead.
bool lostFactory(const GError* error) {
    return error && (error->domain == G_IO_ERROR || error->domain == G_DBUS_ERROR);
}

// "(or (uid? "a") (uid? "b") ...)": the events with these UIDs.
std::string uidQuery(const std::vector<std::string>& uids) {
    GString* query = g_string_new("(or");
    for (const std::string& uid : uids) {
        g_string_append(query, " (uid? ");
        // Quotes and escapes the UID, which may hold any character, so that a quote or backslash
        // in it cannot end the string early and change the query. Callers leave out the query
        // altogether when they have no UIDs.
        e_sexp_encode_string(query, uid.c_str());
        g_string_append(query, ")");
    }
    g_string_append(query, ")");
    std::string out = query->str;
    g_string_free(query, TRUE);
    return out;
}

// The events that occur in a window, series among them.
std::string windowQuery(std::time_t from, std::time_t to) {
    // The times go into the query as compact UTC text: 0 becomes "19700101T000000Z". The answer
    // may contain whole series and moved occurrences, so window() still tests each time itself.
    GCharPtr start(isodate_from_time_t(from));
    GCharPtr end(isodate_from_time_t(to));
    return std::string("(occur-in-time-range? (make-time \"") + start.get() + "\") (make-time \"" +
           end.get() + "\"))";
}

// Whether [start, end) shows in [from, to); an event without length where
// it starts.
bool overlaps(std::time_t start, std::time_t end, std::time_t from, std::time_t to) {
    // Both ranges are half-open. For a window from 100 to 200, an event from 50 to 100 is outside,
    // and so is one starting at 200. An event at 100 without length would fail the general test,
    // as its end is not after 100, so it is judged by its start alone.
    if (end <= start) return start >= from && start < to;
    return start < to && end > from;
}

}  // namespace

// A staged write and what it replaced, for commit() and its undo. Not
// file-local: the adapter's Store, a type named outside this file, holds them.
struct EdsStagedWrite {
    enum class Kind { create, modify, remove } kind;
    std::string calendarId;
    std::string uid;
    std::string component;  // the new iCalendar text; empty for remove
};

// The state behind the adapter's methods. The clients, the own addresses and both zone tables
// belong to open calendars and are dropped together when the factory is lost. The staged changes
// and the focus identifiers do not depend on a connection and outlive that.
struct EdsCalendarAdapter::Store {
    std::string calendarTitle;
    GObjectPtr<ESourceRegistry> registry;
    // The calendars opened so far, by id. The map owns the clients; a raw pointer from client()
    // ends with its entry, which a retry inside call() can remove.
    std::map<std::string, GObjectPtr<ECalClient>> clients;
    // The person's address per calendar, present only when the calendar reported one on opening.
    // hasDeclined() depends on it.
    std::map<std::string, std::string> ownAddresses;
    // Holds at most one entry per event, in the order of the latest changes: upsert() and remove()
    // take out the earlier entry before they add another, and commit() relies on that.
    std::vector<EdsStagedWrite> staged;
    // The item id of the focus event last written for each mark. It may be out of date, so focus()
    // checks the event in the calendar before it answers from here.
    std::map<std::string, std::string> focusIdentifiers;
    // Zones whose definition a calendar was given, by calendar and zone id.
    std::set<std::pair<std::string, std::string>> zonesGiven;
    // The zone each TZID met in a calendar stands for, by calendar and TZID
    // (null: nobody knows it); a calendar's own are kept by its client.
    std::map<std::pair<std::string, std::string>, ICalTimezone*> zonesFound;
    // The events the last commit wrote, as written, by item id: what a read
    // right after it answers. The engine confirms a batch event by event with
    // resolveItem(); each of them answers that once, and any other operation
    // forgets them all, so no later read is answered from memory.
    std::map<std::string, RawEventRecord> written;

    // Gives null for an unknown id, for a source that is not a calendar, and for a calendar the
    // person has switched off, so all three look the same to callers: the calendar is gone.
    GObjectPtr<ESource> calendarSource(const std::string& id) {
        GObjectPtr<ESource> source(e_source_registry_ref_source(registry.get(), id.c_str()));
        if (!source || !e_source_has_extension(source.get(), E_SOURCE_EXTENSION_CALENDAR) ||
            !e_source_get_enabled(source.get()))
            return {};
        return source;
    }

    ECalClient* client(const std::string& calendarId) {
        // Opens a calendar on first use. Null means that no such enabled calendar exists; one that
        // exists but cannot be opened throws instead. Callers rely on this difference to tell a
        // removed calendar from a failing one.
        auto found = clients.find(calendarId);
        if (found != clients.end()) return found->second.get();
        GObjectPtr<ESource> source = calendarSource(calendarId);
        if (!source) return nullptr;
        GError* error = nullptr;
        // A calendar made a moment ago (our own, or another program's) may
        // not have reached the calendar factory yet: connectCalendar waits.
        GObjectPtr<ECalClient> made = eds::connectCalendar(source.get(), &error);
        if (!made) fail(error, "cannot open calendar " + calendarId);
        const std::string zoneName = systemTimeZoneName();
        if (ICalTimezone* zone = i_cal_timezone_get_builtin_timezone(zoneName.c_str())) {
            // Floating times and all-day dates carry no zone, so the client is told the system's.
            // zonesOf() reads the same zone back as its fallback, which keeps the calendar's
            // queries and our own conversions in agreement.
            e_cal_client_set_default_timezone(made.get(), zone);
        }
        gchar* address = nullptr;
        // No error is collected, because a calendar without an address is still usable: it gets no
        // entry, and none of its events then count as declined.
        if (e_client_get_backend_property_sync(E_CLIENT(made.get()),
                                               E_CAL_BACKEND_PROPERTY_CAL_EMAIL_ADDRESS, &address,
                                               nullptr, nullptr)) {
            ownAddresses[calendarId] = str(address);
        }
        g_free(address);
        return clients.emplace(calendarId, std::move(made)).first->second.get();
    }

    // Forgets an open calendar, and the zones its client kept.
    void dropClient(const std::string& calendarId) {
        // The table holds plain pointers to zones that the client may own, so these entries must
        // go before the client does.
        std::erase_if(zonesFound,
                      [&](const auto& found) { return found.first.first == calendarId; });
        clients.erase(calendarId);
    }

    // Forgets every open calendar; the next use opens it again.
    void dropClients() {
        clients.clear();
        ownAddresses.clear();
        // A new factory may not have the zone definitions given earlier. With this table empty,
        // writeZone() gives them again before the next write that needs them.
        zonesGiven.clear();
        zonesFound.clear();
    }

    // Makes one call on the client of a calendar that exists. Every client
    // lives in the calendar factory: once it has ended (killed, crashed,
    // replaced by an update) each call on them fails at once, and keeps
    // failing. Then they are all dropped, the calendar is opened again,
    // which starts a new factory, and the call is made once more. A write
    // made twice cannot land twice: each event has its UID before the
    // first try, and the calendar refuses a second event with it.
    template <typename Call>
    bool call(const std::string& calendarId, GError** error, Call&& attempt) {
        // At most two rounds. The client is fetched anew in each, since dropClients() ends the old
        // pointer. The attempt can therefore run twice and must not depend on a client it saw
        // before. Reopening a calendar may itself throw a CalendarStoreError out of this loop.
        for (int round = 0;; ++round) {
            ECalClient* c = client(calendarId);
            if (!c) {
                // This error is in the G_IO_ERROR domain, which lostFactory() counts as a lost
                // factory. A calendar that disappears between the two rounds is thus reported by
                // stored() as an error, not as a missing event.
                g_set_error(error, G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "calendar %s is gone",
                            calendarId.c_str());
                return false;
            }
            GError* failure = nullptr;
            if (attempt(c, &failure)) return true;
            // Only the first failure is retried, and only when the factory did not answer. A
            // refusal by the calendar itself would come back the same, and a second lost
            // connection goes to the caller.
            if (round == 0 && lostFactory(failure)) {
                g_error_free(failure);
                dropClients();
                continue;
            }
            g_propagate_error(error, failure);
            return false;
        }
    }

    // How the times of a calendar's events become instants: a TZID as the
    // calendar defines it, a floating time or a date in the zone the
    // calendar was opened in. Taken after the calls of a read, which may
    // open the calendar anew.
    struct Zones {
        eds::ZoneLookup lookup;
        ICalTimezone* fallback = nullptr;
    };
    Zones zonesOf(const std::string& calendarId) {
        Zones zones;
        // UTC stands in when the calendar is not open. This method only looks the client up and
        // never opens one, hence the rule to call it after the reads it serves.
        zones.fallback = i_cal_timezone_get_utc_timezone();
        auto found = clients.find(calendarId);
        if (found == clients.end()) return zones;
        ECalClient* c = found->second.get();
        if (ICalTimezone* own = e_cal_client_get_default_timezone(c)) zones.fallback = own;
        // The function keeps the plain client pointer and the Store, so it is valid only while
        // that client stays open. Take the zones anew after anything that goes through call().
        zones.lookup = [this, c, calendarId](const char* tzid) {
            // An unknown TZID is remembered as null, so a calendar full of events with it is asked
            // once and not for every event. Built-in zones are tried first because they need no
            // request to the calendar.
            auto [known, fresh] = zonesFound.try_emplace({calendarId, tzid}, nullptr);
            if (fresh) {
                known->second = i_cal_timezone_get_builtin_timezone_from_tzid(tzid);
                if (!known->second)
                    known->second = e_cal_client_tzlookup_cb(tzid, c, nullptr, nullptr);
            }
            return known->second;
        };
        return zones;
    }

    // The zone events are written in: the system's, by its name, so that a
    // person opening one sees their own local times (setTimes falls back
    // to UTC where local times would not keep the instants). The calendar
    // is given the zone's definition once, so that every client can read
    // it; UTC where the system's zone has no such definition or the
    // calendar refuses it.
    ICalTimezone* writeZone(const std::string& calendarId) {
        ICalTimezone* utc = i_cal_timezone_get_utc_timezone();
        const std::string name = systemTimeZoneName();
        ICalTimezone* zone = i_cal_timezone_get_builtin_timezone(name.c_str());
        // An event in such a zone has the same local times in UTC, so the calendar need not be
        // given a definition.
        if (!zone || eds::alwaysUtc(zone)) return utc;
        const std::string tzid = str(i_cal_timezone_get_tzid(zone));
        if (tzid.empty()) return utc;
        if (zonesGiven.contains({calendarId, tzid})) return zone;
        GError* error = nullptr;
        // A refusal is not an error for the caller: the event is then written in UTC, which keeps
        // its instants and loses only the local form of its times.
        if (!call(calendarId, &error, [&](ECalClient* c, GError** e) {
                return e_cal_client_add_timezone_sync(c, zone, nullptr, e);
            })) {
            if (error) g_error_free(error);
            return utc;
        }
        // Recorded after the call, not before: a retry inside it empties this table, which would
        // lose an entry made earlier, and a refused zone must not count as given.
        zonesGiven.insert({calendarId, tzid});
        return zone;
    }

    bool writable(const std::string& calendarId) {
        GObjectPtr<ESource> source = calendarSource(calendarId);
        // The source and its backend are checked first, as that needs no open calendar. Only then
        // is the client asked, which may open the calendar and so may throw; list() catches that,
        // while the writing methods let it through.
        if (!source || !backendCanWrite(backendOf(source.get()))) return false;
        ECalClient* c = client(calendarId);
        return c && !e_client_is_readonly(E_CLIENT(c));
    }

    std::string title(const std::string& calendarId) {
        GObjectPtr<ESource> source = calendarSource(calendarId);
        return source ? str(e_source_get_display_name(source.get())) : "";
    }

    // A calendar's account is the UID of its parent source. For calendars on this computer that is
    // "local-stub", which calendarForWriting() compares with the requested source.
    std::string accountOf(ESource* source) { return str(e_source_get_parent(source)); }

    // The stored master component of an event, or null. A calendar factory
    // that cannot be reached is an error, not an event that is gone.
    GObjectPtr<ICalComponent> stored(const std::string& calendarId, const std::string& uid) {
        if (!client(calendarId)) return {};
        ICalComponent* component = nullptr;
        GError* error = nullptr;
        if (!call(calendarId, &error, [&](ECalClient* c, GError** e) {
                return e_cal_client_get_object_sync(c, uid.c_str(), nullptr, &component, nullptr,
                                                    e);
            })) {
            // After the retry in call(), a factory that still does not answer is thrown. Any other
            // failure is taken to mean that the event does not exist, and callers get null.
            if (lostFactory(error)) fail(error, "cannot read event " + uid);
            if (error) g_error_free(error);
            return {};
        }
        GObjectPtr<ICalComponent> found(component);
        // A series with detached occurrences comes as a whole VCALENDAR.
        if (i_cal_component_isa(found.get()) == I_CAL_VCALENDAR_COMPONENT) {
            for (ICalComponent* sub =
                     i_cal_component_get_first_component(found.get(), I_CAL_VEVENT_COMPONENT);
                 sub;
                 sub = i_cal_component_get_next_component(found.get(), I_CAL_VEVENT_COMPONENT)) {
                GObjectPtr<ICalComponent> event(sub);
                // Only the master lacks a recurrence id. It is cloned because the sub-component
                // belongs to the surrounding VCALENDAR, which is released on return. If the
                // container holds nothing but detached occurrences, the answer below is null.
                if (!e_cal_util_component_is_instance(sub))
                    return GObjectPtr<ICalComponent>(i_cal_component_clone(sub));
            }
            return {};
        }
        return found;
    }

    // The event as the engine sees it now: a staged version first.
    GObjectPtr<ICalComponent> current(const std::string& calendarId, const std::string& uid) {
        // Goes from the newest staged change to the oldest. A staged removal makes the event look
        // gone although the calendar still has it. Only upsert() and remove() read through here;
        // the methods that write at once use stored() and do not see staged changes.
        for (auto it = staged.rbegin(); it != staged.rend(); ++it) {
            if (it->calendarId != calendarId || it->uid != uid) continue;
            if (it->kind == EdsStagedWrite::Kind::remove) return {};
            return parseComponent(it->component);
        }
        return stored(calendarId, uid);
    }

    // What the records of one calendar's events share.
    struct Place {
        // Collected once per calendar so that a window with many events does not look up the
        // source again for each record.
        std::string calendarId;
        std::string accountId;
        std::string title;
        std::string ownAddress;
    };
    Place placeOf(const std::string& calendarId) {
        Place place{calendarId, "", "", ""};
        if (GObjectPtr<ESource> source = calendarSource(calendarId)) {
            place.accountId = accountOf(source.get());
            place.title = str(e_source_get_display_name(source.get()));
        }
        if (auto address = ownAddresses.find(calendarId); address != ownAddresses.end())
            place.ownAddress = address->second;
        return place;
    }

    // One record: an event, or one occurrence of a series, at the instants
    // given.
    static RawEventRecord raw(const Place& place, ICalComponent* component, std::time_t start,
                              std::time_t end, std::time_t occurrence) {
        RawCalendarEvent e;
        const std::string uid = str(i_cal_component_get_uid(component));
        e.itemId = itemIdOf(place.calendarId, uid);
        if (!uid.empty()) e.uid = uid;
        e.calendarId = place.calendarId;
        e.accountId = place.accountId;
        if (const char* summary = i_cal_component_get_summary(component)) e.title = summary;
        e.start = fromTimeT(start);
        e.end = fromTimeT(end);
        // Names the occurrence by the start its series gives it, which differs from the event's
        // start once it is moved. If the 9:00 occurrence is moved to 11:00, start is 11:00 and
        // occurrence stays 9:00. For a single event both are the same.
        e.occurrence = fromTimeT(occurrence);
        e.allDay = isAllDay(component);
        GObjectPtr<ICalProperty> transp(
            i_cal_component_get_first_property(component, I_CAL_TRANSP_PROPERTY));
        // An event without this property counts as busy, as iCalendar prescribes.
        e.free = transp && i_cal_property_get_transp(transp.get()) == I_CAL_TRANSP_TRANSPARENT;
        e.cancelled = i_cal_component_get_status(component) == I_CAL_STATUS_CANCELLED;
        e.declined = hasDeclined(component, place.ownAddress);
        e.recurring = isRecurring(component);
        e.mark = Mark::parse(urlOf(component));
        e.reminderMin = reminderOf(component);
        return RawEventRecord{std::move(e), place.title};
    }

    // The record of a stored event at its own times.
    RawEventRecord raw(const std::string& calendarId, ICalComponent* component) {
        // An event read by its id is reported at its own start, also when it is the master of a
        // series. Expanding a series into occurrences is left to window().
        const Zones zones = zonesOf(calendarId);
        const auto [start, end] = timesOf(component, zones.lookup, zones.fallback);
        return raw(placeOf(calendarId), component, start, end, start);
    }

    // Every stored component of a calendar (masters and detached instances).
    // With a query, only the components that match it.
    std::vector<GObjectPtr<ICalComponent>> all(const std::string& calendarId,
                                               const std::string& query = "#t") {
        std::vector<GObjectPtr<ICalComponent>> out;
        if (!client(calendarId)) return out;
        GSList* list = nullptr;
        GError* error = nullptr;
        if (!call(calendarId, &error, [&](ECalClient* c, GError** e) {
                return e_cal_client_get_object_list_sync(c, query.c_str(), &list, nullptr, e);
            })) {
            // A failed listing must not look like an empty calendar: removeCalendarIfEmpty()
            // deletes on an empty answer.
            fail(error, "cannot list calendar " + calendarId);
        }
        for (GSList* l = list; l; l = l->next) {
            // The reference of each list item passes to the vector, which is why only the list
            // cells are freed below.
            out.emplace_back(static_cast<ICalComponent*>(l->data));
        }
        g_slist_free(list);
        return out;
    }

    // The events of one calendar in [from, to): each single event once, each
    // occurrence of a series, an occurrence a person moved or changed where
    // it is now. One query of the window; a second, of just those series,
    // only when series occur in it.
    void window(const std::string& calendarId, std::time_t from, std::time_t to,
                std::vector<RawEventRecord>& out) {
        // Works in four steps: query the window, collect the detached occurrences of the series
        // found, expand the series while putting those in place of what they replace, then add
        // detached ones that no expansion reached.
        std::vector<GObjectPtr<ICalComponent>> found = all(calendarId, windowQuery(from, to));
        std::vector<std::string> series;
        for (const auto& component : found) {
            if (e_cal_util_component_has_recurrences(component.get()) &&
                !e_cal_util_component_is_instance(component.get()))
                series.push_back(str(i_cal_component_get_uid(component.get())));
        }
        // A moved occurrence is a component of its own with the series' UID
        // and the start it replaces; one moved out of the window is not in
        // the window's answer, yet its series must not show it there.
        std::vector<GObjectPtr<ICalComponent>> moved;
        if (!series.empty()) moved = all(calendarId, uidQuery(series));
        // Takes the detached occurrences out of the first answer and leaves empty pointers behind,
        // which the loop over `found` skips. This also covers occurrences whose series has nothing
        // else in the window. Those that both queries returned appear twice in `moved`.
        for (auto& component : found) {
            if (e_cal_util_component_is_instance(component.get()))
                moved.push_back(std::move(component));
        }

        const Zones zones = zonesOf(calendarId);
        const Place place = placeOf(calendarId);
        using Key = std::pair<std::string, std::time_t>;
        // Keyed by UID and replaced start. The values point into `moved`, which must stay alive
        // and unchanged until the records are built. emplace() keeps the first of two equal keys,
        // so a component from both queries counts once.
        std::map<Key, ICalComponent*> detached;
        for (const auto& component : moved) {
            if (!e_cal_util_component_is_instance(component.get())) continue;
            if (auto replaced = replacedOccurrence(component.get(), zones.lookup, zones.fallback))
                detached.emplace(Key{str(i_cal_component_get_uid(component.get())), *replaced},
                                 component.get());
        }

        std::vector<RawEventRecord> records;
        // The occurrences already dealt with, whether or not they gave a record. It keeps the pass
        // over `detached` after the expansion from adding an occurrence a second time.
        std::set<Key> shown;
        // A stored occurrence, at its own times, when they lie in the window.
        auto showDetached = [&](const Key& key, ICalComponent* component) {
            if (!shown.insert(key).second) return;
            const auto [start, end] = timesOf(component, zones.lookup, zones.fallback);
            if (overlaps(start, end, from, to))
                records.push_back(raw(place, component, start, end, key.second));
        };
        for (const auto& component : found) {
            if (!component) continue;  // a detached occurrence, moved above
            if (!e_cal_util_component_has_recurrences(component.get())) {
                // The calendar's answer is tested again with the times as converted here, so an
                // event the query was generous with does not get into the result.
                const auto [start, end] = timesOf(component.get(), zones.lookup, zones.fallback);
                if (overlaps(start, end, from, to))
                    records.push_back(raw(place, component.get(), start, end, start));
                continue;
            }
            // The expansion takes a plain C function and a data pointer, so the function that
            // holds the local state is carried in this struct. It lives on the stack, which
            // suffices because the call below finishes before it goes out of scope.
            struct Expansion {
                std::function<void(ICalComponent*, std::time_t, std::time_t)> each;
                ICalTimezone* fallback;
            } expansion{[&](ICalComponent* occurrence, std::time_t start, std::time_t end) {
                            const Key key{str(i_cal_component_get_uid(occurrence)), start};
                            // The generated start is the key. For a 9:00 occurrence moved to 11:00
                            // the key with 9:00 is found here, and the stored component is shown
                            // at 11:00 in place of the generated one. If it was moved out of the
                            // window, showDetached() adds no record, and the old 9:00 does not
                            // appear either.
                            if (auto replaced = detached.find(key); replaced != detached.end()) {
                                showDetached(key, replaced->second);
                            } else if (shown.insert(key).second) {
                                records.push_back(raw(place, occurrence, start, end, start));
                            }
                        },
                        zones.fallback};
            // The window's limits are instants, so they are handed over in UTC and not in the
            // calendar's zone.
            GObjectPtr<ICalTime> rangeStart(
                i_cal_time_new_from_timet_with_zone(from, 0, i_cal_timezone_get_utc_timezone()));
            GObjectPtr<ICalTime> rangeEnd(
                i_cal_time_new_from_timet_with_zone(to, 0, i_cal_timezone_get_utc_timezone()));
            // Looked up without opening the calendar: a client opened here would not be the one
            // `zones` was taken from. Without a client the expansion gets no TZID lookup and uses
            // the fallback zone.
            ECalClient* c = clients.count(calendarId) ? clients.at(calendarId).get() : nullptr;
            e_cal_recur_generate_instances_sync(
                component.get(), rangeStart.get(), rangeEnd.get(),
                [](ICalComponent* occurrence, ICalTime* start, ICalTime* end, gpointer data,
                   GCancellable*, GError**) -> gboolean {
                    auto* expansion = static_cast<Expansion*>(data);
                    expansion->each(occurrence,
                                    instantOf(start, nullptr, nullptr, expansion->fallback),
                                    instantOf(end, nullptr, nullptr, expansion->fallback));
                    // TRUE asks for the next occurrence; FALSE would end the expansion after this
                    // one.
                    return TRUE;
                },
                &expansion, c ? e_cal_client_tzlookup_cb : nullptr, c, zones.fallback, nullptr,
                nullptr);
        }
        // Occurrences moved into the window from a day their series does not
        // show in it.
        for (const auto& [key, component] : detached) showDetached(key, component);
        // Sorts the records of this calendar only. Events with equal starts keep the order in
        // which they were found. The caller appends one calendar after another, so its whole
        // result is not in order of time.
        std::stable_sort(records.begin(), records.end(),
                         [](const RawEventRecord& a, const RawEventRecord& b) {
                             return a.event.start < b.event.start;
                         });
        for (RawEventRecord& record : records) out.push_back(std::move(record));
    }

    void write(const EdsStagedWrite& change) {
        if (!client(change.calendarId))
            throw CalendarStoreError("calendar " + change.calendarId + " is gone");
        // Parsed once, outside the call, so that a retry sends the same component with the same
        // UID.
        auto component = change.kind == EdsStagedWrite::Kind::remove
                             ? GObjectPtr<ICalComponent>()
                             : parseComponent(change.component);
        GError* error = nullptr;
        const bool ok = call(change.calendarId, &error, [&](ECalClient* c, GError** e) {
            switch (change.kind) {
                case EdsStagedWrite::Kind::create:
                    return e_cal_client_create_object_sync(
                        c, component.get(), E_CAL_OPERATION_FLAG_NONE, nullptr, nullptr, e);
                case EdsStagedWrite::Kind::modify:
                    return e_cal_client_modify_object_sync(c, component.get(), E_CAL_OBJ_MOD_ALL,
                                                           E_CAL_OPERATION_FLAG_NONE, nullptr, e);
                case EdsStagedWrite::Kind::remove:
                    // Removal needs only the UID and no component, so it is done after the switch,
                    // which also gives every path of the function a return value.
                    break;
            }
            // Without a recurrence id and with E_CAL_OBJ_MOD_ALL the whole event goes, including
            // every occurrence of a series. The public methods therefore refuse recurring events
            // before they get here.
            return e_cal_client_remove_object_sync(c, change.uid.c_str(), nullptr,
                                                   E_CAL_OBJ_MOD_ALL, E_CAL_OPERATION_FLAG_NONE,
                                                   nullptr, e);
        });
        if (!ok) fail(error, "cannot write event " + change.uid);
    }

    // Writes changes of one kind to one calendar in a single call; hands the
    // events created or changed under the UIDs they were given to `sent`.
    void writeAll(const std::string& calendarId, EdsStagedWrite::Kind kind,
                  const std::vector<const EdsStagedWrite*>& changes,
                  std::vector<GObjectPtr<ICalComponent>>& sent) {
        if (!client(calendarId)) throw CalendarStoreError("calendar " + calendarId + " is gone");
        GError* error = nullptr;
        bool ok = false;
        if (kind == EdsStagedWrite::Kind::remove) {
            GSList* ids = nullptr;
            for (const EdsStagedWrite* change : changes)
                ids = g_slist_prepend(ids, e_cal_component_id_new(change->uid.c_str(), nullptr));
            // Prepending to a GSList takes constant time, where appending walks the list; one
            // reversal at the end restores the order of the changes.
            ids = g_slist_reverse(ids);
            ok = call(calendarId, &error, [&](ECalClient* c, GError** e) {
                return e_cal_client_remove_objects_sync(c, ids, E_CAL_OBJ_MOD_ALL,
                                                        E_CAL_OPERATION_FLAG_NONE, nullptr, e);
            });
            g_slist_free_full(ids, reinterpret_cast<GDestroyNotify>(e_cal_component_id_free));
        } else {
            std::vector<GObjectPtr<ICalComponent>> components;
            GSList* list = nullptr;
            for (const EdsStagedWrite* change : changes) {
                components.push_back(parseComponent(change->component));
                // The list only borrows the components, which the vector owns. That is why it is
                // freed below without its elements, unlike the ids of the removal branch.
                list = g_slist_prepend(list, components.back().get());
            }
            list = g_slist_reverse(list);
            std::set<std::string> uids;
            for (const EdsStagedWrite* change : changes) uids.insert(change->uid);
            ok = call(calendarId, &error, [&](ECalClient* c, GError** e) {
                if (kind == EdsStagedWrite::Kind::create) {
                    GSList* made = nullptr;
                    const gboolean done = e_cal_client_create_objects_sync(
                        c, list, E_CAL_OPERATION_FLAG_NONE, &made, nullptr, e);
                    // A calendar may store an event under a UID of its own.
                    std::set<std::string> kept;
                    for (GSList* l = made; l; l = l->next)
                        kept.insert(str(static_cast<const char*>(l->data)));
                    g_slist_free_full(made, g_free);
                    // Leaves only the UIDs the calendar confirmed. An event stored under another
                    // UID is then missing from `sent`, so commit() does not remember it under an
                    // item id that the calendar does not know.
                    std::erase_if(uids,
                                  [&](const std::string& uid) { return !kept.contains(uid); });
                    return done;
                }
                return e_cal_client_modify_objects_sync(c, list, E_CAL_OBJ_MOD_ALL,
                                                        E_CAL_OPERATION_FLAG_NONE, nullptr, e);
            });
            g_slist_free(list);
            if (ok) {
                for (auto& component : components) {
                    if (uids.contains(str(i_cal_component_get_uid(component.get()))))
                        sent.push_back(std::move(component));
                }
            }
        }
        if (!ok) {
            fail(error, "cannot write " + std::to_string(changes.size()) + " events of calendar " +
                            calendarId);
        }
    }

    // The stored text of each of these events that exists, by UID, read in
    // one query where the calendar answers it.
    std::map<std::string, std::string> storedTexts(const std::string& calendarId,
                                                   const std::vector<std::string>& uids) {
        std::map<std::string, std::string> out;
        if (!client(calendarId) || uids.empty()) return out;
        const std::string query = uidQuery(uids);
        GSList* list = nullptr;
        GError* error = nullptr;
        const bool ok = call(calendarId, &error, [&](ECalClient* c, GError** e) {
            return e_cal_client_get_object_list_sync(c, query.c_str(), &list, nullptr, e);
        });
        // Some calendars may not answer this query. The events are then read one at a time, which
        // is slower but gives the same map; an event that does not exist simply has no entry. An
        // unreachable factory still throws, from stored().
        if (!ok) {
            if (error) g_error_free(error);
            for (const std::string& uid : uids) {
                if (auto old = stored(calendarId, uid)) out[uid] = icalText(old.get());
            }
            return out;
        }
        const std::set<std::string> wanted(uids.begin(), uids.end());
        for (GSList* l = list; l; l = l->next) {
            GObjectPtr<ICalComponent> component(static_cast<ICalComponent*>(l->data));
            // A detached occurrence shares the UID of its series and would overwrite the master's
            // text in the map.
            if (e_cal_util_component_is_instance(component.get())) continue;
            const std::string uid = str(i_cal_component_get_uid(component.get()));
            if (wanted.contains(uid)) out[uid] = icalText(component.get());
        }
        g_slist_free(list);
        return out;
    }

    // Every enabled calendar; whether it is writable is asked of the
    // calendar itself only with `askClients` (which opens each one).
    std::vector<MacCalendar> list(bool askClients) {
        std::vector<MacCalendar> out;
        GList* sources =
            e_source_registry_list_enabled(registry.get(), E_SOURCE_EXTENSION_CALENDAR);
        for (GList* l = sources; l; l = l->next) {
            auto* source = static_cast<ESource*>(l->data);
            MacCalendar calendar;
            calendar.id = str(e_source_get_uid(source));
            calendar.title = str(e_source_get_display_name(source));
            calendar.accountId = accountOf(source);
            GObjectPtr<ESource> parent(
                e_source_registry_ref_source(registry.get(), calendar.accountId.c_str()));
            calendar.account = parent ? str(e_source_get_display_name(parent.get())) : "";
            const std::string backend = backendOf(source);
            calendar.kind = kindOf(backend);
            calendar.color = colorOf(source);
            // Its backend may write, but the calendar itself may still be
            // read-only (a file the person may not change, a shared calendar).
            calendar.writable = backendCanWrite(backend);
            // Asking opens the calendar, which can be slow. events() passes false since it needs
            // only ids, and there the flag reflects the backend alone.
            if (calendar.writable && askClients) {
                try {
                    calendar.writable = writable(calendar.id);
                } catch (const CalendarStoreError&) {
                    calendar.writable = false;  // it cannot even be opened
                }
            }
            out.push_back(std::move(calendar));
        }
        g_list_free_full(sources, g_object_unref);
        return out;
    }

    // Writes one change at once, outside any staged batch.
    void writeNow(EdsStagedWrite change) { write(change); }
};

EdsCalendarAdapter::EdsCalendarAdapter(std::string calendarTitle) : store_(new Store) {
    // Only the source registry is contacted here; calendars are opened when first needed. Without
    // the registry no method can work, so the constructor throws.
    store_->calendarTitle = std::move(calendarTitle);
    GError* error = nullptr;
    store_->registry.reset(e_source_registry_new_sync(nullptr, &error));
    if (!store_->registry) fail(error, "cannot reach the calendar sources");
}

EdsCalendarAdapter::~EdsCalendarAdapter() = default;

// EDS asks for no permission: whoever runs in the session may use it.
CalendarAccess EdsCalendarAdapter::access() {
    store_->written.clear();
    return CalendarAccess::full;
}

// The completion runs before this method returns, as there is no prompt to wait for.
void EdsCalendarAdapter::requestAccess(std::function<void()> completion) {
    store_->written.clear();
    completion();
}

// Staged changes are dropped without being written, and every calendar is opened anew on its next
// use. The focus identifiers stay, because focus() checks each against the calendar anyway.
void EdsCalendarAdapter::reset() {
    store_->written.clear();
    store_->staged.clear();
    store_->dropClients();
}

std::vector<MacCalendar> EdsCalendarAdapter::calendars() {
    store_->written.clear();
    return store_->list(true);
}

// Offers at most one source: the EDS parent of calendars kept on this computer.
// calendarForWriting() accepts nothing else, so new calendars are not made in online accounts.
std::map<std::string, std::string> EdsCalendarAdapter::sourcesForWriting() {
    store_->written.clear();
    std::map<std::string, std::string> out;
    GObjectPtr<ESource> local(e_source_registry_ref_source(store_->registry.get(), "local-stub"));
    if (local) out["local"] = "local-stub";
    return out;
}

std::vector<RawEventRecord> EdsCalendarAdapter::events(
    SystemTime from, SystemTime to, const std::vector<std::string>& calendarIds) {
    store_->written.clear();
    if (to <= from || to - from > kLongestRead) throw CalendarFailure(CalendarFailure::invalid);
    std::vector<RawEventRecord> out;
    // The list is fetched without asking each client, so calendars outside the request are not
    // opened. Requested ids that are unknown or switched off are skipped without an error.
    for (const MacCalendar& calendar : store_->list(false)) {
        if (std::find(calendarIds.begin(), calendarIds.end(), calendar.id) == calendarIds.end())
            continue;
        if (!store_->client(calendar.id)) continue;
        store_->window(calendar.id, toTimeT(from), toTimeT(to), out);
    }
    return out;
}

std::optional<RawEventRecord> EdsCalendarAdapter::resolveItem(const std::string& itemId) {
    // Answers from the last commit and forgets the record at once, so a second call for the same
    // id reads the calendar. This is the one public operation that does not clear the other
    // remembered records.
    if (auto just = store_->written.find(itemId); just != store_->written.end()) {
        RawEventRecord record = std::move(just->second);
        store_->written.erase(just);
        return record;
    }
    auto item = splitItem(itemId);
    if (!item) return {};
    auto component = store_->stored(item->calendarId, item->uid);
    if (!component) return {};
    return store_->raw(item->calendarId, component.get());
}

// Searches every enabled calendar, so an event copied with its UID gives one record per calendar.
// An empty UID finds nothing.
std::vector<RawEventRecord> EdsCalendarAdapter::events(const std::string& externalUid) {
    store_->written.clear();
    std::vector<RawEventRecord> out;
    if (externalUid.empty()) return out;
    for (const MacCalendar& calendar : store_->list(false)) {
        if (auto component = store_->stored(calendar.id, externalUid)) {
            out.push_back(store_->raw(calendar.id, component.get()));
        }
    }
    return out;
}

std::string EdsCalendarAdapter::calendarForWriting(const std::string& sourceId,
                                                   const std::optional<std::string>& preferredId,
                                                   bool registered) {
    store_->written.clear();
    if (!sourcesForWriting().count("local") || sourceId != "local-stub") {
        throw CalendarFailure(CalendarFailure::invalid);
    }
    std::vector<MacCalendar> candidates;
    for (MacCalendar& calendar : calendars()) {
        if (calendar.accountId == sourceId && store_->writable(calendar.id))
            candidates.push_back(std::move(calendar));
    }
    // A preferred calendar must be a writable candidate that either has our title or was
    // registered earlier, which allows for one the person renamed. If it does not qualify, the
    // call fails and does not quietly choose or create another.
    if (preferredId) {
        for (const MacCalendar& calendar : candidates) {
            if (calendar.id != *preferredId) continue;
            if (calendar.title == store_->calendarTitle || registered) return calendar.id;
            break;
        }
        throw CalendarFailure(CalendarFailure::invalid);
    }
    std::vector<std::string> own;
    for (const MacCalendar& calendar : candidates) {
        if (calendar.title == store_->calendarTitle) own.push_back(calendar.id);
    }
    // With two calendars of our title there is no telling which one holds the earlier events, so
    // the case is reported and not guessed.
    if (own.size() > 1) throw CalendarFailure(CalendarFailure::problem);
    if (own.size() == 1) return own.front();

    GError* error = nullptr;
    // EDS generates the UID of the new source, which becomes the calendar's id. Parent, name and
    // backend must be set before the commit, since that is what hands the source to the registry.
    GObjectPtr<ESource> source(e_source_new(nullptr, nullptr, &error));
    if (!source) fail(error, "cannot make a calendar");
    e_source_set_parent(source.get(), sourceId.c_str());
    e_source_set_display_name(source.get(), store_->calendarTitle.c_str());
    e_source_backend_set_backend_name(static_cast<ESourceBackend*>(e_source_get_extension(
                                          source.get(), E_SOURCE_EXTENSION_CALENDAR)),
                                      "local");
    if (!e_source_registry_commit_source_sync(store_->registry.get(), source.get(), nullptr,
                                              &error)) {
        fail(error, "cannot make a calendar");
    }
    return str(e_source_get_uid(source.get()));
}

void EdsCalendarAdapter::removeCalendarIfEmpty(const std::string& calendarId) {
    store_->written.clear();
    GObjectPtr<ESource> source = store_->calendarSource(calendarId);
    // Only a calendar that still has our title is removed; one the person renamed stays, even when
    // empty.
    if (!source || str(e_source_get_display_name(source.get())) != store_->calendarTitle) return;
    if (!store_->all(calendarId).empty()) return;
    // Our client is closed and its zones are forgotten before the source goes, so that nothing
    // here refers to a calendar that no longer exists.
    store_->dropClient(calendarId);
    GError* error = nullptr;
    if (!e_source_remove_sync(source.get(), nullptr, &error)) {
        fail(error, "cannot remove calendar " + calendarId);
    }
}

std::string EdsCalendarAdapter::createEvent(const std::string& calendarId, const std::string& title,
                                            SystemTime start, SystemTime end) {
    store_->written.clear();
    // An empty or reversed time range is refused, as is one over a day. The title is written as
    // given, without the length limit used for marked events.
    if (!store_->writable(calendarId) || end <= start || end - start > kLongestMeeting) {
        throw CalendarFailure(CalendarFailure::invalid);
    }
    GObjectPtr<ICalComponent> event(i_cal_component_new_vevent());
    const std::string uid = makeUuid();
    i_cal_component_set_uid(event.get(), uid.c_str());
    i_cal_component_set_summary(event.get(), title.c_str());
    setTimes(event.get(), start, end, store_->writeZone(calendarId));
    setFree(event.get(), false);
    store_->writeNow({EdsStagedWrite::Kind::create, calendarId, uid, icalText(event.get())});
    return itemIdOf(calendarId, uid);
}

namespace {

// A meeting the page may edit: a single, timed, unmarked event that is still
// where and what the engine believes.
GObjectPtr<ICalComponent> meeting(
    const std::string& itemId, const std::string& calendarId, const std::string& identity,
    const std::function<GObjectPtr<ICalComponent>(const std::string&, const std::string&)>& load,
    bool writable) {
    // Each failed check gives null, and both callers turn that into a stale failure. The event is
    // read from the calendar anew, so a change made elsewhere since the page was drawn is noticed.
    auto item = splitItem(itemId);
    if (!writable || !item || item->calendarId != calendarId) return {};
    auto event = load(item->calendarId, item->uid);
    if (!event || isRecurring(event.get()) || isAllDay(event.get())) return {};
    if (auto url = urlOf(event.get())) {
        // A URL with this prefix is one of the app's own marks, and such events are changed only
        // by the methods that check the mark. Other URLs, such as a link to a video call, do not
        // prevent editing.
        if (g_ascii_strncasecmp(url->c_str(), "tovren:", 7) == 0) return {};
    }
    if (!identityHolds(identity, itemId, item->uid)) return {};
    return event;
}

}  // namespace

std::string EdsCalendarAdapter::updateEvent(const std::string& itemId,
                                            const std::string& calendarId,
                                            const std::string& identity, const std::string& title,
                                            SystemTime start, SystemTime end) {
    store_->written.clear();
    if (end <= start || end - start > kLongestMeeting)
        throw CalendarFailure(CalendarFailure::stale);
    auto load = [this](const std::string& c, const std::string& u) { return store_->stored(c, u); };
    auto event = meeting(itemId, calendarId, identity, load, store_->writable(calendarId));
    if (!event) throw CalendarFailure(CalendarFailure::stale);
    // Changes are made on the stored component, so everything not set here, such as attendees,
    // notes or alarms, goes back as it was.
    i_cal_component_set_summary(event.get(), title.c_str());
    setTimes(event.get(), start, end, store_->writeZone(calendarId));
    store_->writeNow(
        {EdsStagedWrite::Kind::modify, calendarId, splitItem(itemId)->uid, icalText(event.get())});
    return itemId;
}

void EdsCalendarAdapter::deleteEvent(const std::string& itemId, const std::string& calendarId,
                                     const std::string& identity) {
    store_->written.clear();
    auto load = [this](const std::string& c, const std::string& u) { return store_->stored(c, u); };
    auto event = meeting(itemId, calendarId, identity, load, store_->writable(calendarId));
    if (!event) throw CalendarFailure(CalendarFailure::stale);
    store_->writeNow({EdsStagedWrite::Kind::remove, calendarId, splitItem(itemId)->uid, {}});
}

std::string EdsCalendarAdapter::upsert(const std::optional<std::string>& itemId,
                                       const std::string& calendarId, const std::string& mark,
                                       const std::string& ownerDeviceId,
                                       const MirrorValues& values) {
    store_->written.clear();
    if (!store_->writable(calendarId)) throw CalendarFailure(CalendarFailure::invalid);
    auto parsed = Mark::parse(mark);
    // The mark must name a time box of the calling device. A device thus cannot write under the
    // mark of another one.
    if (!parsed || parsed->kind != Mark::Kind::timebox || parsed->deviceId != ownerDeviceId) {
        throw CalendarFailure(CalendarFailure::invalid);
    }
    auto start = CalendarISO::parse(values.start);
    auto end = CalendarISO::parse(values.end);
    if (!start || !end || *end <= *start) throw CalendarFailure(CalendarFailure::invalid);
    // Minutes become seconds in the store's alarm: refuse what cannot fit.
    if (values.reminderMin &&
        (*values.reminderMin < -35'791'394 || *values.reminderMin > 35'791'394)) {
        // The limit times 60 is 2,147,483,640, just under the largest 32-bit int of 2,147,483,647.
        // One minute more would give 2,147,483,700 and overflow the cast in addAlarm().
        throw CalendarFailure(CalendarFailure::invalid);
    }

    GObjectPtr<ICalComponent> event;
    std::string uid;
    EdsStagedWrite::Kind kind = EdsStagedWrite::Kind::create;
    if (itemId) {
        auto item = splitItem(*itemId);
        if (!item || item->calendarId != calendarId) throw CalendarFailure(CalendarFailure::stale);
        // Reads the staged version first, so that a second change in the same batch builds on the
        // first and does not discard it.
        event = store_->current(calendarId, item->uid);
        // The mark in the calendar must be the very one passed in. An event whose URL was removed
        // or replaced is no longer ours to change.
        if (!event || urlOf(event.get()) != mark || isRecurring(event.get())) {
            throw CalendarFailure(CalendarFailure::stale);
        }
        uid = item->uid;
        // A change to an event this batch creates is still its creation.
        const bool createdHere =
            std::any_of(store_->staged.begin(), store_->staged.end(), [&](const EdsStagedWrite& s) {
                return s.kind == EdsStagedWrite::Kind::create && s.calendarId == calendarId &&
                       s.uid == uid;
            });
        kind = createdHere ? EdsStagedWrite::Kind::create : EdsStagedWrite::Kind::modify;
    } else {
        event.reset(i_cal_component_new_vevent());
        uid = makeUuid();
        i_cal_component_set_uid(event.get(), uid.c_str());
    }
    i_cal_component_set_summary(event.get(),
                                text::prefixCharacters(values.title, kLongestTitle).c_str());
    setTimes(event.get(), *start, *end, store_->writeZone(calendarId));
    setUrl(event.get(), mark);
    setFree(event.get(), values.availability == "free");
    // No value leaves the alarms as they are, 0 removes them all, and any other value replaces
    // them with a single one.
    if (values.reminderMin) {
        clearAlarms(event.get());
        if (*values.reminderMin != 0) addAlarm(event.get(), *values.reminderMin, values.title);
    }
    auto& staged = store_->staged;
    // Replaces an earlier staged entry for this event. A creation followed by a change becomes one
    // creation with the newest text, so commit() never sees two changes of one event.
    staged.erase(std::remove_if(staged.begin(), staged.end(),
                                [&](const EdsStagedWrite& s) {
                                    return s.calendarId == calendarId && s.uid == uid;
                                }),
                 staged.end());
    staged.push_back({kind, calendarId, uid, icalText(event.get())});
    return itemIdOf(calendarId, uid);
}

void EdsCalendarAdapter::remove(const std::string& itemId, const std::string& calendarId,
                                const std::string& mark, const std::string& ownerDeviceId) {
    store_->written.clear();
    auto parsed = Mark::parse(mark);
    if (!parsed || parsed->kind != Mark::Kind::timebox || parsed->deviceId != ownerDeviceId) {
        throw CalendarFailure(CalendarFailure::invalid);
    }
    auto item = splitItem(itemId);
    // A malformed id or an event already gone needs no work and is no error. An event that exists
    // but does not match the mark or the calendar is refused below as stale.
    if (!item) return;
    auto event = store_->current(item->calendarId, item->uid);
    if (!event) return;
    if (item->calendarId != calendarId || urlOf(event.get()) != mark || isRecurring(event.get())) {
        throw CalendarFailure(CalendarFailure::stale);
    }
    auto& staged = store_->staged;
    const bool createdHere =
        std::any_of(staged.begin(), staged.end(), [&](const EdsStagedWrite& s) {
            return s.kind == EdsStagedWrite::Kind::create && s.calendarId == calendarId &&
                   s.uid == item->uid;
        });
    staged.erase(std::remove_if(staged.begin(), staged.end(),
                                [&](const EdsStagedWrite& s) {
                                    return s.calendarId == calendarId && s.uid == item->uid;
                                }),
                 staged.end());
    // The calendar does not know an event created in this same batch, so dropping its staged
    // creation is all there is to do.
    if (!createdHere) staged.push_back({EdsStagedWrite::Kind::remove, calendarId, item->uid, {}});
}

void EdsCalendarAdapter::commit() {
    store_->written.clear();
    std::vector<EdsStagedWrite> batch;
    // The staged list is emptied before anything is sent. After a failure the changes are not
    // staged any more, and the caller has to stage them again.
    batch.swap(store_->staged);

    // One call per calendar and kind of change: removals, changes, then
    // creations. Each staged change is of another event, so they may go in
    // any order.
    struct Run {
        // The pointers in `changes` refer to elements of `batch`, which must not be altered while
        // the runs exist.
        std::string calendarId;
        EdsStagedWrite::Kind kind;
        std::vector<const EdsStagedWrite*> changes;
    };
    std::vector<Run> runs;
    for (EdsStagedWrite::Kind kind : {EdsStagedWrite::Kind::remove, EdsStagedWrite::Kind::modify,
                                      EdsStagedWrite::Kind::create}) {
        // The search for a matching run starts here, so it covers only runs of the present kind.
        // Changes to calendars A and B and a creation in A give three runs, not two.
        const std::size_t first = runs.size();
        for (const EdsStagedWrite& change : batch) {
            if (change.kind != kind) continue;
            auto run =
                std::find_if(runs.begin() + static_cast<std::ptrdiff_t>(first), runs.end(),
                             [&](const Run& r) { return r.calendarId == change.calendarId; });
            if (run == runs.end()) {
                runs.push_back({change.calendarId, kind, {}});
                run = std::prev(runs.end());
            }
            run->changes.push_back(&change);
        }
    }

    // What each applied run replaced, to put back when a later one fails.
    std::vector<EdsStagedWrite> undo;
    // Gives the opposite of a change: a creation is undone by a removal, a removal by creating the
    // old text again, a change by writing the old text back. An event with no earlier text gets no
    // step.
    auto undoOf = [](const EdsStagedWrite& change, const std::map<std::string, std::string>& before,
                     std::vector<EdsStagedWrite>& out) {
        if (change.kind == EdsStagedWrite::Kind::create) {
            out.push_back({EdsStagedWrite::Kind::remove, change.calendarId, change.uid, {}});
        } else if (auto old = before.find(change.uid); old != before.end()) {
            out.push_back({change.kind == EdsStagedWrite::Kind::remove
                               ? EdsStagedWrite::Kind::create
                               : EdsStagedWrite::Kind::modify,
                           change.calendarId, change.uid, old->second});
        }
    };
    std::vector<RawEventRecord> written;
    for (const Run& run : runs) {
        std::map<std::string, std::string> before;
        if (run.kind != EdsStagedWrite::Kind::create) {
            std::vector<std::string> uids;
            for (const EdsStagedWrite* change : run.changes) uids.push_back(change->uid);
            // Must be read before the write, which would replace or remove the very text needed
            // for the undo. Creations have no earlier text.
            before = store_->storedTexts(run.calendarId, uids);
        }
        std::vector<GObjectPtr<ICalComponent>> sent;
        try {
            store_->writeAll(run.calendarId, run.kind, run.changes, sent);
        } catch (const CalendarStoreError& error) {
            // A store may have carried out part of the failed call: each of
            // its events is put back where it differs from before, then
            // what the earlier calls wrote.
            std::string left;
            // A step that fails does not stop the others. Its UID is collected so that the final
            // message can name what remains in the calendar.
            auto putBack = [&](const EdsStagedWrite& change) {
                try {
                    store_->write(change);
                } catch (const CalendarStoreError&) {
                    left += " " + change.uid;
                }
            };
            for (const EdsStagedWrite* change : run.changes) {
                // The failed call does not tell which of its events went through, so each is
                // looked up. If A was created and B was not, A is found and removed again, while B
                // is absent and left alone.
                const bool there =
                    static_cast<bool>(store_->stored(change->calendarId, change->uid));
                std::vector<EdsStagedWrite> back;
                undoOf(*change, before, back);
                for (const EdsStagedWrite& step : back) {
                    // A creation that never landed, a change of an event now
                    // gone, a removal that did not happen: nothing to undo.
                    if (step.kind == EdsStagedWrite::Kind::create ? !there : there) putBack(step);
                }
            }
            // Undone from the newest to the oldest, the reverse of the order in which they were
            // applied.
            for (auto it = undo.rbegin(); it != undo.rend(); ++it) putBack(*it);
            std::string message = error.what();
            message +=
                left.empty() ? "; nothing of this batch was written" : "; still written:" + left;
            throw CalendarStoreError(message);
        }
        // Added only once the run has succeeded; the events of a failed run are dealt with one by
        // one in the handler above.
        for (const EdsStagedWrite* change : run.changes) undoOf(*change, before, undo);
        for (const auto& component : sent)
            written.push_back(store_->raw(run.calendarId, component.get()));
    }
    // Reached only when every run went through, so resolveItem() never answers with an event that
    // was undone.
    for (RawEventRecord& record : written) {
        const std::string itemId = record.event.itemId;
        store_->written.insert_or_assign(itemId, std::move(record));
    }
}

std::string EdsCalendarAdapter::focus(const std::string& calendarId, const std::string& mark,
                                      const std::string& ownerDeviceId, const std::string& title,
                                      SystemTime start, SystemTime end) {
    store_->written.clear();
    if (!store_->writable(calendarId)) throw CalendarFailure(CalendarFailure::invalid);
    auto parsed = Mark::parse(mark);
    if (!parsed || parsed->kind != Mark::Kind::focus || parsed->deviceId != ownerDeviceId) {
        throw CalendarFailure(CalendarFailure::invalid);
    }
    // Makes repeated calls for one mark return the same event, provided it is still in this
    // calendar with this mark and not turned into a series. Its title and times are left as they
    // are. Otherwise a new event is written and takes its place in the map.
    auto known = store_->focusIdentifiers.find(mark);
    if (known != store_->focusIdentifiers.end()) {
        auto item = splitItem(known->second);
        if (item && item->calendarId == calendarId) {
            auto event = store_->stored(calendarId, item->uid);
            if (event && urlOf(event.get()) == mark && !isRecurring(event.get()))
                return known->second;
        }
    }
    GObjectPtr<ICalComponent> event(i_cal_component_new_vevent());
    const std::string uid = makeUuid();
    i_cal_component_set_uid(event.get(), uid.c_str());
    i_cal_component_set_summary(event.get(), text::prefixCharacters(title, kLongestTitle).c_str());
    setTimes(event.get(), start, end, store_->writeZone(calendarId));
    setUrl(event.get(), mark);
    setFree(event.get(), false);
    store_->writeNow({EdsStagedWrite::Kind::create, calendarId, uid, icalText(event.get())});
    const std::string itemId = itemIdOf(calendarId, uid);
    store_->focusIdentifiers[mark] = itemId;
    return itemId;
}

std::vector<std::string> EdsCalendarAdapter::ownMarkedIDs(
    const std::string& calendarId, const std::string& deviceId,
    const std::map<std::string, std::string>& identities) {
    store_->written.clear();
    // The set removes repeated ids and gives the result a fixed order.
    std::set<std::string> found;
    if (!store_->calendarSource(calendarId)) return {};
    for (const auto& event : store_->all(calendarId)) {
        if (isRecurring(event.get())) continue;
        auto mark = Mark::parse(urlOf(event.get()));
        if (!mark || mark->deviceId != deviceId) continue;
        auto key = markKey(*mark);
        if (!key) continue;
        auto identity = identities.find(*key);
        const std::string uid = str(i_cal_component_get_uid(event.get()));
        const std::string itemId = itemIdOf(calendarId, uid);
        // The mark alone does not prove that an event is ours: a copy made by the person has the
        // same URL but usually another UID. Only the event whose identity the caller recorded for
        // this task is listed.
        if (identity == identities.end() || !identityHolds(identity->second, itemId, uid)) continue;
        found.insert(itemId);
    }
    return {found.begin(), found.end()};
}

void EdsCalendarAdapter::deleteOwn(const std::string& itemId, const std::string& calendarId,
                                   const std::string& deviceId, const std::string& identity) {
    store_->written.clear();
    auto item = splitItem(itemId);
    // Every mismatch ends in a silent return, unlike in deleteEvent(): an event that is gone, or
    // is no longer this device's, simply needs no deletion. Only store errors reach the caller,
    // apart from an event that is removed.
    if (!item || item->calendarId != calendarId) return;
    auto event = store_->stored(calendarId, item->uid);
    if (!event || isRecurring(event.get())) return;
    auto mark = Mark::parse(urlOf(event.get()));
    if (!mark || mark->deviceId != deviceId || !identityHolds(identity, itemId, item->uid)) return;
    store_->writeNow({EdsStagedWrite::Kind::remove, calendarId, item->uid, {}});
}

void EdsCalendarAdapter::takeOver(const std::string& itemId, const std::string& calendarId,
                                  const std::string& identity, const Mark& from, const Mark& to) {
    store_->written.clear();
    auto item = splitItem(itemId);
    if (!item || item->calendarId != calendarId) throw CalendarFailure(CalendarFailure::stale);
    auto event = store_->stored(calendarId, item->uid);
    if (!event || isRecurring(event.get()) || !identityHolds(identity, itemId, item->uid)) {
        throw CalendarFailure(CalendarFailure::stale);
    }
    auto mark = Mark::parse(urlOf(event.get()));
    // Only the device may differ between the two marks. Task and session must be equal and
    // present, and the event must still have exactly the old mark, so an event another device has
    // taken over in the meantime is refused.
    if (!mark || !(*mark == from) || from.kind != Mark::Kind::timebox ||
        to.kind != Mark::Kind::timebox || from.taskId != to.taskId || !from.sessionUid ||
        !to.sessionUid || *from.sessionUid != *to.sessionUid) {
        throw CalendarFailure(CalendarFailure::stale);
    }
    // Just the URL changes. The event keeps its UID, and with it the item id and any identity
    // recorded for it.
    setUrl(event.get(), Mark::timebox(to.deviceId, to.taskId, *to.sessionUid));
    store_->writeNow({EdsStagedWrite::Kind::modify, calendarId, item->uid, icalText(event.get())});
}

}  // namespace tovren
