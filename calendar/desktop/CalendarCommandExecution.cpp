/*
 * Turns a parsed page command into one engine call and its JSON reply. A command with a known
 * operation id is answered from its stored receipt before any engine call; otherwise the
 * operation's name picks the branch, and the reply is stored under the id at the end. Meeting
 * operations bypass both steps. Failures leave as exceptions, which skip the storing. Branches
 * that can leave a batch pending ask the host to continue it.
 */
#include "calendar/desktop/CalendarCommandExecution.h"

#include <array>
#include <nlohmann/json.hpp>
#include <string_view>

#include "calendar/engine/CalendarEngine.h"
#include "calendar/engine/CalendarFailure.h"

namespace tovren {
namespace {

// A key that holds null gives a pointer to that null, not nullptr; nullptr means the key is
// missing or body is no object.
const Json* at(const Json& body, const char* key) {
    auto found = body.find(key);
    return found == body.end() ? nullptr : &*found;
}

// Readers of fields the parser has already checked; a missing one is a
// caller error all the same.
std::int64_t integer(const Json& body, const char* key) {
    auto value = CalendarCommand::integer(at(body, key));
    if (!value) throw CalendarFailure(CalendarFailure::invalid);
    return *value;
}

SystemTime date(const Json& body, const char* key) {
    auto value = CalendarCommand::date(at(body, key));
    if (!value) throw CalendarFailure(CalendarFailure::invalid);
    return *value;
}

bool boolean(const Json& body, const char* key) {
    auto value = CalendarCommand::boolean(at(body, key));
    if (!value) throw CalendarFailure(CalendarFailure::invalid);
    return *value;
}

std::string text(const Json& body, const char* key) {
    const Json* value = at(body, key);
    if (!value || !value->is_string()) throw CalendarFailure(CalendarFailure::invalid);
    return value->get<std::string>();
}

// Never throws: a missing key, null and a value that is not a string all read as absent.
std::optional<std::string> optionalText(const Json& body, const char* key) {
    const Json* value = at(body, key);
    if (!value || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

std::optional<std::string> opIdOf(const Json& body) { return optionalText(body, "opId"); }

bool listed(std::string_view op, std::initializer_list<std::string_view> names) {
    for (auto name : names) {
        if (op == name) return true;
    }
    return false;
}

Json state(const CalendarState& value) { return value.toJson(); }

}  // namespace

Json executeCalendarCommand(const CalendarCommand& command, CalendarEngine& engine,
                            CalendarAdapter& adapter, CalendarCommandHost& host) {
    const std::string& op = command.op();
    const Json& body = command.body();
    const auto opId = opIdOf(body);

    // The meeting operations keep their own receipts in the engine.
    if (opId && !listed(op, {"createEvent", "updateMeeting", "deleteMeeting"})) {
        // Comes before the dispatch, so a repeated command gets its first answer again and has no
        // second effect.
        if (auto stored = engine.remembered(*opId)) return *stored;
    }

    Json reply;
    if (op == "getState") {
        reply = state(engine.state());
    } else if (op == "requestAccess") {
        reply = state(engine.beginAccessRequest());
        // The engine notes the request first. The completion only queues its finishing work on the
        // calendar queue, where this command is still running, so the finish cannot overtake it.
        adapter.requestAccess(host.accessCompletion());
    } else if (op == "events") {
        reply = engine.events(date(body, "from"), date(body, "to"), integer(body, "generation"))
                    .toJson();
    } else if (op == "resolve") {
        // body.at throws the JSON library's own exception when the key is missing, which the
        // bridge answers as "problem" and not as "invalid".
        reply = engine.resolve(SourceRef::fromJson(body.at("ref")));
    } else if (op == "setShown") {
        std::vector<std::string> ids;
        for (const Json& id : body.at("calendarIds")) ids.push_back(id.get<std::string>());
        reply = state(engine.setShown(ids, integer(body, "expectRev")));
    } else if (op == "setWrite") {
        std::vector<ForeignSelection> takeOver;
        // A missing list and a null one both leave takeOver empty, since iterating over a JSON
        // null visits nothing.
        if (const Json* list = at(body, "takeOver")) {
            for (const Json& item : *list) takeOver.push_back(ForeignSelection::fromJson(item));
        }
        // Three cases: absent stays nullopt, which is not the same answer as false.
        std::optional<bool> keep;
        if (at(body, "keep")) keep = boolean(body, "keep");
        reply = state(engine.setWrite(boolean(body, "on"), optionalText(body, "account"),
                                      optionalText(body, "calendarId"), takeOver, keep,
                                      integer(body, "expectRev")));
    } else if (op == "cleanupPrevious") {
        reply = state(engine.cleanupPrevious(boolean(body, "keep"), integer(body, "expectRev")));
    } else if (op == "setOptions") {
        reply =
            state(engine.setFocusEvents(boolean(body, "focusEvents"), integer(body, "expectRev")));
    } else if (op == "answerProblem") {
        reply =
            state(engine.answerProblem(text(body, "problem"), text(body, "choice"),
                                       optionalText(body, "guardId"), integer(body, "expectRev")));
        // The reply goes out now, while the rest of the batch runs later on the host's timer.
        if (engine.hasPendingBatch()) host.scheduleNextBatch();
    } else if (op == "syncTimeboxes") {
        std::vector<TimeboxItem> items;
        for (const Json& item : body.at("items")) items.push_back(TimeboxItem::fromJson(item));
        const Json& props = body.at("props");
        std::optional<std::int64_t> reminder;
        // The key must be there: null means no reminder, and a missing key throws.
        if (!props.at("reminderMin").is_null()) reminder = integer(props, "reminderMin");
        reply = engine.sync(text(body, "epoch"), integer(body, "rev"), text(body, "stateId"),
                            integer(body, "basedOnChangeSeq"), items, text(props, "availability"),
                            reminder);
        if (engine.hasPendingBatch()) host.scheduleNextBatch();
    } else if (op == "changes") {
        // Starts as an array, so that no changes gives [] and not null.
        reply = Json::array();
        for (const MirrorChange& change : engine.changes(integer(body, "after")))
            reply.push_back(change.toJson());
    } else if (op == "ackChanges") {
        reply = state(engine.ackChanges(text(body, "stateId"), integer(body, "upTo")));
    } else if (op == "createEvent") {
        const Json& event = body.at("event");
        // Returns at once, past the storing below, because the engine keeps this receipt itself.
        return engine.createEvent(text(body, "opId"), text(event, "title"), date(event, "start"),
                                  date(event, "end"), integer(body, "expectRev"));
    } else if (op == "wipe") {
        // The timer goes first, so that no round armed earlier continues on the wiped state.
        host.cancelScheduledBatch();
        reply = engine.wipe();
    } else if (op == "updateMeeting") {
        const Json& event = body.at("event");
        reply = engine.updateMeeting(
            text(body, "meetingId"), text(event, "title"), date(event, "start"), date(event, "end"),
            integer(body, "expectedRevision"), integer(body, "expectRev"), text(body, "opId"));
    } else if (op == "deleteMeeting") {
        reply = engine.deleteMeeting(text(body, "meetingId"), integer(body, "expectedRevision"),
                                     integer(body, "expectRev"), text(body, "opId"));
    } else if (op == "writeFocus") {
        const Json& session = body.at("session");
        reply = engine.writeFocus(text(session, "id"), text(session, "title"),
                                  date(session, "startAt"), date(session, "endAt"));
    } else {
        // Reached by an operation name that no branch knows, and then nothing has been done.
        throw CalendarFailure(CalendarFailure::invalid);
    }

    // These two also return before the storing below. A "stale" receipt has to be thrown on each
    // replay too, so the test looks at the reply and not at how the engine came by it.
    if (listed(op, {"updateMeeting", "deleteMeeting"})) {
        // An edit whose event was gone settles with a receipt saying so (the
        // meeting is dropped, so that recovery goes on); the page hears it,
        // first time and on replay, as the failure it is.
        if (reply.is_object() && reply.contains("error") && reply["error"] == "stale")
            throw CalendarFailure(CalendarFailure::stale);
        return reply;
    }
    // Reached only when the operation succeeded. After a throw there is no receipt, so a retry
    // with the same id runs the operation again.
    if (opId) engine.remember(*opId, reply);
    return reply;
}

}  // namespace tovren
