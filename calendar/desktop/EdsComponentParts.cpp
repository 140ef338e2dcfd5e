/*
 * Converts between instants in whole seconds and the start, end, length and recurrence id of an
 * iCalendar component. Writing goes through setTimes, which builds local times and then reads them
 * back through asWritten before it trusts them to the component. Reading goes through instantOf:
 * timesOf and replacedOccurrence fetch a property with its TZID and leave the choice of zone to
 * it. No state is kept between calls; zones are borrowed pointers that nothing here frees, while
 * properties, times and components fetched from the library are references held in GObjectPtr.
 */
#include "calendar/desktop/EdsComponentParts.h"

#include <libecal/libecal.h>

#include <chrono>

#include "platform/GObjectPtr.h"

namespace tovren::eds {

// The text is copied before the error is freed. The pointer comes by value, so the caller's own
// variable still holds the old address afterwards and must not be used or freed again.
std::string takeErrorText(GError* error, const std::string& what) {
    std::string message = what;
    if (error) {
        message += ": ";
        message += error->message;
        g_error_free(error);
    }
    return message;
}

std::time_t toTimeT(SystemTime t) {
    // A fraction of a second is cut off toward zero: 10.9 s becomes 10.
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

SystemTime fromTimeT(std::time_t t) { return SystemTime(std::chrono::seconds(t)); }

std::string str(const char* value) { return value ? value : ""; }

std::optional<Item> splitItem(const std::string& itemId) {
    const auto slash = itemId.find('/');
    // The first slash divides the id, so a uid may contain more of them: "a/b/c" gives "a" and
    // "b/c", while "ab", "/b" and "a/" give none.
    if (slash == std::string::npos || slash == 0 || slash + 1 == itemId.size()) return {};
    return Item{itemId.substr(0, slash), itemId.substr(slash + 1)};
}

namespace {

// The local time of an instant in a zone, marked as being in that zone.
GObjectPtr<ICalTime> localTime(std::time_t instant, ICalTimezone* zone) {
    GObjectPtr<ICalTime> local(i_cal_time_new_from_timet_with_zone(instant, 0, zone));
    // The conversion gives local times but leaves them marked as UTC.
    i_cal_time_set_timezone(local.get(), zone);
    return local;
}

// The local time as a calendar reads it from the text: the conversion
// above also remembers which side of a change of the clocks it came from,
// which the text cannot carry.
GObjectPtr<ICalTime> asWritten(ICalTime* local, ICalTimezone* zone) {
    // Only the six date and time fields and the zone are carried over, so anything else the
    // converted time remembers is left behind.
    GObjectPtr<ICalTime> read(i_cal_time_new_null_time());
    i_cal_time_set_date(read.get(), i_cal_time_get_year(local), i_cal_time_get_month(local),
                        i_cal_time_get_day(local));
    i_cal_time_set_time(read.get(), i_cal_time_get_hour(local), i_cal_time_get_minute(local),
                        i_cal_time_get_second(local));
    i_cal_time_set_timezone(read.get(), zone);
    return read;
}

// Whether a local time written in a zone is read back as the instant.
bool readsAs(ICalTime* local, ICalTimezone* zone, std::time_t instant) {
    // When the clocks go back, 01:30 can occur twice, an hour apart. The text reads back as just
    // one of the two instants; for the other the comparison is off by 3,600 and fails.
    return i_cal_time_as_timet_with_zone(asWritten(local, zone).get(), zone) == instant;
}

// Seconds east of UTC that a zone's local time is at.
int offsetAt(ICalTime* local, ICalTimezone* zone) {
    gint daylight = 0;
    return i_cal_timezone_get_utc_offset(zone, asWritten(local, zone).get(), &daylight);
}

// The TZID parameter of an event's first property of a kind, or null.
GCharPtr tzidOf(ICalComponent* component, ICalPropertyKind kind) {
    // An empty result covers both a missing property and one without a TZID. The name is
    // duplicated because the original belongs to the parameter, which is released on return.
    GObjectPtr<ICalProperty> property(i_cal_component_get_first_property(component, kind));
    if (!property) return {};
    GObjectPtr<ICalParameter> tzid(
        i_cal_property_get_first_parameter(property.get(), I_CAL_TZID_PARAMETER));
    if (!tzid) return {};
    const char* name = i_cal_parameter_get_tzid(tzid.get());
    return GCharPtr(name ? g_strdup(name) : nullptr);
}

}  // namespace

void setTimes(ICalComponent* component, SystemTime start, SystemTime end, ICalTimezone* zone) {
    ICalTimezone* utc = i_cal_timezone_get_utc_timezone();
    const std::time_t from = toTimeT(start);
    const std::time_t to = toTimeT(end);
    GObjectPtr<ICalTime> s;
    GObjectPtr<ICalTime> e;
    if (zone && zone != utc) {
        s = localTime(from, zone);
        e = localTime(to, zone);
        // The offsets are compared even when both ends read back correctly: 01:30 at +1 to 03:30
        // at +2 lasts one hour, but its local times are two hours apart.
        const bool kept = readsAs(s.get(), zone, from) && readsAs(e.get(), zone, to) &&
                          offsetAt(s.get(), zone) == offsetAt(e.get(), zone);
        // An empty start is the sign for the UTC branch below, which overwrites the end as well,
        // so the two are never written in different zones.
        if (!kept) s.reset();
    }
    if (!s) {
        s = localTime(from, utc);
        e = localTime(to, utc);
    }
    i_cal_component_set_dtstart(component, s.get());
    i_cal_component_set_dtend(component, e.get());
}

std::time_t instantOf(ICalTime* time, const char* tzid, const ZoneLookup& lookup,
                      ICalTimezone* fallback) {
    // The fallback holds until something stronger replaces it: first the UTC mark, then the zone
    // the time carries, then the one its TZID names. A date skips the last two, even when it has a
    // TZID.
    ICalTimezone* zone = fallback ? fallback : i_cal_timezone_get_utc_timezone();
    if (i_cal_time_is_utc(time)) {
        zone = i_cal_timezone_get_utc_timezone();
    } else if (!i_cal_time_is_date(time)) {
        if (ICalTimezone* own = i_cal_time_get_timezone(time)) {
            zone = own;
        } else if (tzid && lookup) {
            // A name the lookup does not know leaves the fallback in place rather than failing.
            if (ICalTimezone* named = lookup(tzid)) zone = named;
        }
    }
    return i_cal_time_as_timet_with_zone(time, zone);
}

std::pair<std::time_t, std::time_t> timesOf(ICalComponent* component, const ZoneLookup& lookup,
                                            ICalTimezone* fallback) {
    // The values as written, each with its TZID: the library's own accessors
    // would look every TZID up again, one zone after the other.
    GObjectPtr<ICalProperty> dtstart(
        i_cal_component_get_first_property(component, I_CAL_DTSTART_PROPERTY));
    GObjectPtr<ICalTime> start(dtstart ? i_cal_property_get_dtstart(dtstart.get()) : nullptr);
    // Without a usable start the answer is {0, 0}, whatever end or length the component has.
    if (!start || i_cal_time_is_null_time(start.get())) return {0, 0};
    const GCharPtr startZone = tzidOf(component, I_CAL_DTSTART_PROPERTY);
    const std::time_t from = instantOf(start.get(), startZone.get(), lookup, fallback);
    if (GObjectPtr<ICalProperty> dtend(
            i_cal_component_get_first_property(component, I_CAL_DTEND_PROPERTY));
        dtend) {
        GObjectPtr<ICalTime> end(i_cal_property_get_dtend(dtend.get()));
        const GCharPtr endZone = tzidOf(component, I_CAL_DTEND_PROPERTY);
        // The end is resolved with its own TZID, as it may be in another zone than the start. A
        // null end falls through to the length below.
        if (end && !i_cal_time_is_null_time(end.get()))
            return {from, instantOf(end.get(), endZone.get(), lookup, fallback)};
    }
    if (GObjectPtr<ICalProperty> length(
            i_cal_component_get_first_property(component, I_CAL_DURATION_PROPERTY));
        length) {
        GObjectPtr<ICalDuration> duration(i_cal_property_get_duration(length.get()));
        // The length counts in seconds from the start's instant: PT1H30M adds 5,400.
        if (duration) return {from, from + i_cal_duration_as_int(duration.get())};
    }
    return {from, i_cal_time_is_date(start.get()) ? from + 86'400 : from};
}

std::optional<std::time_t> replacedOccurrence(ICalComponent* component, const ZoneLookup& lookup,
                                              ICalTimezone* fallback) {
    GObjectPtr<ICalProperty> property(
        i_cal_component_get_first_property(component, I_CAL_RECURRENCEID_PROPERTY));
    GObjectPtr<ICalTime> time(property ? i_cal_property_get_recurrenceid(property.get()) : nullptr);
    // Absence is an empty optional rather than 0, since 0 is itself a valid instant.
    if (!time || i_cal_time_is_null_time(time.get())) return {};
    const GCharPtr tzid = tzidOf(component, I_CAL_RECURRENCEID_PROPERTY);
    return instantOf(time.get(), tzid.get(), lookup, fallback);
}

// Walks every offset in the zone's definition, standard and daylight, before and after each
// change, and stops at the first that is not zero. A zone now at 0 that changes from 3,600 is
// therefore refused.
bool alwaysUtc(ICalTimezone* zone) {
    GObjectPtr<ICalComponent> definition(i_cal_timezone_get_component(zone));
    if (!definition) return false;
    bool any = false;
    for (ICalPropertyKind kind : {I_CAL_TZOFFSETFROM_PROPERTY, I_CAL_TZOFFSETTO_PROPERTY}) {
        for (ICalComponentKind part : {I_CAL_XSTANDARD_COMPONENT, I_CAL_XDAYLIGHT_COMPONENT}) {
            for (ICalComponent* sub = i_cal_component_get_first_component(definition.get(), part);
                 sub; sub = i_cal_component_get_next_component(definition.get(), part)) {
                // Each step of the walk hands over a reference, dropped at the end of the round.
                // The position is kept in the parent component, so the next step does not need
                // this one.
                GObjectPtr<ICalComponent> held(sub);
                for (ICalProperty* p = i_cal_component_get_first_property(sub, kind); p;
                     p = i_cal_component_get_next_property(sub, kind)) {
                    GObjectPtr<ICalProperty> offset(p);
                    const int seconds = kind == I_CAL_TZOFFSETTO_PROPERTY
                                            ? i_cal_property_get_tzoffsetto(p)
                                            : i_cal_property_get_tzoffsetfrom(p);
                    if (seconds != 0) return false;
                    any = true;
                }
            }
        }
    }
    // A definition that lists no offsets proves nothing and counts as not UTC.
    return any;
}

}  // namespace tovren::eds
