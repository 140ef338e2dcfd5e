/*
 * Checks which messages CalendarCommand::parse() takes and which it refuses, and how its readers
 * for integers, text, dates and booleans treat edge values. The tables start from one valid
 * message per operation and change a copy of it just enough to meet one rule, so a wrong result
 * points at that rule. accepts() turns the outcome into a bool and also checks that a refusal is
 * the invalid failure; runCases() feeds it the tables. The last two tests call the readers
 * directly, where a refused value comes back as an empty optional and not as an exception.
 */
#include "calendar/engine/CalendarCommand.h"

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include <gtest/gtest.h>

#include "calendar/engine/CalendarFailure.h"

namespace tovren {
namespace {

// Upper case with dashes. The tables also try the lower-case form, which is accepted, and one
// without dashes, which is refused.
constexpr const char* kUuid = "0F8FAD5B-D9CB-469F-A165-70867728950E";

// Throws on malformed text. That is not a CalendarFailure, so a typo in a literal fails the test
// and cannot pass for a refused message.
Json j(const char* text) { return Json::parse(text); }

// One accepted message per operation, holding exactly its required keys
// (and "focusEvents", which "setOptions" needs).
std::map<std::string, Json> validMessages() {
    // Built with = and not with braces, because nlohmann json can read a single value in braces as
    // an array of one.
    Json meeting =
        j(R"({"title":"Plan","start":"2024-05-01T09:00:00Z","end":"2024-05-01T10:00:00Z"})");
    Json item = j(R"({"key":"T1/S1","taskId":"T1","sessionUid":"S1","title":"Write",
                      "start":"2024-05-01T09:00:00Z","end":"2024-05-01T09:30:00Z"})");
    std::map<std::string, Json> m;
    // A braced list becomes an object here because its elements are pairs that start with a
    // string. getState, events, resolve, syncTimeboxes and changes have no opId; the other
    // operations require one.
    m["getState"] = {{"v", 1}, {"op", "getState"}};
    m["requestAccess"] = {{"v", 1}, {"op", "requestAccess"}, {"opId", kUuid}};
    m["events"] = {{"v", 1},
                   {"op", "events"},
                   {"from", "2024-05-01T00:00:00Z"},
                   {"to", "2024-05-02T00:00:00Z"},
                   {"generation", 3}};
    // ref leaves out uid, which is optional: OperationRules adds it and the message is still
    // accepted, though not when it is null.
    m["resolve"] = {
        {"v", 1}, {"op", "resolve"}, {"ref", j(R"({"itemId":"I","calendarId":"C","accountId":"A",
                                  "occurrence":"2024-05-01T09:00:00Z","recurring":false})")}};
    // The inner list of calendarIds holds two plain strings and not pairs, so it becomes an array.
    m["setShown"] = {{"v", 1},
                     {"op", "setShown"},
                     {"calendarIds", {"a", "b"}},
                     {"expectRev", 0},
                     {"opId", kUuid}};
    // Which keys belong here depends on the value of "on". With true, keep is refused; with false,
    // keep is required and an account is refused.
    m["setWrite"] = {{"v", 1}, {"op", "setWrite"}, {"on", true}, {"expectRev", 0}, {"opId", kUuid}};
    m["cleanupPrevious"] = {
        {"v", 1}, {"op", "cleanupPrevious"}, {"keep", true}, {"expectRev", 0}, {"opId", kUuid}};
    m["setOptions"] = {
        {"v", 1}, {"op", "setOptions"}, {"focusEvents", true}, {"expectRev", 0}, {"opId", kUuid}};
    // write-failed with retry is answered without a guardId. mass-delete needs one, so it is left
    // to OperationRules.
    m["answerProblem"] = {
        {"v", 1},         {"op", "answerProblem"}, {"problem", "write-failed"}, {"choice", "retry"},
        {"expectRev", 0}, {"opId", kUuid}};
    // The window is seven days, inside the limit of 62, and the item's key is its taskId and
    // sessionUid joined by a slash, as the parser demands. items is spelled as Json::array so that
    // one object in braces is sure to become an array.
    m["syncTimeboxes"] = {
        {"v", 1},
        {"op", "syncTimeboxes"},
        {"epoch", "E"},
        {"rev", 1},
        {"stateId", "S"},
        {"basedOnChangeSeq", 0},
        {"window", j(R"({"from":"2024-05-01T00:00:00Z","to":"2024-05-08T00:00:00Z"})")},
        {"items", Json::array({item})},
        {"props", j(R"({"availability":"busy","reminderMin":10})")}};
    m["changes"] = {{"v", 1}, {"op", "changes"}, {"after", 0}};
    m["ackChanges"] = {
        {"v", 1}, {"op", "ackChanges"}, {"stateId", "S"}, {"upTo", 2}, {"opId", kUuid}};
    m["writeFocus"] = {{"v", 1},
                       {"op", "writeFocus"},
                       {"session", j(R"({"id":"F1","title":"Focus","startAt":"2024-05-01T09:00:00Z",
                                         "endAt":"2024-05-01T09:25:00Z"})")},
                       {"opId", kUuid}};
    m["createEvent"] = {
        {"v", 1}, {"op", "createEvent"}, {"event", meeting}, {"expectRev", 0}, {"opId", kUuid}};
    // expectedRevision and expectRev are two different keys, and both must be present.
    m["updateMeeting"] = {{"v", 1},           {"op", "updateMeeting"}, {"meetingId", kUuid},
                          {"event", meeting}, {"expectedRevision", 1}, {"expectRev", 0},
                          {"opId", kUuid}};
    m["deleteMeeting"] = {
        {"v", 1},         {"op", "deleteMeeting"}, {"meetingId", kUuid}, {"expectedRevision", 1},
        {"expectRev", 0}, {"opId", kUuid}};
    m["wipe"] = {{"v", 1}, {"op", "wipe"}, {"opId", kUuid}};
    return m;
}

// Refusal means a CalendarFailure. Another kind of exception passes through and fails the test, so
// an error from the JSON library is not mistaken for a refused message.
bool accepts(const Json& message) {
    try {
        CalendarCommand::parse(message);
        return true;
    } catch (const CalendarFailure& failure) {
        // A wrong kind of failure is recorded without stopping, and the message still counts as
        // refused, so a table goes on to its next case.
        EXPECT_EQ(failure, CalendarFailure(CalendarFailure::invalid));
        return false;
    }
}

TEST(CalendarCommand, AcceptsEveryOperationWithItsRequiredKeys) {
    auto messages = validMessages();
    // Stops the test if an operation is dropped from the map, since the loop would pass over it
    // silently. A new operation needs a message there and a higher count here.
    ASSERT_EQ(messages.size(), 17u);
    for (const auto& [op, message] : messages) {
        SCOPED_TRACE(op);
        CalendarCommand command = CalendarCommand::parse(message);
        // The map key is written by hand, apart from the op inside the message; this ties the two
        // together.
        EXPECT_EQ(command.op(), op);
        // The body is the message unchanged, "v" and "op" included.
        EXPECT_EQ(command.body(), message);
    }
}

TEST(CalendarCommand, RefusesAMissingRequiredKeyAndAnyKeyOutsideTheTable) {
    // The map is a temporary that the range-for keeps alive until the loop ends. The keys tried
    // are those at the top level; nested keys are dealt with in the tables below.
    for (const auto& [op, message] : validMessages()) {
        for (auto it = message.begin(); it != message.end(); ++it) {
            SCOPED_TRACE(op + " without " + it.key());
            // The key is erased from a copy, because erasing it from message would invalidate the
            // iterator.
            Json without = message;
            without.erase(it.key());
            EXPECT_FALSE(accepts(without));
        }
        SCOPED_TRACE(op + " with an extra key");
        Json extra = message;
        extra["extra"] = true;
        EXPECT_FALSE(accepts(extra));
    }
}

// One change to a valid message, and whether the result is accepted. The tables fill this by
// position, so the order of the fields matters.
struct Case {
    const char* name;
    const char* op;
    // Gets a copy of the valid message for op. A std::function lets a change capture a local list
    // by reference, which works because runCases() returns before that list goes out of scope.
    std::function<void(Json&)> change;
    bool accepted;
};

// The valid messages are built once and copied per case, so no case sees the change of an earlier
// one. A failed expectation is reported under the case's name and the rest still run.
void runCases(const std::vector<Case>& cases) {
    auto messages = validMessages();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // at() throws for an op that is not in the map, where [] would insert a null message that
        // is refused for the wrong reason.
        Json message = messages.at(c.op);
        // The [] of a JSON object adds a key it does not find. A misspelt key in a change is then
        // an extra key, and a case that expects a refusal would pass without testing its rule.
        c.change(message);
        EXPECT_EQ(accepts(message), c.accepted);
    }
}

// Repeats whole units, so a length in characters can be set for text whose characters take several
// bytes. Zero times gives an empty string.
std::string repeat(const std::string& unit, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += unit;
    return out;
}

// "e" followed by a combining acute accent: one character, three bytes.
const std::string eAcute = "e\xCC\x81";
// A family of four joined by zero-width joiners: one character.
const std::string family =
    "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7\xE2\x80\x8D\xF0\x9F"
    "\x91\xA6";

// Text limits count characters as a reader sees them, not bytes or code points: 200 families are
// 5000 bytes and 1400 code points and still fit stateId's limit of 200, while 201 accented letters
// do not. Numbers are judged by value, so 1.0 is a valid v and 4.0 a valid generation, but true,
// text and fractions are refused, as is 1e20, which is past the 64-bit range. ackChanges takes a
// stateId that is empty or a number.
TEST(CalendarCommand, EnvelopeRules) {
    runCases({
        {"v 1.0", "getState", [](Json& m) { m["v"] = 1.0; }, true},
        {"v true", "getState", [](Json& m) { m["v"] = true; }, false},
        {"v text", "getState", [](Json& m) { m["v"] = "1"; }, false},
        {"v 2", "getState", [](Json& m) { m["v"] = 2; }, false},
        {"v 1.5", "getState", [](Json& m) { m["v"] = 1.5; }, false},
        {"op a number", "getState", [](Json& m) { m["op"] = 3; }, false},
        {"op unknown", "getState", [](Json& m) { m["op"] = "getStates"; }, false},
        {"op in another case", "getState", [](Json& m) { m["op"] = "GetState"; }, false},
        {"opId on getState", "getState", [](Json& m) { m["opId"] = kUuid; }, false},
        {"opId lower case", "wipe",
         [](Json& m) { m["opId"] = "0f8fad5b-d9cb-469f-a165-70867728950e"; }, true},
        {"opId not a UUID", "wipe", [](Json& m) { m["opId"] = "not-a-uuid"; }, false},
        {"opId without dashes", "wipe",
         [](Json& m) { m["opId"] = "0F8FAD5BD9CB469FA16570867728950E"; }, false},
        {"opId a number", "wipe", [](Json& m) { m["opId"] = 7; }, false},
        {"stateId of 200 characters", "ackChanges",
         [](Json& m) { m["stateId"] = std::string(200, 's'); }, true},
        {"stateId of 201 characters", "ackChanges",
         [](Json& m) { m["stateId"] = std::string(201, 's'); }, false},
        {"stateId of 200 decomposed characters", "ackChanges",
         [](Json& m) { m["stateId"] = repeat(eAcute, 200); }, true},
        {"stateId of 201 decomposed characters", "ackChanges",
         [](Json& m) { m["stateId"] = repeat(eAcute, 201); }, false},
        {"stateId of 200 families", "ackChanges",
         [](Json& m) { m["stateId"] = repeat(family, 200); }, true},
        {"stateId a number", "ackChanges", [](Json& m) { m["stateId"] = 12; }, true},
        {"stateId empty", "ackChanges", [](Json& m) { m["stateId"] = ""; }, true},
        {"expectRev 0", "setShown", [](Json& m) { m["expectRev"] = 0; }, true},
        {"expectRev -1", "setShown", [](Json& m) { m["expectRev"] = -1; }, false},
        {"expectRev 2.5", "setShown", [](Json& m) { m["expectRev"] = 2.5; }, false},
        {"expectRev true", "setShown", [](Json& m) { m["expectRev"] = true; }, false},
        {"expectRev null", "setShown", [](Json& m) { m["expectRev"] = nullptr; }, false},
        {"expectRev text", "setShown", [](Json& m) { m["expectRev"] = "3"; }, false},
        {"after huge", "changes", [](Json& m) { m["after"] = 1e20; }, false},
        {"upTo negative", "ackChanges", [](Json& m) { m["upTo"] = -3; }, false},
        {"generation 4.0", "events", [](Json& m) { m["generation"] = 4.0; }, true},
    });
    // The message must itself be an object. An array cannot be reached through the table, whose
    // changes set keys on an object.
    EXPECT_FALSE(accepts(j("[1]")));
    EXPECT_FALSE(accepts(j(R"({"op":"getState"})")));
}

// From 1 May, 31 days lead to 1 June, 30 more to 1 July and one more to 2 July, 62 in all; that
// span is accepted for events and one second more is not. createEvent stops at 24 hours, while a
// focus session of a week passes. In all three the end must come after the start, so an equal pair
// is refused.
TEST(CalendarCommand, DateAndSpanRules) {
    runCases({
        {"events of exactly 62 days", "events", [](Json& m) { m["to"] = "2024-07-02T00:00:00Z"; },
         true},
        {"events one second longer", "events", [](Json& m) { m["to"] = "2024-07-02T00:00:01Z"; },
         false},
        {"events to equal to from", "events", [](Json& m) { m["to"] = "2024-05-01T00:00:00Z"; },
         false},
        {"events to before from", "events", [](Json& m) { m["to"] = "2024-04-30T00:00:00Z"; },
         false},
        {"events with offsets and fractions", "events",
         [](Json& m) {
             // 02:00:00.250 at +02:00 is 00:00:00.250Z, a quarter of a second before the end. A
             // reader that ignored the offset would put the start after the end, and one that
             // dropped fractions would find them equal; both would refuse the message.
             m["from"] = "2024-05-01T02:00:00.250+02:00";
             m["to"] = "2024-05-01T00:00:00.5Z";
         },
         true},
        // 40 characters: a valid date-time with a long fraction.
        {"date of 40 characters", "events",
         [](Json& m) { m["to"] = "2024-05-02T00:00:00.1234567890123456789Z"; }, true},
        {"date of 41 characters", "events",
         [](Json& m) { m["to"] = "2024-05-02T00:00:00.12345678901234567890Z"; }, false},
        {"a day without time", "events", [](Json& m) { m["to"] = "2024-05-02"; }, false},
        {"a date-time without zone", "events", [](Json& m) { m["to"] = "2024-05-02T00:00:00"; },
         false},
        {"a date that is a number", "events", [](Json& m) { m["to"] = 1714608000; }, false},
        {"createEvent of exactly one day", "createEvent",
         [](Json& m) { m["event"]["end"] = "2024-05-02T09:00:00Z"; }, true},
        {"createEvent longer than a day", "createEvent",
         [](Json& m) { m["event"]["end"] = "2024-05-02T09:00:01Z"; }, false},
        {"createEvent ending at its start", "createEvent",
         [](Json& m) { m["event"]["end"] = "2024-05-01T09:00:00Z"; }, false},
        {"writeFocus of a week", "writeFocus",
         [](Json& m) { m["session"]["endAt"] = "2024-05-08T09:00:00Z"; }, true},
        {"writeFocus ending at its start", "writeFocus",
         [](Json& m) { m["session"]["endAt"] = "2024-05-01T09:00:00Z"; }, false},
        // Every year of the date format is a date.
        {"events in 2300", "events",
         [](Json& m) {
             // Past the year 2262, where a signed 64-bit count of nanoseconds from 1970 runs out,
             // so a date kept in that form would fail here.
             m["from"] = "2300-05-01T00:00:00Z";
             m["to"] = "2300-05-02T00:00:00Z";
         },
         true},
        {"events in year 1", "events",
         [](Json& m) {
             // Year 1 is the first year taken; the year 0 case below has the same shape and is
             // refused.
             m["from"] = "0001-05-01T00:00:00Z";
             m["to"] = "0001-05-02T00:00:00Z";
         },
         true},
        {"events in year 0", "events",
         [](Json& m) {
             m["from"] = "0000-05-01T00:00:00Z";
             m["to"] = "0000-05-02T00:00:00Z";
         },
         false},
        // Spans of centuries must not wrap around to look short.
        {"createEvent of 331 years", "createEvent",
         [](Json& m) {
             // Signed 64-bit nanoseconds reach about 292 years, so a difference of 331 years would
             // wrap to a negative one, which is below the one-day limit although the start is
             // before the end. The cases from 1700 and 1724 put the same question to the 62-day
             // limit.
             m["event"]["start"] = "1693-05-01T09:00:00Z";
             m["event"]["end"] = "2024-05-01T09:00:00Z";
         },
         false},
        {"events from 1700", "events", [](Json& m) { m["from"] = "1700-01-01T00:00:00Z"; }, false},
        {"syncTimeboxes window of 300 years", "syncTimeboxes",
         [](Json& m) { m["window"]["from"] = "1724-05-01T00:00:00Z"; }, false},
    });
}

// Several of these rules tie one key to the value of another, as keep to "on" or guardId to
// problem. Ids of 101 characters are refused, although the stateId of ackChanges may have 200. A
// null does not count as leaving an optional key out. A title of nothing but blanks is refused
// even when some of them are outside ASCII.
TEST(CalendarCommand, OperationRules) {
    Json thousands = Json::array();
    // Exactly the 2000 ids allowed, all different, so that the case with one more is refused for
    // its count alone.
    for (int i = 0; i < 2000; ++i) thousands.push_back("cal-" + std::to_string(i));
    runCases({
        // resolve
        {"resolve with uid", "resolve", [](Json& m) { m["ref"]["uid"] = "U"; }, true},
        {"resolve with a null uid", "resolve", [](Json& m) { m["ref"]["uid"] = nullptr; }, false},
        {"resolve with an extra ref key", "resolve", [](Json& m) { m["ref"]["x"] = 1; }, false},
        {"resolve without occurrence", "resolve", [](Json& m) { m["ref"].erase("occurrence"); },
         false},
        {"resolve recurring a number", "resolve", [](Json& m) { m["ref"]["recurring"] = 0; },
         false},
        {"resolve itemId of 101", "resolve",
         [](Json& m) { m["ref"]["itemId"] = std::string(101, 'i'); }, false},
        {"resolve ref not an object", "resolve", [](Json& m) { m["ref"] = "I"; }, false},
        // setShown
        {"setShown with 2000 ids", "setShown", [&](Json& m) { m["calendarIds"] = thousands; },
         true},
        {"setShown with 2001 ids", "setShown",
         [&](Json& m) {
             // Copied first, so the shared list keeps its 2000 ids.
             m["calendarIds"] = thousands;
             m["calendarIds"].push_back("one-more");
         },
         false},
        {"setShown empty", "setShown", [](Json& m) { m["calendarIds"] = Json::array(); }, true},
        {"setShown an empty id", "setShown", [](Json& m) { m["calendarIds"].push_back(""); },
         false},
        {"setShown an id of 101", "setShown",
         [](Json& m) { m["calendarIds"].push_back(std::string(101, 'c')); }, false},
        {"setShown a number id", "setShown", [](Json& m) { m["calendarIds"].push_back(5); }, false},
        // setWrite
        {"setWrite on with every option", "setWrite",
         [](Json& m) {
             // The three optional keys together. As account, icloud and local are accepted, while
             // exchange and null are not.
             m["account"] = "icloud";
             m["calendarId"] = "C";
             // An entry that lacks sessionUid or has an empty taskId is refused, while a list with
             // no entries is accepted.
             m["takeOver"] = j(R"([{"deviceId":"D","taskId":"T","sessionUid":"S"}])");
         },
         true},
        {"setWrite account local", "setWrite", [](Json& m) { m["account"] = "local"; }, true},
        {"setWrite account exchange", "setWrite", [](Json& m) { m["account"] = "exchange"; },
         false},
        {"setWrite account null", "setWrite", [](Json& m) { m["account"] = nullptr; }, false},
        {"setWrite empty takeOver", "setWrite", [](Json& m) { m["takeOver"] = Json::array(); },
         true},
        {"setWrite takeOver missing a key", "setWrite",
         [](Json& m) { m["takeOver"] = j(R"([{"deviceId":"D","taskId":"T"}])"); }, false},
        {"setWrite takeOver with an empty id", "setWrite",
         [](Json& m) { m["takeOver"] = j(R"([{"deviceId":"D","taskId":"","sessionUid":"S"}])"); },
         false},
        {"setWrite on with keep", "setWrite", [](Json& m) { m["keep"] = true; }, false},
        {"setWrite on as a number", "setWrite", [](Json& m) { m["on"] = 1; }, false},
        {"setWrite off with keep", "setWrite",
         [](Json& m) {
             m["on"] = false;
             // keep must be given when writing is turned off, and false is a valid answer, not the
             // same as leaving the key out.
             m["keep"] = false;
         },
         true},
        {"setWrite off without keep", "setWrite", [](Json& m) { m["on"] = false; }, false},
        {"setWrite off with an account", "setWrite",
         [](Json& m) {
             m["on"] = false;
             // keep is given, so the account alone causes the refusal.
             m["keep"] = true;
             m["account"] = "local";
         },
         false},
        // cleanupPrevious and setOptions
        {"cleanupPrevious keep a text", "cleanupPrevious", [](Json& m) { m["keep"] = "yes"; },
         false},
        {"setOptions without focusEvents", "setOptions", [](Json& m) { m.erase("focusEvents"); },
         false},
        {"setOptions focusEvents 1", "setOptions", [](Json& m) { m["focusEvents"] = 1; }, false},
        // answerProblem
        {"mass-delete keep with guard", "answerProblem",
         [](Json& m) {
             // mass-delete takes keep or remove and must name its guard. The next three cases use
             // the other choice, leave the guard out, and borrow retry from write-failed.
             m["problem"] = "mass-delete";
             m["choice"] = "keep";
             m["guardId"] = "G";
         },
         true},
        {"mass-delete remove with guard", "answerProblem",
         [](Json& m) {
             m["problem"] = "mass-delete";
             m["choice"] = "remove";
             m["guardId"] = "G";
         },
         true},
        {"mass-delete keep without guard", "answerProblem",
         [](Json& m) {
             m["problem"] = "mass-delete";
             m["choice"] = "keep";
         },
         false},
        {"mass-delete retry with guard", "answerProblem",
         [](Json& m) {
             m["problem"] = "mass-delete";
             m["choice"] = "retry";
             // The guard is present, so the choice alone is wrong.
             m["guardId"] = "G";
         },
         false},
        {"write-failed retry with guard", "answerProblem", [](Json& m) { m["guardId"] = "G"; },
         false},
        {"write-failed keep", "answerProblem", [](Json& m) { m["choice"] = "keep"; }, false},
        {"problem a number", "answerProblem", [](Json& m) { m["problem"] = 1; }, false},
        {"calendar-missing retry", "answerProblem",
         [](Json& m) { m["problem"] = "calendar-missing"; }, false},
        // createEvent and meetings
        {"createEvent title of blanks and breaks", "createEvent",
         [](Json& m) { m["event"]["title"] = " \t\n\xE2\x80\xA8\xC2\xA0"; }, false},
        {"createEvent title of 201", "createEvent",
         [](Json& m) { m["event"]["title"] = std::string(201, 't'); }, false},
        {"createEvent with an extra event key", "createEvent",
         [](Json& m) { m["event"]["notes"] = "x"; }, false},
        {"updateMeeting meetingId not a UUID", "updateMeeting",
         [](Json& m) { m["meetingId"] = "M1"; }, false},
        {"updateMeeting blank title", "updateMeeting", [](Json& m) { m["event"]["title"] = "   "; },
         false},
        {"deleteMeeting expectedRevision -1", "deleteMeeting",
         [](Json& m) { m["expectedRevision"] = -1; }, false},
        {"deleteMeeting lower-case meetingId", "deleteMeeting",
         [](Json& m) { m["meetingId"] = "0f8fad5b-d9cb-469f-a165-70867728950e"; }, true},
        // writeFocus
        {"writeFocus id of 101", "writeFocus",
         [](Json& m) { m["session"]["id"] = std::string(101, 'f'); }, false},
        {"writeFocus missing title", "writeFocus", [](Json& m) { m["session"].erase("title"); },
         false},
    });
}

// reminderMin goes up to 4 * 7 * 24 * 60 = 40320 minutes. The limit has to be tested on the
// minutes, since the largest 64-bit number times 60 overflows. An item needs an end after its
// start but may outlast the window, here with 123 days against seven. Keys are compared as text
// with canonical equivalence, so a composed and a decomposed letter match although their bytes
// differ.
TEST(CalendarCommand, SyncTimeboxesRules) {
    // Takes just the three texts whose agreement is under test; the title and the half hour are
    // valid and fixed.
    auto item = [](const char* key, const char* task, const char* session) {
        return Json{{"key", key},
                    {"taskId", task},
                    {"sessionUid", session},
                    {"title", "Write"},
                    {"start", "2024-05-01T09:00:00Z"},
                    {"end", "2024-05-01T09:30:00Z"}};
    };
    Json thousands = Json::array();
    // 2001 copies of one item, one above the limit. They share a key, which is allowed, so the
    // count alone can cause a refusal.
    for (int i = 0; i < 2001; ++i) thousands.push_back(item("T/S", "T", "S"));
    runCases({
        {"empty items", "syncTimeboxes", [](Json& m) { m["items"] = Json::array(); }, true},
        {"2000 items", "syncTimeboxes",
         [&](Json& m) {
             // Works on a copy, since the 2001 case reads the same list afterwards. Erasing the
             // last index leaves 2000.
             Json items = thousands;
             items.erase(items.size() - 1);
             m["items"] = items;
         },
         true},
        {"2001 items", "syncTimeboxes", [&](Json& m) { m["items"] = thousands; }, false},
        {"two items with one key", "syncTimeboxes",
         [&](Json& m) { m["items"].push_back(m["items"][0]); }, true},
        {"a key that is not task/session", "syncTimeboxes",
         [&](Json& m) { m["items"] = Json::array({item("T1-S1", "T1", "S1")}); }, false},
        {"a key with the parts swapped", "syncTimeboxes",
         [&](Json& m) { m["items"] = Json::array({item("S1/T1", "T1", "S1")}); }, false},
        // The key test compares under canonical equivalence.
        {"a key canonically equal to task/session", "syncTimeboxes",
         [&](Json& m) { m["items"] = Json::array({item("\xC3\xA9/S", "e\xCC\x81", "S")}); }, true},
        {"reminderMin null", "syncTimeboxes", [](Json& m) { m["props"]["reminderMin"] = nullptr; },
         true},
        {"reminderMin four weeks", "syncTimeboxes",
         [](Json& m) { m["props"]["reminderMin"] = 40320; }, true},
        {"reminderMin beyond four weeks", "syncTimeboxes",
         [](Json& m) { m["props"]["reminderMin"] = 40321; }, false},
        {"reminderMin whose seconds overflow", "syncTimeboxes",
         [](Json& m) { m["props"]["reminderMin"] = 9223372036854775807LL; }, false},
        {"reminderMin -5", "syncTimeboxes", [](Json& m) { m["props"]["reminderMin"] = -5; }, false},
        {"reminderMin missing", "syncTimeboxes", [](Json& m) { m["props"].erase("reminderMin"); },
         false},
        {"availability free", "syncTimeboxes", [](Json& m) { m["props"]["availability"] = "free"; },
         true},
        {"availability tentative", "syncTimeboxes",
         [](Json& m) { m["props"]["availability"] = "tentative"; }, false},
        {"availability in capitals", "syncTimeboxes",
         [](Json& m) { m["props"]["availability"] = "BUSY"; }, false},
        {"props with an extra key", "syncTimeboxes", [](Json& m) { m["props"]["x"] = 1; }, false},
        {"item title of 200", "syncTimeboxes",
         [](Json& m) { m["items"][0]["title"] = std::string(200, 't'); }, true},
        // "items" is exempt from the top-level text limit but not from its own.
        {"item title of 201", "syncTimeboxes",
         [](Json& m) { m["items"][0]["title"] = std::string(201, 't'); }, false},
        {"item title of 200 families", "syncTimeboxes",
         [](Json& m) { m["items"][0]["title"] = repeat(family, 200); }, true},
        {"item empty title", "syncTimeboxes", [](Json& m) { m["items"][0]["title"] = ""; }, false},
        {"item ending at its start", "syncTimeboxes",
         [](Json& m) { m["items"][0]["end"] = "2024-05-01T09:00:00Z"; }, false},
        {"item longer than the window", "syncTimeboxes",
         [](Json& m) { m["items"][0]["end"] = "2024-09-01T09:00:00Z"; }, true},
        {"item with an extra key", "syncTimeboxes", [](Json& m) { m["items"][0]["notes"] = "x"; },
         false},
        {"item not an object", "syncTimeboxes", [](Json& m) { m["items"] = Json::array({"T/S"}); },
         false},
        {"window of 62 days and one second", "syncTimeboxes",
         [](Json& m) { m["window"]["to"] = "2024-07-02T00:00:01Z"; }, false},
        {"window with an extra key", "syncTimeboxes", [](Json& m) { m["window"]["x"] = 1; }, false},
        {"epoch empty", "syncTimeboxes", [](Json& m) { m["epoch"] = ""; }, false},
        {"stateId of 101", "syncTimeboxes", [](Json& m) { m["stateId"] = std::string(101, 's'); },
         false},
        {"rev negative", "syncTimeboxes", [](Json& m) { m["rev"] = -1; }, false},
    });
}

// The reader gives a 64-bit integer from 0 up, whichever number type the JSON parser chose, and an
// empty optional for the rest. Whole doubles pass by value, so 1.0 gives 1 and -0.0 gives 0.
TEST(CalendarCommand, IntegerReader) {
    struct Row {
        // Kept as text so that the parser picks the type: 1 is read as an integer, 1.0 as a
        // double, and 9223372036854775808 as an unsigned integer, which still has to be refused.
        const char* json;
        std::optional<std::int64_t> expected;
    };
    // The hard rows sit around 2^63. The largest double below it is 2^63 - 1024 =
    // 9223372036854774784, which is accepted; the next double is 2^63 itself and is refused.
    // INT64_MAX turned into a double rounds up to 2^63, so a test with <= against it would let
    // that value in. 18446744073709551615 would become -1 in a plain cast to the signed type.
    const Row rows[] = {
        {"0", 0},
        {"1", 1},
        {"1.0", 1},
        {"-0.0", 0},
        {"9223372036854775807", INT64_MAX},
        {"9223372036854775808", std::nullopt},
        {"18446744073709551615", std::nullopt},
        {"9.2233720368547748e18", 9223372036854774784LL},
        {"9223372036854775808.0", std::nullopt},
        {"1e20", std::nullopt},
        {"-1", std::nullopt},
        {"2.5", std::nullopt},
        {"true", std::nullopt},
        {"\"3\"", std::nullopt},
        {"null", std::nullopt},
        {"[1]", std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.json);
        Json value = j(row.json);
        EXPECT_EQ(CalendarCommand::integer(&value), row.expected);
    }
    // A null pointer gives an empty result and is not dereferenced, as with boolean() below.
    EXPECT_EQ(CalendarCommand::integer(nullptr), std::nullopt);
}

TEST(CalendarCommand, TextDateAndBooleanReaders) {
    // An empty text is refused whatever the maximum, even 0, where its length would fit.
    Json empty = "";
    for (std::size_t max : {0u, 1u, 200u})
        EXPECT_EQ(CalendarCommand::string(&empty, max), std::nullopt);
    Json three = repeat(eAcute, 3);
    // Nine bytes and six code points count as three characters. The text comes back as it was,
    // still decomposed.
    EXPECT_EQ(CalendarCommand::string(&three, 3), three.get<std::string>());
    EXPECT_EQ(CalendarCommand::string(&three, 2), std::nullopt);
    Json flags = "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7";  // two flags
    // Sixteen bytes and four code points, but a pair of these code points counts as one character,
    // so a maximum of two is enough and one is not.
    EXPECT_TRUE(CalendarCommand::string(&flags, 2).has_value());
    EXPECT_FALSE(CalendarCommand::string(&flags, 1).has_value());
    // A number is not turned into text, though it would fit as one digit.
    Json number = 5;
    EXPECT_EQ(CalendarCommand::string(&number, 10), std::nullopt);

    Json whole = "2024-05-01T09:00:00Z";
    Json fraction = "2024-05-01T09:00:00.250Z";
    Json offset = "2024-05-01T11:00:00+02:00";
    // The reference for the two dates below: 11:00 at +02:00 is the same instant as 09:00Z, and
    // the fraction .250 has to survive as 250 milliseconds.
    auto nine = CalendarCommand::date(&whole);
    ASSERT_TRUE(nine.has_value());
    EXPECT_EQ(CalendarCommand::date(&offset), nine);
    EXPECT_EQ(CalendarCommand::date(&fraction), *nine + std::chrono::milliseconds(250));
    // A time and a zone are both required. The empty text and a plain word fail in the same way,
    // with an empty optional and no exception.
    for (const char* bad : {"", "2024-05-01", "2024-05-01T09:00:00", "yesterday"}) {
        Json value = bad;
        EXPECT_EQ(CalendarCommand::date(&value), std::nullopt) << bad;
    }

    // The last of these is a JSON string and not a boolean. Neither it nor the numbers 1 and 0 are
    // converted.
    Json yes = true, no = false, one = 1, zero = 0, text = "true";
    EXPECT_EQ(CalendarCommand::boolean(&yes), true);
    // An optional that holds false equals false and an empty one does not, so this tells a false
    // that was read from a refusal.
    EXPECT_EQ(CalendarCommand::boolean(&no), false);
    EXPECT_EQ(CalendarCommand::boolean(&one), std::nullopt);
    EXPECT_EQ(CalendarCommand::boolean(&zero), std::nullopt);
    EXPECT_EQ(CalendarCommand::boolean(&text), std::nullopt);
    EXPECT_EQ(CalendarCommand::boolean(nullptr), std::nullopt);
}

}  // namespace
}  // namespace tovren
