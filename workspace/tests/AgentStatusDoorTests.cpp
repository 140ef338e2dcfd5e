// The agent status door: session records, the ordered refusals, the merge of
// sessions, and the thread-turn rule.
#include "workspace/AgentStatusDoor.h"

#include <nlohmann/json.hpp>
#include "workspace/tests/StoreFixture.h"

namespace tovren::storetest {
namespace {

using Door = AgentStatusDoor;

// Checks the rules by which a posted agent session reaches a task. Small helpers build a valid
// body, and the tests bend it by a few keys. Direct calls to AgentStatusDoor cover the steps: raw
// JSON becomes a bounded record or nothing, a body is applied or refused with a status and reason,
// the record is merged into the task's sessions, and a finished thread turn is judged. The
// AgentStatus tests then post through statusOps and read the store back, to see that an accepted
// post is written and a refused one leaves the revision as it was.
Json session(Json extra = Json::object()) {
    Json s{{"engine", "claude"}, {"sessionId", "s1"},  {"ledgerKey", "ledger:1"}, {"title", "Fix"},
           {"repo", "app"},      {"state", "working"}, {"startedAt", 100},        {"endedAt", 200},
           {"humanTurns", 1},    {"agentTurns", 3}};
    // A null in extra overwrites the key with null and does not remove it. A test that needs a key
    // to be absent has to erase it afterwards.
    for (auto& [k, v] : extra.items()) {
        s[k] = v;
    }
    return s;
}

// The default session ended at 200 and ifOlderThan is 1000, so by default nothing in the body
// itself causes a refusal. Keys in extra are set last and can replace the session or the limit.
Json post(Json sessionValue = session(), Json extra = Json::object()) {
    Json body{{"session", std::move(sessionValue)}, {"ifOlderThan", 1000}};
    for (auto& [k, v] : extra.items()) {
        body[k] = v;
    }
    return body;
}

// Engine and sessionId equal the defaults of session(), because a close must name the session it
// is posted with. Overriding either one is how the tests get the "another session" refusal.
Json close(Json extra = Json::object()) {
    Json c{{"engine", "claude"}, {"sessionId", "s1"}, {"at", 300}};
    for (auto& [k, v] : extra.items()) {
        c[k] = v;
    }
    return c;
}

// Folds a verdict into one string, such as "404 task not found", so a table row can state status
// and reason together. Any verdict other than a refusal reads "apply". A null task stands for one
// that does not exist.
std::string refusal(const Json* task, const Json& body) {
    auto verdict = Door::decide(task, body);
    if (verdict.kind != Door::Verdict::Kind::refuse) {
        return "apply";
    }
    return std::to_string(verdict.status) + " " + verdict.reason;
}

TEST(AgentStatusDoor, SessionRecordsKeepOnlyKnownValidFields) {
    const std::string longText(100, 'x');
    // Each added field tests one rule: text over its limit is cut, the branch is trimmed, and a
    // blank waitingFor, a live that is not a boolean, a kind other than history and an unknown key
    // are dropped. A bad optional field costs only itself; the record is still built.
    const Json posted = session(Json{{"cwd", "/w"},
                                     {"lastText", longText},
                                     {"cloud", true},
                                     {"summary", std::string(130, 's')},
                                     {"waitingFor", "   "},
                                     {"judgedAt", "2025-03-01T09:30:00.123Z"},
                                     {"live", "yes"},
                                     {"kind", "live"},
                                     {"branch", "  feature/x \n"},
                                     {"unknown", 1}});
    auto record = Door::session(&posted);
    ASSERT_TRUE(record);
    EXPECT_EQ((*record)["lastText"], std::string(80, 'x'));
    EXPECT_EQ((*record)["summary"], std::string(120, 's'));
    EXPECT_EQ((*record)["branch"], "feature/x");
    EXPECT_EQ((*record)["judgedAt"], "2025-03-01T09:30:00.123Z");
    EXPECT_EQ((*record)["cloud"], true);
    EXPECT_EQ((*record)["cwd"], "/w");
    for (const char* dropped : {"waitingFor", "live", "kind", "unknown"}) {
        EXPECT_FALSE(record->contains(dropped)) << dropped;
    }

    struct Optional {
        const char* label;
        Json extra;
        const char* key;
        bool kept;
    };
    // The rules differ by field. A branch is trimmed first and then may hold no line break, so
    // "one\ntwo" is dropped, not cut. judgedAt needs a time as well as a date and has a length
    // limit: the 25 characters with an offset pass, the 42 with a long fraction do not. A lone
    // line break is enough for lastText, though not for branch.
    const std::vector<Optional> optional = {
        {"branch with an inner line break", Json{{"branch", "one\ntwo"}}, "branch", false},
        {"branch of blanks", Json{{"branch", " \n "}}, "branch", false},
        {"bare date", Json{{"judgedAt", "2025-03-01"}}, "judgedAt", false},
        {"judgedAt with an offset", Json{{"judgedAt", "2025-03-01T09:30:00+02:00"}}, "judgedAt",
         true},
        {"judgedAt too long", Json{{"judgedAt", "2025-03-01T09:30:00.123456789012345678901Z"}},
         "judgedAt", false},
        {"history kind", Json{{"kind", "history"}}, "kind", true},
        {"lastText line break only is not blank", Json{{"lastText", "\n"}}, "lastText", true},
    };
    for (const auto& c : optional) {
        Json value = session(c.extra);
        auto built = Door::session(&value);
        ASSERT_TRUE(built) << c.label;
        EXPECT_EQ(built->contains(c.key), c.kept) << c.label;
    }
    // Emoji count as one character when cut.
    const std::string face = "\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd";
    // Each face is two code points of four bytes, 8 bytes in all. Ninety of them make 720 bytes
    // and the cut leaves 80 faces, 640 bytes. Counting code points would leave 320 bytes, and
    // counting bytes could split a character.
    std::string faces;
    for (int i = 0; i < 90; ++i) faces += face;
    Json emoji = session(Json{{"lastText", faces}});
    EXPECT_EQ(Door::session(&emoji)->at("lastText").get<std::string>().size(), face.size() * 80);
}

TEST(AgentStatusDoor, SessionRecordsRefuseMissingOrBadRequiredFields) {
    // Every row spoils one required field, and that alone makes session() return nothing. Numbers
    // must be real JSON numbers: the text "100", true and null are all refused. A ledger key
    // starting with "client:" is refused too, although it is a string that is not blank.
    const std::vector<std::pair<const char*, Json>> bad = {
        {"engine", Json{{"engine", "gpt"}}},
        {"blank session id", Json{{"sessionId", " \t"}}},
        {"client ledger key", Json{{"ledgerKey", "client:abc"}}},
        {"numeric title", Json{{"title", 1}}},
        {"repo missing", Json{{"repo", nullptr}}},
        {"unknown state", Json{{"state", "sleeping"}}},
        {"startedAt text", Json{{"startedAt", "100"}}},
        {"endedAt boolean", Json{{"endedAt", true}}},
        {"humanTurns null", Json{{"humanTurns", nullptr}}},
    };
    for (const auto& [label, extra] : bad) {
        Json value = session(extra);
        EXPECT_FALSE(Door::session(&value)) << label;
    }
    Json noAgentTurns = session();
    // Erased, since the "repo missing" row above only sets a null. Both a null and an absent key
    // must be refused.
    noAgentTurns.erase("agentTurns");
    EXPECT_FALSE(Door::session(&noAgentTurns));
    Json notObject = "s1";
    EXPECT_FALSE(Door::session(&notObject));
    EXPECT_FALSE(Door::session(nullptr));
}

TEST(AgentStatusDoor, RefusalsComeInTheirOrder) {
    const Json open{{"id", "t1"}, {"title", "T"}};
    // Works on a copy of the open task, so no row sees the changes of another.
    auto with = [&](Json extra) {
        Json t = open;
        for (auto& [k, v] : extra.items()) t[k] = v;
        return t;
    };
    Json closeWithHistory = post(session(Json{{"kind", "history"}}), Json{{"close", close()}});
    // The session under the newer name is invalid and the one under the older name is valid. The
    // answer must be the refusal: agentSession is read only when session is not there, never as a
    // second try.
    Json bothNames{
        {"session", Json{{"engine", "gpt"}}}, {"agentSession", session()}, {"ifOlderThan", 1000}};
    Json olderName{{"agentSession", session()}, {"ifOlderThan", 1000}};

    struct Case {
        const char* label;
        std::optional<Json> task;
        Json body;
        std::string answer;
    };
    // The body is judged before the task, so a bad session gets 400 even when the task is missing.
    // Then come the missing task, archived, done, work already with the day's agent, a newer
    // stored session and last a dismissed session. Where two reasons hold, the earlier one is
    // given: an archived and done task answers "archived". Moving a check in decide changes which
    // reason the caller sees.
    const std::vector<Case> cases = {
        {"session invalid even for a missing task", std::nullopt, post(Json{{"engine", "x"}}),
         "400 session is invalid"},
        {"session wins over agentSession", open, bothNames, "400 session is invalid"},
        {"older name used alone", open, olderName, "apply"},
        {"ifOlderThan text", open, post(session(), Json{{"ifOlderThan", "1000"}}),
         "400 ifOlderThan must be epoch milliseconds"},
        {"ifOlderThan true", open, post(session(), Json{{"ifOlderThan", true}}),
         "400 ifOlderThan must be epoch milliseconds"},
        {"ifOlderThan null", open, post(session(), Json{{"ifOlderThan", nullptr}}),
         "400 ifOlderThan must be epoch milliseconds"},
        {"ifOlderThan fraction", open, post(session(), Json{{"ifOlderThan", 999.5}}), "apply"},
        {"close null", open, post(session(), Json{{"close", nullptr}}), "apply"},
        {"close empty", open, post(session(), Json{{"close", Json::object()}}),
         "400 close is invalid"},
        {"close id of 201", open,
         post(session(), Json{{"close", close(Json{{"sessionId", std::string(201, 'i')}})}}),
         "400 close is invalid"},
        {"close of another session", open,
         post(session(), Json{{"close", close(Json{{"sessionId", "s2"}})}}),
         "400 close names another session"},
        {"close of another engine", open,
         post(session(), Json{{"close", close(Json{{"engine", "codex"}})}}),
         "400 close names another session"},
        {"history never closes", open, closeWithHistory,
         "400 computer history never closes a task"},
        {"task missing", std::nullopt, post(), "404 task not found"},
        {"archived and done", with(Json{{"archived", true}, {"done", true}}), post(),
         "409 archived"},
        {"closed by an agent", with(Json{{"done", true}, {"agentDone", Json::object()}}), post(),
         "409 already closed"},
        {"done by hand", with(Json{{"done", true}}), post(), "409 done by the person"},
        {"assigned", with(Json{{"assignee", Json::object()}}), post(),
         "409 the task is with the day's agent"},
        {"in review", with(Json{{"review", Json::object()}}), post(),
         "409 the task is with the day's agent"},
        {"thread", with(Json{{"agent", Json{{"thread", Json::object()}}}}), post(),
         "409 the task is with the day's agent"},
        {"opened", with(Json{{"agent", Json{{"openedIn", Json::object()}}}}), post(),
         "409 the task is with the day's agent"},
        {"assignee null is not assigned", with(Json{{"assignee", nullptr}}), post(), "apply"},
        {"newer session stored",
         with(Json{{"agentSessions", Json::array({session(Json{{"endedAt", 1000.5}})})}}), post(),
         "409 a newer session is on the task"},
        {"same age stored",
         with(Json{{"agentSessions", Json::array({session(Json{{"endedAt", 1000}})})}}), post(),
         "apply"},
        {"dismissed session closes nothing", with(Json{{"agentDismissed", Json::array({"s1"})}}),
         post(session(), Json{{"close", close()}}), "409 the person reopened this session"},
        {"dismissed session may still report", with(Json{{"agentDismissed", Json::array({"s1"})}}),
         post(), "apply"},
    };
    // The age rows compare the stored end with ifOlderThan, not with the posted end of 200. A
    // stored end of 1000.5 is above the limit of 1000 and refuses; exactly 1000 applies.
    for (const auto& c : cases) {
        EXPECT_EQ(refusal(c.task ? &*c.task : nullptr, c.body), c.answer) << c.label;
    }
    // The other side of the length limit: an id of 200 characters is a valid close and gets as far
    // as the name comparison, while 201 fails as invalid.
    EXPECT_EQ(
        refusal(&open, post(session(),
                            Json{{"close", close(Json{{"sessionId", std::string(200, 'i')}})}})),
        "400 close names another session");
}

TEST(AgentStatusDoor, MergeKeepsTheTenNewestWithTheIncomingRecordInPlace) {
    Json existing = Json::array();
    // Ends run from 100 for s0 to 109 for s9, so the order of insertion is the reverse of the
    // expected order, newest first.
    for (int i = 0; i < 10; ++i) {
        existing.push_back(
            session(Json{{"sessionId", "s" + std::to_string(i)}, {"endedAt", 100 + i}}));
    }
    // An eleventh with the oldest end is cut off; the first element need not
    // be the posted one.
    Json merged = Door::merge(existing, session(Json{{"sessionId", "new"}, {"endedAt", 50}}));
    // The size is asserted before the elements are read, since indexing past the end of a JSON
    // array is undefined here.
    ASSERT_EQ(merged.size(), 10u);
    EXPECT_EQ(merged[0]["sessionId"], "s9");
    EXPECT_EQ(merged[9]["sessionId"], "s0");

    // A post replaces its namesake; equal times keep the existing one ahead.
    merged = Door::merge(Json::array({session(Json{{"sessionId", "a"}, {"endedAt", 5}}),
                                      session(Json{{"sessionId", "b"}, {"endedAt", 5}})}),
                         session(Json{{"sessionId", "a"}, {"endedAt", 5}, {"state", "finished"}}));
    ASSERT_EQ(merged.size(), 2u);
    // Both ends are 5, so time cannot order them. The old "a" is taken out and the posted one goes
    // behind "b", even though "a" stood first before.
    EXPECT_EQ(merged[0]["sessionId"], "b");
    EXPECT_EQ(merged[1]["state"], "finished");
}

TEST(AgentStatusDoor, SessionsOfATaskFallBackToTheOlderSingleField) {
    Json task{{"agentSession", session(Json{{"sessionId", "old"}})}};
    EXPECT_EQ(Door::sessions(&task).size(), 1u);
    // Neither element is a usable session: one is not an object and the other has a blank id. A
    // list with nothing usable counts as no list, so the older single field still answers.
    task["agentSessions"] = Json::array({"x", Json{{"sessionId", " "}}});
    EXPECT_EQ(Door::sessions(&task)[0]["sessionId"], "old");
    // A blank engine makes the older record unusable as well. The result is then an empty array,
    // not null, just as for a missing task.
    task["agentSession"]["engine"] = " ";
    EXPECT_EQ(Door::sessions(&task), Json::array());
    EXPECT_EQ(Door::sessions(nullptr), Json::array());
}

TEST(AgentStatusDoor, ThreadTurnRule) {
    const Json openTask{{"id", "t"}};
    // A thread that meets every condition for closing: the person owns it, its turn is finished,
    // it has a time, it was opened rather than run, and it has no review yet. The cases below
    // change one of these at a time.
    Json thread{{"owner", "person"}, {"state", "finished"}, {"lastAt", 500},
                {"sessionId", "s1"}, {"engine", "codex"},   {"kind", "opened"}};
    auto turn = Door::threadTurn(openTask, thread, std::nullopt, nullptr);
    EXPECT_EQ(turn.kind, Door::ThreadTurn::Kind::close);
    // Without an end time the turn is dated by the thread's lastAt, 500. When one is passed, as
    // with 700 below, it takes precedence.
    EXPECT_EQ(turn.at, 500);
    EXPECT_EQ(turn.record, (Json{{"engine", "codex"}, {"sessionId", "s1"}, {"at", 500.0}}));

    Json branch = " feature ";
    EXPECT_EQ(Door::threadTurn(openTask, thread, 700.0, &branch).record.get()["branch"], "feature");
    EXPECT_EQ(Door::threadTurn(openTask, thread, 700.0, &branch).at, 700);
    // Trunk names say nothing about where the work was done, so they are left out of the record.
    for (const char* name : {"main", "master", "HEAD"}) {
        Json trunk = name;
        EXPECT_FALSE(Door::threadTurn(openTask, thread, std::nullopt, &trunk)
                         .record.get()
                         .contains("branch"))
            << name;
    }

    // Once the person has dismissed this session the turn may only ask for review, not close the
    // task. The number in the list checks that entries that are not text are passed over.
    Json dismissed{{"id", "t"}, {"agentDismissed", Json::array({1, "s1"})}};
    EXPECT_EQ(Door::threadTurn(dismissed, thread, std::nullopt, nullptr).kind,
              Door::ThreadTurn::Kind::review);
    Json run = thread;
    run["kind"] = "run";
    EXPECT_EQ(Door::threadTurn(openTask, run, std::nullopt, nullptr).kind,
              Door::ThreadTurn::Kind::review);

    struct Case {
        const char* label;
        Json task;
        Json threadChange;
        std::optional<double> endedAt;
    };
    // Each row must give no turn at all. A time has to be a number above zero, so the text "500"
    // and 0 both count as none. A turn is new only if it is later than reviewedAt: 500 against 500
    // is already reviewed, and so is 800 against 900.
    const std::vector<Case> none = {
        {"dispatcher owns it", openTask, Json{{"owner", "dispatcher"}}, std::nullopt},
        {"still working", openTask, Json{{"state", "working"}}, std::nullopt},
        {"task done", Json{{"done", true}}, Json::object(), std::nullopt},
        {"task archived", Json{{"archived", true}}, Json::object(), std::nullopt},
        {"task in review", Json{{"review", Json::object()}}, Json::object(), std::nullopt},
        {"no time", openTask, Json{{"lastAt", "500"}}, std::nullopt},
        {"turn time zero", openTask, Json{{"lastAt", 0}}, std::nullopt},
        {"already reviewed", openTask, Json{{"reviewedAt", 500}}, std::nullopt},
        {"reviewed later", openTask, Json{{"reviewedAt", 900}}, 800.0},
    };
    for (const auto& c : none) {
        Json changed = thread;
        for (auto& [k, v] : c.threadChange.items()) changed[k] = v;
        EXPECT_EQ(Door::threadTurn(c.task, changed, c.endedAt, nullptr).kind,
                  Door::ThreadTurn::Kind::none)
            << c.label;
    }
    Json reviewed = thread;
    // Reviewed at 400 and turned at 500, so this is a later turn and the earlier review does not
    // hold it back.
    reviewed["reviewedAt"] = 400;
    EXPECT_EQ(Door::threadTurn(openTask, reviewed, std::nullopt, nullptr).kind,
              Door::ThreadTurn::Kind::close);
}

class AgentStatus : public StoreFixture {};

TEST_F(AgentStatus, AnAcceptedPostUpdatesTheTaskAndARefusalWritesNothing) {
    // The task starts with only the older single field. The first post must carry that record into
    // agentSessions, giving two, and point agentSession at the newer s1, which ended at 200
    // against 150.
    addTask("t1", Json{{"agentSession", session(Json{{"sessionId", "older"}, {"endedAt", 150}})}});
    auto answer = statusOps.post("local", "t1", post());
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body.get()["agentSessions"].size(), 2u);
    EXPECT_EQ(answer.body.get()["agentSession"]["sessionId"], "s1");
    EXPECT_EQ(revOnDisk(), 2);

    // The same session is posted again, now with a close. The stored s1 does not block it, as its
    // end of 200 is below ifOlderThan, and the close record is kept whole as agentDone.
    auto closed = statusOps.post(
        "local", "t1", post(session(), Json{{"close", close(Json{{"branch", "fix/1"}})}}));
    EXPECT_EQ(closed.status, 200);
    EXPECT_EQ(closed.body.get()["done"], true);
    EXPECT_EQ(closed.body.get()["agentDone"],
              (Json{{"engine", "claude"}, {"sessionId", "s1"}, {"at", 300}, {"branch", "fix/1"}}));

    auto refused = statusOps.post("local", "t1", post());
    EXPECT_EQ(refused.status, 409);
    EXPECT_EQ(refused.body, (Json{{"error", "already closed"}, {"refused", true}}));
    // The close made revision 3, and the refused post after it must not add another.
    EXPECT_EQ(revOnDisk(), 3);

    auto missing = statusOps.post("local", "nope", post());
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body.get()["error"], "task not found");
}

TEST_F(AgentStatus, AClosePostOnARecurringTaskAddsTheNextOccurrence) {
    // Closing has to go through the same recurrence step as other ways of finishing a task: the
    // closed one stays and the next day's is added behind it. The new occurrence starts without
    // the agent's close or sessions; with them it would look already handled.
    addTask("t1", Json{{"recurrence", "daily"}, {"dayISO", "2024-03-04"}});
    statusOps.post("local", "t1", post(session(), Json{{"close", close()}}));
    Json tasks = store.tasks("local");
    ASSERT_EQ(tasks.size(), 2u);
    EXPECT_EQ(tasks[1]["dayISO"], "2024-03-05");
    EXPECT_FALSE(tasks[1].contains("agentDone"));
    EXPECT_FALSE(tasks[1].contains("agentSessions"));
}

}  // namespace
}  // namespace tovren::storetest
