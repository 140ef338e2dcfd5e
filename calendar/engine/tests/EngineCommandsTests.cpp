/*
 * Plays a whole session of page commands against one engine: state, mirroring, a meeting, options,
 * a focus event, a person's move, acknowledgement and a wipe. Each message is parsed, looked up
 * among the stored receipts, dispatched to an engine method and turned into a JSON reply. The
 * session is one chain: later steps reuse the state id, revision, meeting id and change number
 * from earlier replies, so the order of the steps matters. The engine and its in-memory store are
 * checked between commands.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "calendar/engine/CalendarCommand.h"
#include "EngineWorld.h"
#include "support/Crypto.h"

namespace tovren {
namespace {

// The page's commands as the calendar host hands them to the engine:
// validated, replayed from their receipt when the operation id was seen,
// answered as JSON, failures as their code words.
class PageCommands {
public:
    // Keeps a reference, so the engine must outlive this object.
    explicit PageCommands(CalendarEngine& engine) : engine_(engine) {}

    Json send(const Json& message) {
        // Stands outside the try below, so an exception from parsing leaves send() and does not
        // become an error reply.
        CalendarCommand command = CalendarCommand::parse(message);
        const Json& m = command.body();
        const std::string& op = command.op();
        // These commands skip the receipts here. Creating and updating hand their operation id to
        // the engine method itself.
        const bool meetingCommand =
            op == "createEvent" || op == "updateMeeting" || op == "deleteMeeting";
        std::optional<std::string> opId;
        if (m.contains("opId")) opId = m["opId"].get<std::string>();
        if (opId && !meetingCommand) {
            // Runs before the dispatch, so a repeat is answered even if its expected revision has
            // become outdated since.
            if (std::optional<Json> stored = engine_.remembered(*opId)) return *stored;
        }
        Json reply;
        try {
            reply = run(op, m);
        } catch (const CalendarFailure& failure) {
            reply = Json{{"error", std::string(failure.code())}};
            // A problem failure also names the problem, as in {"error": ..., "problem":
            // "mass-delete"}; without a recorded one the reply says "write-failed".
            if (failure.value() == CalendarFailure::problem) {
                reply["problem"] = engine_.file().write.problem.value_or("write-failed");
            }
            return reply;
        }
        // Reached only on success. A failed command leaves no receipt, so sending it again with
        // the same id runs it again.
        if (opId && !meetingCommand) engine_.remember(*opId, reply);
        return reply;
    }

private:
    // Unwraps without a check and so needs a readable date, which parsing the command must have
    // ensured.
    static SystemTime date(const Json& value) { return *CalendarCommand::date(&value); }

    // The message is const, so operator[] cannot add a missing key and requires it to be there.
    // That is why keys a command may omit are tested with contains() first.
    Json run(const std::string& op, const Json& m) {
        if (op == "getState") return engine_.state().toJson();
        if (op == "setWrite") {
            // Values not sent stay empty, which lets the engine tell "not given" from a given
            // value such as keep = false.
            std::optional<std::string> account, calendarId;
            std::optional<bool> keep;
            if (m.contains("account")) account = m["account"].get<std::string>();
            if (m.contains("calendarId")) calendarId = m["calendarId"].get<std::string>();
            if (m.contains("keep")) keep = m["keep"].get<bool>();
            return engine_.setWrite(m["on"], account, calendarId, {}, keep, m["expectRev"])
                .toJson();
        }
        if (op == "setOptions")
            return engine_.setFocusEvents(m["focusEvents"], m["expectRev"]).toJson();
        if (op == "syncTimeboxes") {
            std::vector<TimeboxItem> items;
            for (const Json& item : m["items"]) items.push_back(TimeboxItem::fromJson(item));
            // A null reminder becomes no value; 0 would be passed on as a real reminder.
            std::optional<std::int64_t> reminder;
            if (!m["props"]["reminderMin"].is_null()) reminder = m["props"]["reminderMin"];
            return engine_.sync(m["epoch"], m["rev"], m["stateId"], m["basedOnChangeSeq"], items,
                                m["props"]["availability"], reminder);
        }
        if (op == "changes") {
            Json list = Json::array();
            for (const MirrorChange& c : engine_.changes(m["after"])) list.push_back(c.toJson());
            return Json{{"changes", list}};
        }
        if (op == "ackChanges") return engine_.ackChanges(m["stateId"], m["upTo"]).toJson();
        if (op == "writeFocus") {
            const Json& s = m["session"];
            return engine_.writeFocus(s["id"], s["title"], date(s["startAt"]), date(s["endAt"]));
        }
        if (op == "createEvent") {
            const Json& e = m["event"];
            // The operation id goes in as the meeting's id, so the reply names the meeting by the
            // id the page chose.
            return engine_.createEvent(m["opId"], e["title"], date(e["start"]), date(e["end"]),
                                       m["expectRev"]);
        }
        if (op == "updateMeeting") {
            const Json& e = m["event"];
            return engine_.updateMeeting(m["meetingId"], e["title"], date(e["start"]),
                                         date(e["end"]), m["expectedRevision"], m["expectRev"],
                                         m["opId"]);
        }
        if (op == "events") {
            return engine_.events(date(m["from"]), date(m["to"]), m["generation"]).toJson();
        }
        if (op == "wipe") return engine_.wipe();
        // ADD_FAILURE marks the test as failed but does not stop it, so send() goes on with a null
        // reply.
        ADD_FAILURE() << "no dispatch for " << op;
        return Json();
    }

    CalendarEngine& engine_;
};

// Builds one timebox as the page sends it; the session is fixed to "s", so task "t1" gets the key
// "t1/s".
Json box(const std::string& task, const std::string& title, const std::string& start,
         const std::string& end) {
    return Json{{"key", task + "/s"}, {"taskId", task}, {"sessionUid", "s"},
                {"title", title},     {"start", start}, {"end", end}};
}

// From an empty store through mirroring, a meeting, a focus event, a
// person's edit and a wipe.
TEST(EngineCommands, AnEveningOfThePagesCommands) {
    EngineWorld world;
    // Granted before opening, so the default for writing can already take effect when the host
    // resumes.
    world.store->setAccess(CalendarAccess::full);
    auto engine = world.open();
    engine->resume();  // the host resumes right after construction
    PageCommands page(*engine);
    auto uuid = [] { return makeUuid(); };

    Json state = page.send({{"v", 1}, {"op", "getState"}});
    ASSERT_EQ(state["access"], "full");
    // No setWrite was sent: the default turned writing on and chose the Tovren calendar.
    EXPECT_EQ(state["defaultWrite"], "applied");
    EXPECT_EQ(state["write"]["on"], true);
    EXPECT_EQ(state["write"]["calendarId"], EngineWorld::writeCalendar);
    EXPECT_EQ(state["accounts"], Json::array({"local"}));
    // Mirroring and creating the meeting leave this revision as it is, so the options command
    // below can still expect it.
    std::int64_t rev = state["rev"];

    Json items = Json::array({box("t1", "Write", "2026-03-21T08:00:00Z", "2026-03-21T09:00:00Z"),
                              box("t2", "Read", "2026-03-21T10:00:00Z", "2026-03-21T11:00:00Z")});
    Json sync = {{"v", 1},
                 {"op", "syncTimeboxes"},
                 {"epoch", state["epoch"]},
                 {"rev", 1},
                 {"stateId", state["stateId"]},
                 {"basedOnChangeSeq", 0},
                 {"window", {{"from", "2026-03-20T00:00:00Z"}, {"to", "2026-03-27T00:00:00Z"}}},
                 {"items", items},
                 {"props", {{"availability", "busy"}, {"reminderMin", 10}}}};
    EXPECT_EQ(page.send(sync), (Json{{"ok", true}}));
    // Exactly one marked event for each timebox, so mirroring has neither skipped nor doubled one.
    EXPECT_EQ(world.marked(*engine, "t1/s").size(), 1u);
    EXPECT_EQ(world.marked(*engine, "t2/s").size(), 1u);

    // Serves as both operation id and meeting id, and is needed again for the updates.
    const std::string meetingId = uuid();
    Json created = page.send({{"v", 1},
                              {"op", "createEvent"},
                              {"opId", meetingId},
                              {"expectRev", rev},
                              {"event",
                               {{"title", "Standup"},
                                {"start", "2026-03-21T12:00:00Z"},
                                {"end", "2026-03-21T12:15:00Z"}}}});
    EXPECT_EQ(created["ok"], true);
    EXPECT_EQ(created["meetingId"], meetingId);

    // Kept in a variable so that the identical message can be sent twice. By the second time its
    // expected revision is one behind, and only the receipt makes the reply equal the first.
    Json options = {{"v", 1},
                    {"op", "setOptions"},
                    {"opId", uuid()},
                    {"expectRev", rev},
                    {"focusEvents", true}};
    state = page.send(options);
    EXPECT_EQ(state["focusEvents"], true);
    EXPECT_EQ(state["focusEnabledAt"], "2026-03-20T09:00:00Z");
    EXPECT_EQ(state["rev"], rev + 1);
    // The same command again is answered from its receipt.
    EXPECT_EQ(page.send(options), state);
    rev = state["rev"];

    // Moves the clock from 09:00 to 10:00. The session from 09:15 to 09:45 then begins after focus
    // events were enabled and is over when it is written.
    world.clock.advance(std::chrono::hours(1));
    EXPECT_EQ(page.send({{"v", 1},
                         {"op", "writeFocus"},
                         {"opId", uuid()},
                         {"session",
                          {{"id", "focus-1"},
                           {"title", "Deep work"},
                           {"startAt", "2026-03-20T09:15:00Z"},
                           {"endAt", "2026-03-20T09:45:00Z"}}}}),
              (Json{{"ok", true}}));

    // A person moves a timebox; the store's change poke runs detection.
    const std::string moved = engine->file().map.at("t1/s").itemId;
    world.store->personMove(moved, at("2026-03-21T14:00:00Z"), at("2026-03-21T15:00:00Z"));
    engine->detect();
    Json feed = page.send({{"v", 1}, {"op", "changes"}, {"after", 0}});
    // The feed holds the person's move alone; the engine's own writes are not reported as changes.
    ASSERT_EQ(feed["changes"].size(), 1u);
    EXPECT_EQ(feed["changes"][0]["kind"], "moved");
    EXPECT_EQ(feed["changes"][0]["start"], "2026-03-21T14:00:00Z");
    // The reply replaces the state, but its id is unchanged, so it can still be compared with the
    // one after the wipe.
    state = page.send({{"v", 1},
                       {"op", "ackChanges"},
                       {"opId", uuid()},
                       {"stateId", state["stateId"]},
                       {"upTo", feed["changes"][0]["seq"]}});
    EXPECT_EQ(state["ackedSeq"], 1);

    // A meeting starts at revision 1, and this update makes it 2. It is separate from the settings
    // revision, which is checked as well.
    Json updated = page.send({{"v", 1},
                              {"op", "updateMeeting"},
                              {"opId", uuid()},
                              {"meetingId", meetingId},
                              {"expectedRevision", 1},
                              {"expectRev", rev},
                              {"event",
                               {{"title", "Standup (late)"},
                                {"start", "2026-03-21T12:30:00Z"},
                                {"end", "2026-03-21T12:45:00Z"}}}});
    EXPECT_EQ(updated, (Json{{"ok", true}, {"meetingId", meetingId}, {"revision", 2}}));
    // A stale revision comes back as the page's code word.
    EXPECT_EQ(page.send({{"v", 1},
                         {"op", "updateMeeting"},
                         {"opId", uuid()},
                         {"meetingId", meetingId},
                         {"expectedRevision", 1},
                         {"expectRev", rev},
                         {"event",
                          {{"title", "Again"},
                           {"start", "2026-03-21T12:30:00Z"},
                           {"end", "2026-03-21T12:45:00Z"}}}}),
              (Json{{"error", "stale"}}));

    Json events = page.send({{"v", 1},
                             {"op", "events"},
                             {"from", "2026-03-21T00:00:00Z"},
                             {"to", "2026-03-22T00:00:00Z"},
                             {"generation", 4}});
    // The application's own marked events stay hidden; the meeting shows.
    ASSERT_EQ(events["events"].size(), 1u);
    EXPECT_EQ(events["events"][0]["title"], "Standup (late)");

    Json wiped = page.send({{"v", 1}, {"op", "wipe"}, {"opId", uuid()}});
    EXPECT_EQ(wiped, (Json{{"ok", true}, {"eventsRemoved", true}}));
    // Looks for marks, not for an empty calendar, so an event without a URL would be accepted. The
    // URL is read only when the expectation fails, and then it has a value.
    for (const auto& e : world.store->eventsIn(EngineWorld::writeCalendar)) {
        EXPECT_FALSE(e.url) << "a marked event is left: " << *e.url;
    }
    // The new document has its default set to "off", so writing does not switch itself on again as
    // it did at the start. The change number is back at 0, and the new state id tells the page
    // that its old numbers no longer apply.
    Json after = page.send({{"v", 1}, {"op", "getState"}});
    EXPECT_NE(after["stateId"], state["stateId"]);
    EXPECT_EQ(after["write"]["on"], false);
    EXPECT_EQ(after["defaultWrite"], "off");
    EXPECT_EQ(after["meetings"], Json::array());
    EXPECT_EQ(after["changeSeq"], 0);
}

}  // namespace
}  // namespace tovren
