/*
 * Converts the engine's state document to JSON text and back. Writing starts at encode, which has
 * toJson build a tree from the document down through its nested records and then prints it
 * compactly. Reading starts at decode, which parses the text and passes the tree to the matching
 * fromJson functions. Each pair has to agree on key names and on which keys may be absent, because
 * a reader rejects the whole document when a required key is missing. Errors leave as exceptions,
 * so a caller receives a complete document or none.
 */
#include "calendar/engine/CalendarFile.h"

#include <nlohmann/json.hpp>

#include "calendar/engine/CalendarJson.h"
#include "calendar/engine/CalendarText.h"
#include "support/Crypto.h"
#include "support/Encoding.h"

namespace tovren {

using namespace calendarjson;

namespace {

// Both directions of the conversion search this one table, so a name cannot differ between writing
// and reading. The strings are part of the stored format: renaming one makes documents saved with
// the old name fail at lastAccess.
constexpr std::pair<CalendarAccess, std::string_view> accessNames[] = {
    {CalendarAccess::notAsked, "not-asked"}, {CalendarAccess::asking, "asking"},
    {CalendarAccess::full, "full"},          {CalendarAccess::writeOnly, "write-only"},
    {CalendarAccess::denied, "denied"},      {CalendarAccess::restricted, "restricted"},
};

// Starting from Json::object() makes an empty map come out as {}. A default-constructed Json is
// null, which would read back as an absent optional instead of a present, empty map.
Json stringMap(const std::map<std::string, std::string>& values) {
    Json out = Json::object();
    for (const auto& [key, value] : values) out[key] = value;
    return out;
}

// JSON strings must be valid UTF-8, while these values may be arbitrary bytes, so each value is
// stored as base64: "ok" becomes "b2s=". The map's keys are written as they are and must be valid
// text themselves.
Json bytesMap(const std::map<std::string, std::string>& values) {
    Json out = Json::object();
    for (const auto& [key, value] : values) out[key] = base64Encode(value);
    return out;
}

// Inverse of bytesMap. The lambda passes on the outer key, so an error in one entry is reported
// under the name of the whole map, and a single bad entry fails the read.
std::optional<std::map<std::string, std::string>> optionalBytesMap(const Json& o,
                                                                   std::string_view key) {
    const Json* v = calendarjson::optional(o, key);
    if (!v) return std::nullopt;
    return dictionary(*v, key, [key](const Json& e) { return bytes(e, key); });
}

}  // namespace

// The returned view points at a string literal in the table, so it stays valid for the life of the
// program.
std::string_view rawValue(CalendarAccess access) {
    for (const auto& [value, name] : accessNames) {
        if (value == access) return name;
    }
    // The table covers all six enumerators, so this is reached only by a value outside them, such
    // as one cast from an integer.
    return "not-asked";
}

// The comparison is case-sensitive: "full" is found, "Full" gives nullopt, which
// CalendarFile::fromJson turns into a field error.
std::optional<CalendarAccess> calendarAccessFromRaw(std::string_view raw) {
    for (const auto& [value, name] : accessNames) {
        if (name == raw) return value;
    }
    return std::nullopt;
}

// JournalOp

Json JournalOp::toJson() const {
    // nlohmann/json treats a brace list of pairs that each begin with a string as an object, so
    // even this single pair gives {"kind": ...} and further keys can be added to it.
    Json o{{"kind", kind}};
    if (target) o["target"] = target->toJson();
    return o;
}

// Braced initialisation evaluates from left to right, so a bad kind is reported before a bad
// target. The kind is not compared with the known operation names here.
JournalOp JournalOp::fromJson(const Json& value) {
    const Json& o = object(value, "op");
    return JournalOp{requiredString(o, "kind"), optionalRecord<MirrorValues>(o, "target")};
}

// MapEntry

Json MapEntry::toJson() const {
    // An empty itemId and a zero failures count are written too, because fromJson requires both
    // keys. The key the entry is filed under is not repeated inside it.
    Json o{
        {"itemId", itemId}, {"failures", failures}, {"taskId", taskId}, {"sessionUid", sessionUid}};
    if (confirmed) o["confirmed"] = confirmed->toJson();
    if (op) o["op"] = op->toJson();
    return o;
}

// The values are matched to the fields by position, so their order must follow the declaration in
// the header. Three of them are plain strings, and swapping two would still compile.
MapEntry MapEntry::fromJson(const Json& value) {
    const Json& o = object(value, "map");
    return MapEntry{
        requiredString(o, "itemId"),        optionalRecord<MirrorValues>(o, "confirmed"),
        optionalRecord<JournalOp>(o, "op"), requiredInteger(o, "failures"),
        requiredString(o, "taskId"),        requiredString(o, "sessionUid")};
}

// PreviousCalendar

Json PreviousCalendar::toJson() const {
    Json o{{"calendarId", calendarId},
           {"account", account},
           {"sourceId", sourceId},
           {"map", recordMap(map)}};
    // An absent map leaves the key out while an empty one writes {}, so the two states stay
    // distinct after a round trip.
    if (ownedEventUIDs) o["ownedEventUIDs"] = stringMap(*ownedEventUIDs);
    if (focusEventUIDs) o["focusEventUIDs"] = stringMap(*focusEventUIDs);
    return o;
}

// The nested map goes through MapEntry::fromJson for each entry, so one malformed entry makes the
// whole previous calendar, and with it the document, unreadable.
PreviousCalendar PreviousCalendar::fromJson(const Json& value) {
    const Json& o = object(value, "previous");
    return PreviousCalendar{
        requiredString(o, "calendarId"),        requiredString(o, "account"),
        requiredString(o, "sourceId"),          recordMapFrom<MapEntry>(required(o, "map"), "map"),
        optionalStringMap(o, "ownedEventUIDs"), optionalStringMap(o, "focusEventUIDs")};
}

// DeleteGuard

Json DeleteGuard::toJson() const {
    // An empty keys list is still written, as [], because stringList starts from an array and the
    // reader requires the key.
    Json o{{"guardId", guardId},
           {"count", count},
           {"keys", stringList(keys)},
           {"epoch", epoch},
           {"rev", rev}};
    put(o, "changeSeq", changeSeq);
    return o;
}

DeleteGuard DeleteGuard::fromJson(const Json& value) {
    const Json& o = object(value, "guard");
    return DeleteGuard{requiredString(o, "guardId"), requiredInteger(o, "count"),
                       requiredStrings(o, "keys"),   requiredString(o, "epoch"),
                       requiredInteger(o, "rev"),    optionalInteger(o, "changeSeq")};
}

// ForeignMark and ForeignSelection

Json ForeignMark::toJson() const {
    return Json{{"deviceId", deviceId},
                {"taskId", taskId},
                {"sessionUid", sessionUid},
                {"start", start},
                {"end", end}};
}

// The start and end are kept as text and not parsed, so a string that is no date passes here.
// FocusWriteAttempt differs: its times are stored as numbers and checked on reading.
ForeignMark ForeignMark::fromJson(const Json& value) {
    const Json& o = object(value, "foreign");
    return ForeignMark{requiredString(o, "deviceId"), requiredString(o, "taskId"),
                       requiredString(o, "sessionUid"), requiredString(o, "start"),
                       requiredString(o, "end")};
}

Json ForeignSelection::toJson() const {
    return Json{{"deviceId", deviceId}, {"taskId", taskId}, {"sessionUid", sessionUid}};
}

// The name "takeOver" only labels errors with the list the record came from; it is not a key
// looked up inside the record.
ForeignSelection ForeignSelection::fromJson(const Json& value) {
    const Json& o = object(value, "takeOver");
    return ForeignSelection{requiredString(o, "deviceId"), requiredString(o, "taskId"),
                            requiredString(o, "sessionUid")};
}

// CalendarWrite

Json CalendarWrite::toJson() const {
    Json o{{"on", on}};
    put(o, "account", account);
    put(o, "calendarId", calendarId);
    put(o, "sourceId", sourceId);
    put(o, "problem", problem);
    put(o, "problemCount", problemCount);
    if (previous) o["previous"] = previous->toJson();
    if (foreign) o["foreign"] = recordList(*foreign);
    // The key differs from the field name, so this line and the matching read in fromJson have to
    // change together.
    if (guardQuestion) o["guard"] = guardQuestion->toJson();
    return o;
}

// The fields are assigned by name because the reading order is not the declaration order: foreign
// is read before guardQuestion but declared after it. Positional initialisation would not fit this
// sequence.
CalendarWrite CalendarWrite::fromJson(const Json& value) {
    const Json& o = object(value, "write");
    CalendarWrite w;
    w.on = requiredBoolean(o, "on");
    w.account = optionalString(o, "account");
    w.calendarId = optionalString(o, "calendarId");
    w.sourceId = optionalString(o, "sourceId");
    w.problem = optionalString(o, "problem");
    w.problemCount = optionalInteger(o, "problemCount");
    w.previous = optionalRecord<PreviousCalendar>(o, "previous");
    // The test keeps a missing list apart from an empty one: without the key foreign stays
    // nullopt, while [] gives a present list with no marks.
    if (const Json* foreign = calendarjson::optional(o, "foreign")) {
        w.foreign = recordListFrom<ForeignMark>(*foreign, "foreign");
    }
    w.guardQuestion = optionalRecord<DeleteGuard>(o, "guard");
    return w;
}

// RegisteredCalendar

Json RegisteredCalendar::toJson() const {
    Json o{{"calendarId", calendarId}, {"sourceId", sourceId}};
    put(o, "created", created);
    return o;
}

// A missing created flag stays nullopt and is not turned into false, so writing the record again
// does not add a key that was not there.
RegisteredCalendar RegisteredCalendar::fromJson(const Json& value) {
    const Json& o = object(value, "registered");
    return RegisteredCalendar{requiredString(o, "calendarId"), requiredString(o, "sourceId"),
                              optionalBoolean(o, "created")};
}

// RemoveQueue

Json RemoveQueue::toJson() const {
    Json o{{"calendarId", calendarId}, {"itemIds", stringList(itemIds)}};
    if (identities) o["identities"] = stringMap(*identities);
    return o;
}

RemoveQueue RemoveQueue::fromJson(const Json& value) {
    const Json& o = object(value, "removeQueue");
    return RemoveQueue{requiredString(o, "calendarId"), requiredStrings(o, "itemIds"),
                       optionalStringMap(o, "identities")};
}

// SavedOperation

Json SavedOperation::toJson() const {
    // The result is itself JSON text, but base64 keeps it byte for byte. Embedding it as a JSON
    // value would let parsing and printing change its spacing, and a replayed reply could then
    // differ from the first one.
    return Json{{"opId", opId}, {"result", base64Encode(result)}};
}

SavedOperation SavedOperation::fromJson(const Json& value) {
    const Json& o = object(value, "ops");
    return SavedOperation{requiredString(o, "opId"), bytes(required(o, "result"), "result")};
}

// MeetingMutation

Json MeetingMutation::toJson() const {
    Json o{{"kind", kind}, {"opId", opId}};
    put(o, "title", title);
    put(o, "start", start);
    put(o, "end", end);
    return o;
}

// The opId comes last here because the struct declares it last, although toJson writes it second.
// Position matters only for the struct; the keys are found by name.
MeetingMutation MeetingMutation::fromJson(const Json& value) {
    const Json& o = object(value, "pending");
    return MeetingMutation{requiredString(o, "kind"), optionalString(o, "title"),
                           optionalString(o, "start"), optionalString(o, "end"),
                           requiredString(o, "opId")};
}

// The opId takes part in the comparison, so the same edit requested under two operation ids counts
// as two different mutations.
bool operator==(const MeetingMutation& a, const MeetingMutation& b) {
    using calendartext::equal;
    return equal(a.kind, b.kind) && equal(a.title, b.title) && equal(a.start, b.start) &&
           equal(a.end, b.end) && equal(a.opId, b.opId);
}

// ManagedMeeting

Json ManagedMeeting::toJson() const {
    Json o{{"id", id},       {"itemId", itemId}, {"uid", uid}, {"calendarId", calendarId},
           {"title", title}, {"start", start},   {"end", end}, {"revision", revision}};
    if (pending) o["pending"] = pending->toJson();
    return o;
}

ManagedMeeting ManagedMeeting::fromJson(const Json& value) {
    const Json& o = object(value, "meetings");
    return ManagedMeeting{requiredString(o, "id"),
                          requiredString(o, "itemId"),
                          requiredString(o, "uid"),
                          requiredString(o, "calendarId"),
                          requiredString(o, "title"),
                          requiredString(o, "start"),
                          requiredString(o, "end"),
                          requiredInteger(o, "revision"),
                          optionalRecord<MeetingMutation>(o, "pending")};
}

// Two meetings without a pending mutation match on that field, one with and one without do not,
// and two present ones are compared by the operator above. A field added to the struct must be
// added here too, or changes to it go unnoticed.
bool operator==(const ManagedMeeting& a, const ManagedMeeting& b) {
    using calendartext::equal;
    return equal(a.id, b.id) && equal(a.itemId, b.itemId) && equal(a.uid, b.uid) &&
           equal(a.calendarId, b.calendarId) && equal(a.title, b.title) &&
           equal(a.start, b.start) && equal(a.end, b.end) && a.revision == b.revision &&
           a.pending == b.pending;
}

// FocusWriteAttempt

Json FocusWriteAttempt::toJson() const {
    // Each instant becomes a number of seconds since the start of 2001. A time 90 seconds after
    // that is written as the integer 90, and one half a second later as 90.5.
    return Json{{"calendarId", calendarId},
                {"start", instantValue(start)},
                {"end", instantValue(end)},
                {"previousItemIds", stringList(previousItemIds)}};
}

FocusWriteAttempt FocusWriteAttempt::fromJson(const Json& value) {
    const Json& o = object(value, "focusWriteAttempts");
    return FocusWriteAttempt{
        requiredString(o, "calendarId"), instant(required(o, "start"), "start"),
        instant(required(o, "end"), "end"), requiredStrings(o, "previousItemIds")};
}

// CalendarFile

CalendarFile::CalendarFile(std::string hardwareUuid_)
    : stateId(makeUuid()), deviceId(makeUuid()), hardwareUuid(std::move(hardwareUuid_)) {}

// Required fields are written even at their initial values, since fromJson rejects a document
// without them. Optional ones are added only when set. A new required field would therefore make
// older documents unreadable, while a new optional one would not.
Json CalendarFile::toJson() const {
    Json o{{"schema", schema},
           {"stateId", stateId},
           {"deviceId", deviceId},
           {"hardwareUuid", hardwareUuid},
           {"accessGen", accessGen},
           {"lastAccess", rawValue(lastAccess)},
           {"rev", rev}};
    put(o, "shown", shown);
    o["known"] = stringList(known);
    o["write"] = write.toJson();
    o["registered"] = recordList(registered);
    if (removeQueue) o["removeQueue"] = removeQueue->toJson();
    o["focusEvents"] = focusEvents;
    if (focusEnabledAt) o["focusEnabledAt"] = instantValue(*focusEnabledAt);
    put(o, "defaultWrite", defaultWrite);
    put(o, "leftForeignKeys", leftForeignKeys);
    o["map"] = recordMap(map);
    o["changes"] = recordList(changes);
    o["changeSeq"] = changeSeq;
    o["ackedSeq"] = ackedSeq;
    o["focusWritten"] = stringList(focusWritten);
    if (focusWriteAttempts) o["focusWriteAttempts"] = recordMap(*focusWriteAttempts);
    put(o, "personOwnedKeys", personOwnedKeys);
    if (ownedEventUIDs) o["ownedEventUIDs"] = stringMap(*ownedEventUIDs);
    if (focusEventUIDs) o["focusEventUIDs"] = stringMap(*focusEventUIDs);
    o["ops"] = recordList(ops);
    if (eventCreationReceipts) o["eventCreationReceipts"] = bytesMap(*eventCreationReceipts);
    if (meetings) o["meetings"] = recordMap(*meetings);
    if (meetingMutationReceipts) o["meetingMutationReceipts"] = bytesMap(*meetingMutationReceipts);
    return o;
}

// Starts from the private default constructor, which makes no UUIDs, so stateId and deviceId can
// come only from the document and keep their identity across restarts.
CalendarFile CalendarFile::fromJson(const Json& value) {
    const Json& o = object(value, "calendar.json");
    // Field by field in document order, so the first violation is the one
    // reported.
    CalendarFile f;
    f.schema = requiredInteger(o, "schema");
    f.stateId = requiredString(o, "stateId");
    f.deviceId = requiredString(o, "deviceId");
    f.hardwareUuid = requiredString(o, "hardwareUuid");
    f.accessGen = requiredInteger(o, "accessGen");
    auto access = calendarAccessFromRaw(requiredString(o, "lastAccess"));
    // fieldError has to throw, because the next line dereferences access without another check.
    if (!access) fieldError("lastAccess", "is not an access status");
    f.lastAccess = *access;
    f.rev = requiredInteger(o, "rev");
    f.shown = optionalStrings(o, "shown");
    f.known = requiredStrings(o, "known");
    f.write = CalendarWrite::fromJson(required(o, "write"));
    f.registered = recordListFrom<RegisteredCalendar>(required(o, "registered"), "registered");
    f.removeQueue = optionalRecord<RemoveQueue>(o, "removeQueue");
    f.focusEvents = requiredBoolean(o, "focusEvents");
    if (const Json* at = calendarjson::optional(o, "focusEnabledAt"))
        f.focusEnabledAt = instant(*at, "focusEnabledAt");
    f.defaultWrite = optionalString(o, "defaultWrite");
    f.leftForeignKeys = optionalStrings(o, "leftForeignKeys");
    f.map = recordMapFrom<MapEntry>(required(o, "map"), "map");
    f.changes = recordListFrom<MirrorChange>(required(o, "changes"), "changes");
    f.changeSeq = requiredInteger(o, "changeSeq");
    f.ackedSeq = requiredInteger(o, "ackedSeq");
    f.focusWritten = requiredStrings(o, "focusWritten");
    // Without the key the field stays nullopt; an empty object gives a present, empty map, which
    // toJson writes back as {}.
    if (const Json* v = calendarjson::optional(o, "focusWriteAttempts")) {
        f.focusWriteAttempts = recordMapFrom<FocusWriteAttempt>(*v, "focusWriteAttempts");
    }
    f.personOwnedKeys = optionalStrings(o, "personOwnedKeys");
    f.ownedEventUIDs = optionalStringMap(o, "ownedEventUIDs");
    f.focusEventUIDs = optionalStringMap(o, "focusEventUIDs");
    f.ops = recordListFrom<SavedOperation>(required(o, "ops"), "ops");
    f.eventCreationReceipts = optionalBytesMap(o, "eventCreationReceipts");
    if (const Json* v = calendarjson::optional(o, "meetings"))
        f.meetings = recordMapFrom<ManagedMeeting>(*v, "meetings");
    f.meetingMutationReceipts = optionalBytesMap(o, "meetingMutationReceipts");
    return f;
}

// Invalid text anywhere in the tree, such as a title cut in the middle of a multi-byte character,
// makes compact return nothing. The exception then stops the save before any bytes exist.
std::string CalendarFile::encode() const {
    auto text = json::compact(toJson());
    if (!text) throw CalendarJsonError("calendar JSON: a text is not valid UTF-8");
    return std::move(*text);
}

// Malformed JSON and a well-formed document with a bad field both end in CalendarJsonError, so
// callers can handle them in one place; the message tells them apart.
CalendarFile CalendarFile::decode(std::string_view bytes) {
    auto value = json::parse(bytes);
    if (!value) throw CalendarJsonError("calendar JSON: not a JSON text");
    return fromJson(*value);
}

}  // namespace tovren
