/*
 * Gives the calendar value records their JSON forms and their equality. Required fields are
 * written in one braced list and optional ones added through put; reading checks for an object and
 * then takes the keys in the order the struct declares its members. Equality sends texts through
 * calendartext::equal and compares numbers and flags directly, and MirrorChange relies on
 * MirrorTime for its nested part in all three operations. A new field therefore has to be added by
 * hand to toJson, fromJson and operator== of its record.
 */
#include "calendar/engine/CalendarValues.h"

#include <nlohmann/json.hpp>

#include "calendar/engine/CalendarJson.h"
#include "calendar/engine/CalendarText.h"

namespace tovren {

using namespace calendarjson;
using calendartext::equal;

// MacCalendar

Json MacCalendar::toJson() const {
    return Json{
        {"id", id},        {"title", title}, {"account", account},   {"accountId", accountId},
        {"kind", kind},    {"color", color}, {"writable", writable}, {"shown", shown},
        {"tovren", tovren}};
}

MacCalendar MacCalendar::fromJson(const Json& value) {
    const Json& o = object(value, "MacCalendar");
    // The values fill the struct by position and must follow the declaration order; with six
    // strings in a row, swapping two would compile unnoticed.
    return MacCalendar{
        requiredString(o, "id"),        requiredString(o, "title"),  requiredString(o, "account"),
        requiredString(o, "accountId"), requiredString(o, "kind"),   requiredString(o, "color"),
        requiredBoolean(o, "writable"), requiredBoolean(o, "shown"), requiredBoolean(o, "tovren")};
}

// Equal records may still serialise to different bytes, as when one title has a precomposed "é"
// and the other "e" plus a combining accent. Compare records, not their JSON texts.
bool operator==(const MacCalendar& a, const MacCalendar& b) {
    return equal(a.id, b.id) && equal(a.title, b.title) && equal(a.account, b.account) &&
           equal(a.accountId, b.accountId) && equal(a.kind, b.kind) && equal(a.color, b.color) &&
           a.writable == b.writable && a.shown == b.shown && a.tovren == b.tovren;
}

// MacEvent

Json MacEvent::toJson() const {
    Json o{{"id", id},
           {"calendarId", calendarId},
           {"accountId", accountId},
           {"occurrence", occurrence},
           {"title", title},
           {"start", start},
           {"end", end},
           {"allDay", allDay},
           {"busy", busy},
           {"recurring", recurring}};
    // Presence decides, not content: an absent uid leaves the key out, while a present one is
    // written even if it is empty.
    put(o, "uid", uid);
    return o;
}

MacEvent MacEvent::fromJson(const Json& value) {
    const Json& o = object(value, "MacEvent");
    // uid comes second here but fourth in SourceRef, so the two argument lists cannot be copied
    // from one another. The times stay texts and are not parsed at this point.
    return MacEvent{requiredString(o, "id"),         optionalString(o, "uid"),
                    requiredString(o, "calendarId"), requiredString(o, "accountId"),
                    requiredString(o, "occurrence"), requiredString(o, "title"),
                    requiredString(o, "start"),      requiredString(o, "end"),
                    requiredBoolean(o, "allDay"),    requiredBoolean(o, "busy"),
                    requiredBoolean(o, "recurring")};
}

// Times compare as texts, not as instants: "T10:00:00Z" and "T11:00:00+01:00" on the same day name
// one moment but make two events unequal.
bool operator==(const MacEvent& a, const MacEvent& b) {
    return equal(a.id, b.id) && equal(a.uid, b.uid) && equal(a.calendarId, b.calendarId) &&
           equal(a.accountId, b.accountId) && equal(a.occurrence, b.occurrence) &&
           equal(a.title, b.title) && equal(a.start, b.start) && equal(a.end, b.end) &&
           a.allDay == b.allDay && a.busy == b.busy && a.recurring == b.recurring;
}

// SourceRef

Json SourceRef::toJson() const {
    Json o{{"itemId", itemId},
           {"calendarId", calendarId},
           {"accountId", accountId},
           {"occurrence", occurrence},
           {"recurring", recurring}};
    put(o, "uid", uid);
    return o;
}

SourceRef SourceRef::fromJson(const Json& value) {
    const Json& o = object(value, "SourceRef");
    return SourceRef{requiredString(o, "itemId"),     requiredString(o, "calendarId"),
                     requiredString(o, "accountId"),  optionalString(o, "uid"),
                     requiredString(o, "occurrence"), requiredBoolean(o, "recurring")};
}

// occurrence takes part, so references to two repeats of one event differ even when their item ids
// are the same.
bool operator==(const SourceRef& a, const SourceRef& b) {
    return equal(a.itemId, b.itemId) && equal(a.calendarId, b.calendarId) &&
           equal(a.accountId, b.accountId) && equal(a.uid, b.uid) &&
           equal(a.occurrence, b.occurrence) && a.recurring == b.recurring;
}

// TimeboxItem

Json TimeboxItem::toJson() const {
    return Json{{"key", key},     {"taskId", taskId}, {"sessionUid", sessionUid},
                {"title", title}, {"start", start},   {"end", end}};
}

TimeboxItem TimeboxItem::fromJson(const Json& value) {
    const Json& o = object(value, "TimeboxItem");
    // key is taken as given and not rebuilt from the ids, so whoever makes an item keeps them in
    // step: task "a" and session "b" go with "a/b".
    return TimeboxItem{requiredString(o, "key"),        requiredString(o, "taskId"),
                       requiredString(o, "sessionUid"), requiredString(o, "title"),
                       requiredString(o, "start"),      requiredString(o, "end")};
}

bool operator==(const TimeboxItem& a, const TimeboxItem& b) {
    return equal(a.key, b.key) && equal(a.taskId, b.taskId) && equal(a.sessionUid, b.sessionUid) &&
           equal(a.title, b.title) && equal(a.start, b.start) && equal(a.end, b.end);
}

// MirrorValues

MirrorValues::MirrorValues(std::string start_, std::string end_, std::string title_,
                           std::string availability_, std::optional<std::int64_t> reminderMin_)
    : start(std::move(start_)),
      end(std::move(end_)),
      title(std::move(title_)),
      availability(std::move(availability_)),
      reminderMin(reminderMin_) {}

// The item's texts are copied and the item is left untouched, so the values do not depend on its
// lifetime.
MirrorValues::MirrorValues(const TimeboxItem& item, std::string availability_,
                           std::optional<std::int64_t> reminderMin_)
    : MirrorValues(item.start, item.end, item.title, std::move(availability_), reminderMin_) {}

Json MirrorValues::toJson() const {
    Json o{{"start", start}, {"end", end}, {"title", title}, {"availability", availability}};
    // A reminder of 0 is present and is written as 0; only an absent one leaves the key out.
    put(o, "reminderMin", reminderMin);
    return o;
}

MirrorValues MirrorValues::fromJson(const Json& value) {
    const Json& o = object(value, "MirrorValues");
    // This is a constructor call in parentheses, so the order in which the arguments are read is
    // unspecified, and with several bad keys any of them may be the one reported.
    return MirrorValues(requiredString(o, "start"), requiredString(o, "end"),
                        requiredString(o, "title"), requiredString(o, "availability"),
                        optionalInteger(o, "reminderMin"));
}

bool operator==(const MirrorValues& a, const MirrorValues& b) {
    // An absent reminder and one of 0 compare unequal, although both mean that no reminder is set.
    return equal(a.start, b.start) && equal(a.end, b.end) && equal(a.title, b.title) &&
           equal(a.availability, b.availability) && a.reminderMin == b.reminderMin;
}

// MirrorTime

Json MirrorTime::toJson() const { return Json{{"start", start}, {"end", end}}; }

MirrorTime MirrorTime::fromJson(const Json& value) {
    const Json& o = object(value, "MirrorTime");
    return MirrorTime{requiredString(o, "start"), requiredString(o, "end")};
}

bool operator==(const MirrorTime& a, const MirrorTime& b) {
    return equal(a.start, b.start) && equal(a.end, b.end);
}

// MirrorChange

Json MirrorChange::toJson() const {
    Json o{{"stateId", stateId},       {"seq", seq},   {"key", key},           {"taskId", taskId},
           {"sessionUid", sessionUid}, {"kind", kind}, {"from", from.toJson()}};
    // Each of these four is written on its own presence; kind has no say in which keys appear.
    put(o, "start", start);
    put(o, "end", end);
    put(o, "fromTitle", fromTitle);
    put(o, "title", title);
    return o;
}

MirrorChange MirrorChange::fromJson(const Json& value) {
    const Json& o = object(value, "MirrorChange");
    // start and end occur at two levels: inside "from" they are required and give the times as
    // written, while at the top level they are optional.
    return MirrorChange{requiredString(o, "stateId"),
                        requiredInteger(o, "seq"),
                        requiredString(o, "key"),
                        requiredString(o, "taskId"),
                        requiredString(o, "sessionUid"),
                        requiredString(o, "kind"),
                        MirrorTime::fromJson(required(o, "from")),
                        optionalString(o, "start"),
                        optionalString(o, "end"),
                        optionalString(o, "fromTitle"),
                        optionalString(o, "title")};
}

// stateId and seq count too, so the same edit recorded under two sequence numbers gives two
// different changes.
bool operator==(const MirrorChange& a, const MirrorChange& b) {
    return equal(a.stateId, b.stateId) && a.seq == b.seq && equal(a.key, b.key) &&
           equal(a.taskId, b.taskId) && equal(a.sessionUid, b.sessionUid) &&
           equal(a.kind, b.kind) && a.from == b.from && equal(a.start, b.start) &&
           equal(a.end, b.end) && equal(a.fromTitle, b.fromTitle) && equal(a.title, b.title);
}

std::string eventIdentity(const RawCalendarEvent& event) {
    // The "item:" prefix marks an identity that came from the item id: without a uid, item "7"
    // gives "item:7", while uid "abc" is returned unchanged.
    return event.uid ? *event.uid : "item:" + event.itemId;
}

}  // namespace tovren
