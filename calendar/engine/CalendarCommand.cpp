/*
 * Turns an untyped page message into a CalendarCommand, or refuses it with one exception before
 * the engine sees any of it. CalendarCommand::parse narrows step by step: version, operation name,
 * key set, the limits shared by several operations, then the operation's own value rules. The
 * order matters, because later steps rely on what earlier ones proved, such as a key being present
 * or a value being text. The static readers at the end do the type and range tests for the helpers
 * above them. Only the command table is shared between calls, so parsing changes no state.
 */
#include "calendar/engine/CalendarCommand.h"

#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "calendar/engine/CalendarFailure.h"
#include "calendar/engine/CalendarISO.h"
#include "support/Ascii.h"
#include "support/Text.h"

namespace tovren {
namespace {

using KeySet = std::set<std::string, std::less<>>;

// The two sets together are closed: a key found in neither makes validKeys refuse the message.
struct KeySets {
    KeySet required;
    KeySet optional;
};

// Built once, on first use (a function-local static is initialised exactly
// once even under concurrent first calls), and only read afterwards.
const std::map<std::string, KeySets, std::less<>>& commandTable() {
    static const std::map<std::string, KeySets, std::less<>> table = [] {
        auto entry = [](std::initializer_list<const char*> required,
                        std::initializer_list<const char*> optional = {}) {
            KeySets sets;
            // Added here so that the rows below list only an operation's own keys. The row of
            // "getState" is empty, yet its message must still carry "v" and "op", and with one
            // more key it is refused.
            sets.required = {"v", "op"};
            for (const char* key : required) sets.required.insert(key);
            for (const char* key : optional) sets.optional.insert(key);
            return sets;
        };
        return std::map<std::string, KeySets, std::less<>>{
            {"getState", entry({})},
            {"requestAccess", entry({"opId"})},
            {"events", entry({"from", "to", "generation"})},
            {"resolve", entry({"ref"})},
            {"setShown", entry({"calendarIds", "expectRev", "opId"})},
            {"setWrite",
             entry({"on", "expectRev", "opId"}, {"account", "calendarId", "takeOver", "keep"})},
            {"cleanupPrevious", entry({"keep", "expectRev", "opId"})},
            {"setOptions", entry({"expectRev", "opId"}, {"focusEvents"})},
            {"answerProblem", entry({"problem", "choice", "expectRev", "opId"}, {"guardId"})},
            {"syncTimeboxes",
             entry({"epoch", "rev", "stateId", "basedOnChangeSeq", "window", "items", "props"})},
            {"changes", entry({"after"})},
            {"ackChanges", entry({"stateId", "upTo", "opId"})},
            {"writeFocus", entry({"session", "opId"})},
            {"createEvent", entry({"event", "expectRev", "opId"})},
            {"updateMeeting",
             entry({"meetingId", "event", "expectedRevision", "expectRev", "opId"})},
            {"deleteMeeting", entry({"meetingId", "expectedRevision", "expectRev", "opId"})},
            {"wipe", entry({"opId"})},
        };
    }();
    return table;
}

// Counted in characters, not bytes, and applied to the strings directly under the message. Nested
// texts get their limits from the operation's own check.
constexpr std::size_t maxTopLevelText = 200;
constexpr std::size_t maxListLength = 2000;
// 62 * 86,400 = 5,356,800. The limit is inclusive: a span of exactly this length passes checkSpan.
constexpr auto maxWindow = std::chrono::seconds(5'356'800);  // 62 days
constexpr auto maxMeeting = std::chrono::seconds(86'400);    // one day

[[noreturn]] void invalid() { throw CalendarFailure(CalendarFailure::invalid); }

// Leaves by exception when the condition is false, so the code after a call may rely on it, for
// instance by dereferencing a pointer just tested.
void check(bool ok) {
    if (!ok) invalid();
}

const Json* at(const Json& object, std::string_view key) { return json::member(object, key); }

bool present(const Json& object, std::string_view key) { return at(object, key) != nullptr; }

// Every required key is present and every key is required or optional.
bool validKeys(const Json& object, const KeySet& required, const KeySet& optional) {
    // Must come first: the loop below asks its iterator for keys, which the JSON library permits
    // for objects only.
    if (!object.is_object()) return false;
    for (const auto& key : required) {
        if (!object.contains(key)) return false;
    }
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (!required.contains(it.key()) && !optional.contains(it.key())) return false;
    }
    return true;
}

// Accepts a null pointer, so the result of at() can be passed straight in. Once it returns true,
// the value and each listed key may be dereferenced without another test.
bool exactObject(const Json* value, const KeySet& keys) {
    return value && validKeys(*value, keys, {});
}

bool isText(const Json* value, std::size_t max) {
    return CalendarCommand::string(value, max).has_value();
}

bool isInteger(const Json* value) { return CalendarCommand::integer(value).has_value(); }

bool isBoolean(const Json* value) { return CalendarCommand::boolean(value).has_value(); }

// text(100) in the 8-4-4-4-12 form, hexadecimal digits of either case.
bool isUuidText(const Json* value) {
    auto text = CalendarCommand::string(value, 100);
    // This size is in bytes, and 32 digits plus 4 dashes make 36. Testing it first keeps the
    // indexing below in range; a multi-byte character fails there, being neither a dash nor a
    // hexadecimal digit.
    if (!text || text->size() != 36) return false;
    for (std::size_t i = 0; i < 36; ++i) {
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? (*text)[i] != '-' : !ascii::isHexDigit((*text)[i])) return false;
    }
    return true;
}

// A text canonically equal to one of the choices.
bool isOneOf(const Json* value, std::initializer_list<std::string_view> choices) {
    if (!value || !value->is_string()) return false;
    const auto& text = value->get_ref<const std::string&>();
    for (std::string_view choice : choices) {
        if (text::canonicallyEqual(text, choice)) return true;
    }
    return false;
}

// Two dates, the second strictly later, at most `max` apart when given.
void checkSpan(const Json* fromValue, const Json* toValue,
               std::optional<std::chrono::seconds> max) {
    auto from = CalendarCommand::date(fromValue);
    check(from.has_value());
    auto to = CalendarCommand::date(toValue);
    check(to.has_value());
    // Equal instants are refused too, so an accepted span is never empty.
    check(*to > *from);
    if (max) {
        // Subtracting the two instants could overflow for far-apart dates
        // (and wrap to a small span); the distance of two 64-bit counts with
        // to > from always fits in an unsigned 64-bit count.
        const auto fromTicks = static_cast<std::uint64_t>(from->time_since_epoch().count());
        // Unsigned subtraction wraps modulo 2^64 and so still gives the true distance when an
        // instant lies before the clock's epoch. With from = -5 and to = 3 ticks, 3 - (2^64 - 5)
        // wraps to 8.
        const auto toTicks = static_cast<std::uint64_t>(to->time_since_epoch().count());
        // The limit is converted to the clock's own ticks so that both sides of the comparison use
        // one unit.
        const auto limit = std::chrono::duration_cast<SystemTime::duration>(*max).count();
        check(toTicks - fromTicks <= static_cast<std::uint64_t>(limit));
    }
}

// An empty list passes. The elements are left to the caller, whose loop is bounded by this size
// test.
void checkList(const Json* value) {
    check(value && value->is_array() && value->size() <= maxListLength);
}

// The "event" of "createEvent" and "updateMeeting".
void checkMeetingEvent(const Json* event) {
    check(exactObject(event, {"title", "start", "end"}));
    const Json* title = at(*event, "title");
    check(isText(title, 200));
    // A title of spaces alone passes isText, which refuses only the empty text, and is caught
    // here. The 200 characters are counted before trimming. Reading the string by reference is
    // valid because isText has proved its type.
    check(!text::trimWhitespaceAndLineBreaks(title->get_ref<const std::string&>()).empty());
    checkSpan(at(*event, "start"), at(*event, "end"), maxMeeting);
}

void checkEvents(const Json& m) { checkSpan(at(m, "from"), at(m, "to"), maxWindow); }

// "uid" is the one key of the reference that may be missing. When present it follows the same rule
// as the other identifiers, so an empty one is refused.
void checkResolve(const Json& m) {
    const Json* ref = at(m, "ref");
    check(ref && validKeys(*ref, {"itemId", "calendarId", "accountId", "occurrence", "recurring"},
                           {"uid"}));
    check(isText(at(*ref, "itemId"), 100));
    check(isText(at(*ref, "calendarId"), 100));
    check(isText(at(*ref, "accountId"), 100));
    check(CalendarCommand::date(at(*ref, "occurrence")).has_value());
    check(isBoolean(at(*ref, "recurring")));
    if (present(*ref, "uid")) check(isText(at(*ref, "uid"), 100));
}

void checkSetShown(const Json& m) {
    const Json* ids = at(m, "calendarIds");
    checkList(ids);
    // Only the form of each identifier is tested; duplicates pass, and nothing here asks whether
    // such a calendar exists.
    for (const Json& id : *ids) check(isText(&id, 100));
}

// Turning on and turning off take different keys, which one table row cannot express. The row
// therefore lists all four as optional, and the two branches here decide which may appear.
void checkSetWrite(const Json& m) {
    auto on = CalendarCommand::boolean(at(m, "on"));
    check(on.has_value());
    if (*on) {
        check(!present(m, "keep"));
        // "account" and "calendarId" are independent here: either, both or neither may be given.
        if (present(m, "account")) check(isOneOf(at(m, "account"), {"icloud", "local"}));
        if (present(m, "calendarId")) check(isText(at(m, "calendarId"), 100));
        if (present(m, "takeOver")) {
            const Json* takeOver = at(m, "takeOver");
            checkList(takeOver);
            for (const Json& selection : *takeOver) {
                check(exactObject(&selection, {"deviceId", "taskId", "sessionUid"}));
                check(isText(at(selection, "deviceId"), 100));
                check(isText(at(selection, "taskId"), 100));
                check(isText(at(selection, "sessionUid"), 100));
            }
        }
    } else {
        check(!present(m, "account") && !present(m, "calendarId") && !present(m, "takeOver"));
        // A missing key arrives as nullptr and is no boolean, so this line also makes "keep"
        // mandatory when turning off.
        check(isBoolean(at(m, "keep")));
    }
}

// Problem and choice are valid only as a pair: "write-failed" with "keep" is refused although each
// word is accepted in some other pair.
void checkAnswerProblem(const Json& m) {
    const Json* problem = at(m, "problem");
    const Json* choice = at(m, "choice");
    check(problem && problem->is_string());
    check(choice && choice->is_string());
    // The guard id is mandatory in this case, since isText is false for a missing key, and
    // forbidden in the other one.
    bool massDelete = isOneOf(problem, {"mass-delete"}) && isOneOf(choice, {"remove", "keep"}) &&
                      isText(at(m, "guardId"), 100);
    bool writeFailed =
        isOneOf(problem, {"write-failed"}) && isOneOf(choice, {"retry"}) && !present(m, "guardId");
    check(massDelete || writeFailed);
}

void checkSyncTimeboxes(const Json& m) {
    check(isText(at(m, "epoch"), 100));
    check(isText(at(m, "stateId"), 100));

    const Json* window = at(m, "window");
    check(exactObject(window, {"from", "to"}));
    // Limits the window itself. The items below are not compared with it.
    checkSpan(at(*window, "from"), at(*window, "to"), maxWindow);

    const Json* items = at(m, "items");
    checkList(items);

    const Json* props = at(m, "props");
    check(exactObject(props, {"availability", "reminderMin"}));
    check(isOneOf(at(*props, "availability"), {"busy", "free"}));
    const Json* reminder = at(*props, "reminderMin");
    // The store takes the reminder in seconds: an unbounded count of minutes
    // would overflow there. Four weeks is more than any calendar offers.
    constexpr std::int64_t kLongestReminderMinutes = 4 * 7 * 24 * 60;
    // The key is required but may hold null, which skips the range test. Otherwise 40,320 passes
    // and 40,321 is refused.
    if (!reminder->is_null()) {
        const auto minutes = CalendarCommand::integer(reminder);
        check(minutes && *minutes <= kLongestReminderMinutes);
    }

    for (const Json& item : *items) {
        check(exactObject(&item, {"key", "taskId", "sessionUid", "title", "start", "end"}));
        auto key = CalendarCommand::string(at(item, "key"), 100);
        auto taskId = CalendarCommand::string(at(item, "taskId"), 100);
        auto sessionUid = CalendarCommand::string(at(item, "sessionUid"), 100);
        // All three must hold a value before the comparison at the end of the loop dereferences
        // them.
        check(key && taskId && sessionUid);
        check(isText(at(item, "title"), 200));
        // No maximum length is set for an item, but its end must still come after its start.
        checkSpan(at(item, "start"), at(item, "end"), std::nullopt);
        // Task "t1" with session "s2" must have the key "t1/s2". Because the key has its own limit
        // of 100 characters, two ASCII identifiers of 60 characters each cannot pass: joined they
        // need 121.
        check(text::canonicallyEqual(*key, *taskId + "/" + *sessionUid));
    }
}

void checkWriteFocus(const Json& m) {
    const Json* session = at(m, "session");
    check(exactObject(session, {"id", "title", "startAt", "endAt"}));
    check(isText(at(*session, "id"), 100));
    check(isText(at(*session, "title"), 200));
    checkSpan(at(*session, "startAt"), at(*session, "endAt"), std::nullopt);
}

// Expects the table's spelling of the name, so plain comparison is enough, and a message whose
// keys parse has already checked. An operation that gets a value rule needs a branch here as well
// as its table row.
void checkOperation(std::string_view op, const Json& m) {
    if (op == "events") {
        checkEvents(m);
    } else if (op == "resolve") {
        checkResolve(m);
    } else if (op == "setShown") {
        checkSetShown(m);
    } else if (op == "setWrite") {
        checkSetWrite(m);
    } else if (op == "cleanupPrevious") {
        // The table proves only that "keep" is there; its type is tested here.
        check(isBoolean(at(m, "keep")));
    } else if (op == "setOptions") {
        // Listed as optional in the table, but the operation needs it.
        check(isBoolean(at(m, "focusEvents")));
    } else if (op == "answerProblem") {
        checkAnswerProblem(m);
    } else if (op == "syncTimeboxes") {
        checkSyncTimeboxes(m);
    } else if (op == "writeFocus") {
        checkWriteFocus(m);
    } else if (op == "createEvent") {
        checkMeetingEvent(at(m, "event"));
    } else if (op == "updateMeeting") {
        checkMeetingEvent(at(m, "event"));
        check(isUuidText(at(m, "meetingId")));
        check(isInteger(at(m, "expectedRevision")));
    } else if (op == "deleteMeeting") {
        check(isUuidText(at(m, "meetingId")));
        check(isInteger(at(m, "expectedRevision")));
    }
    // getState, requestAccess, changes, ackChanges and wipe have no rules of
    // their own.
}

}  // namespace

// The body becomes const once it is shared, so copies of a command can use the same message
// without one changing it for another.
CalendarCommand::CalendarCommand(std::string op, Json body)
    : op_(std::move(op)), body_(std::make_shared<const Json>(std::move(body))) {}

const Json& CalendarCommand::body() const {
    // A moved-from command reads as null.
    static const Json none;
    return body_ ? *body_ : none;
}

CalendarCommand CalendarCommand::parse(const Json& message) {
    check(message.is_object());
    // Comparing optionals refuses a missing or unreadable version without a separate test. Both 1
    // and 1.0 pass, while true and "1" do not.
    check(integer(at(message, "v")) == std::optional<std::int64_t>(1));

    const Json* opValue = at(message, "op");
    check(opValue && opValue->is_string());
    // Operation names compare under canonical equivalence.
    auto opName = text::nfc(opValue->get_ref<const std::string&>());
    check(opName.has_value());
    const auto& table = commandTable();
    // The lookup is an exact comparison of bytes, which is why the name was normalised first.
    auto entry = table.find(*opName);
    check(entry != table.end());

    // From here on the operation's required keys are known to exist, and no foreign key is left.
    check(validKeys(message, entry->second.required, entry->second.optional));

    for (auto it = message.begin(); it != message.end(); ++it) {
        // "items" is left to checkSyncTimeboxes, which requires a list there. Other values that
        // are not strings have no length to test here.
        if (it.key() == "items" || !it.value().is_string()) continue;
        check(text::characterCount(it.value().get_ref<const std::string&>()) <= maxTopLevelText);
    }

    if (present(message, "opId")) check(isUuidText(at(message, "opId")));

    // One list serves all operations: a key that does not belong to this one was refused with the
    // key sets, so whatever is present here is meant to be a count.
    for (const char* key : {"expectRev", "expectedRevision", "generation", "rev",
                            "basedOnChangeSeq", "after", "upTo"}) {
        if (present(message, key)) check(isInteger(at(message, key)));
    }

    checkOperation(entry->first, message);
    // The command takes the table's spelling of the name, while its body keeps the message as it
    // came.
    return CalendarCommand(entry->first, message);
}

std::optional<std::int64_t> CalendarCommand::integer(const Json* value) {
    // is_number is false for booleans.
    if (!value || !value->is_number()) return std::nullopt;
    // The JSON library also reports unsigned values as integers, so they are taken first and
    // compared with INT64_MAX before the cast.
    if (value->is_number_unsigned()) {
        auto n = value->get<std::uint64_t>();
        if (n > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
        return static_cast<std::int64_t>(n);
    }
    if (value->is_number_integer()) {
        auto n = value->get<std::int64_t>();
        if (n < 0) return std::nullopt;
        return n;
    }
    double d = value->get<double>();
    // The upper bound is 2^63 and exclusive, because INT64_MAX has no exact double and would round
    // up to it. Casting a double outside the range is undefined, so each test must precede the
    // cast. 3.0 gives 3; 2.5 and -1.0 give nothing.
    if (!std::isfinite(d) || d < 0 || d != std::trunc(d) || d >= 9223372036854775808.0)
        return std::nullopt;
    return static_cast<std::int64_t>(d);
}

std::optional<std::string> CalendarCommand::string(const Json* value, std::size_t max) {
    if (!value || !value->is_string()) return std::nullopt;
    const auto& text = value->get_ref<const std::string&>();
    // The maximum counts characters, so a text with multi-byte characters may be longer than `max`
    // in bytes.
    if (text.empty() || text::characterCount(text) > max) return std::nullopt;
    return text;
}

std::optional<SystemTime> CalendarCommand::date(const Json* value) {
    // The length cap keeps long texts away from the date parser. A text the parser cannot read
    // gives an empty result, just like a missing key.
    auto text = string(value, 40);
    if (!text) return std::nullopt;
    return CalendarISO::parse(*text);
}

std::optional<bool> CalendarCommand::boolean(const Json* value) {
    if (!value || !value->is_boolean()) return std::nullopt;
    return value->get<bool>();
}

}  // namespace tovren
