// Mirrored agent threads: validation, session checks, ownership, reviews,
// closes, and the person taking a thread over.
#include "workspace/tests/StoreFixture.h"

#include <nlohmann/json.hpp>

namespace tovren::storetest {
namespace {

// Tests here share task t1 and mostly follow one pattern: setTask plants the agent state a case
// needs, post mirrors a thread onto it, and the returned task is checked. Ownership decides much
// of the outcome, so many tests first post two human turns to make the person the owner.
class ThreadMirror : public StoreFixture {
protected:
    // Uses up revision 1, which the revision checks below count from.
    void SetUp() override { addTask(); }

    // Starts from a valid body and overwrites whole top-level keys with those in extra. It can't
    // take a key away, so a test for a missing field has to erase it afterwards.
    static Json mirror(Json extra = Json::object()) {
        Json body{{"sessionId", "s1"},
                  {"engine", "claude"},
                  {"state", "working"},
                  {"kind", "run"},
                  {"lastAt", 100}};
        for (auto& [k, v] : extra.items()) body[k] = v;
        return body;
    }
    Json post(Json extra = Json::object()) {
        return threadOps.mirror("local", "t1", mirror(std::move(extra)));
    }
    // Merges at the top level only: passing agent replaces the entire agent object, including any
    // thread mirrored earlier. The result is stored raw, which leaves the revision as it was.
    void setTask(Json fields) {
        Json task = taskOps.task("local", "t1");
        for (auto& [k, v] : fields.items()) task[k] = v;
        storeTaskRaw(task);
    }
    // Folds an outcome into one string: "none" for success, the reason for a launch conflict, and
    // otherwise the name of the error case. That lets one comparison tell "other-session" from
    // "taskNotFound".
    std::string conflict(const std::function<void()>& action) {
        auto error = storeError(action);
        if (!error) return "none";
        return error->errorCase() == LocalStoreError::Case::launchConflict
                   ? error->reason()
                   : LocalStoreError::name(error->errorCase());
    }
};

TEST_F(ThreadMirror, BodiesAreValidated) {
    // Each entry spoils an otherwise valid body. Booleans are refused for lastAt and humanTurns
    // instead of being read as 0 or 1, and kind "opened" is acceptable only with a non-empty
    // openId.
    const std::vector<std::pair<const char*, Json>> bad = {
        {"empty session", Json{{"sessionId", ""}}},
        {"numeric session", Json{{"sessionId", 1}}},
        {"engine", Json{{"engine", "gpt"}}},
        {"state", Json{{"state", "done"}}},
        {"kind", Json{{"kind", "loop"}}},
        {"lastAt text", Json{{"lastAt", "100"}}},
        {"lastAt boolean", Json{{"lastAt", true}}},
        {"opened without openId", Json{{"kind", "opened"}}},
        {"opened with empty openId", Json{{"kind", "opened"}, {"openId", ""}}},
        {"humanTurns boolean", Json{{"humanTurns", true}}},
    };
    for (const auto& [label, extra] : bad) {
        SCOPED_TRACE(label);
        EXPECT_STORE_ERROR(post(extra), invalidThread);
    }
    Json missing = mirror();
    missing.erase("lastAt");
    EXPECT_STORE_ERROR(threadOps.mirror("local", "t1", missing), invalidThread);
    EXPECT_STORE_ERROR(threadOps.mirror("local", "nope", mirror()), taskNotFound);
    // Still the revision from SetUp: a rejected body must leave no trace in the document.
    EXPECT_EQ(revOnDisk(), 1);
    // A humanTurns that is not a number counts as absent.
    EXPECT_FALSE(post(Json{{"humanTurns", "3"}})["agent"]["thread"].contains("humanTurns"));
}

TEST_F(ThreadMirror, TwoHumanTurnsHandTheRunToThePerson) {
    // The agent is waiting on a question in the same session, so the post is accepted and there is
    // something to clear.
    setTask(Json{{"agent", Json{{"state", "waiting"},
                                {"question", "?"},
                                {"askedAt", 5},
                                {"forAgent", "x"},
                                {"sessionId", "s1"}}}});
    Json task = post(Json{{"humanTurns", 2}});
    // This reference points into task, so task must not be reassigned while thread is in use.
    const Json& thread = task["agent"]["thread"];
    EXPECT_EQ(thread["owner"], "person");
    EXPECT_EQ(thread["ownedBy"], "turn");
    EXPECT_EQ(thread["ownedAt"], startMillis);
    EXPECT_EQ(thread["humanTurns"], 2);
    // The takeover clears the agent's state, question, askedAt and forAgent, leaving just the
    // session id beside the thread.
    EXPECT_EQ(task["agent"], (Json{{"sessionId", "s1"}, {"thread", thread}}));
}

TEST_F(ThreadMirror, TurnsAreCountedAsWholeNumbersAndNeverGoDown) {
    // The fraction is cut off, not rounded: 1.9 becomes 1, which is below the two turns that hand
    // the thread over. Rounding would have made the person the owner.
    Json task = post(Json{{"humanTurns", 1.9}});
    EXPECT_EQ(task["agent"]["thread"]["owner"], "dispatcher");
    EXPECT_EQ(task["agent"]["thread"]["humanTurns"], 1);
    post(Json{{"humanTurns", 5}});
    // Moves the clock so that a second stamping of ownedAt would show up as startMillis + 1.
    advance(1);
    task = post(Json{{"humanTurns", 3}});
    // The stored count is the higher of old and new, here 5 against a posted 3, so a late or
    // partial report can't lower it.
    EXPECT_EQ(task["agent"]["thread"]["humanTurns"], 5);
    EXPECT_EQ(task["agent"]["thread"]["ownedAt"], startMillis);  // taken over once
}

TEST_F(ThreadMirror, UnreadKeepsTheStoredState) {
    // With no stored state to keep, the first "unread" is stored itself. Once "needs-you" is
    // stored, a further "unread" leaves it alone.
    EXPECT_EQ(post(Json{{"state", "unread"}})["agent"]["thread"]["state"], "unread");
    post(Json{{"state", "needs-you"}});
    EXPECT_EQ(post(Json{{"state", "unread"}})["agent"]["thread"]["state"], "needs-you");
}

TEST_F(ThreadMirror, OneTaskCarriesOneSession) {
    post();
    EXPECT_EQ(conflict([&] { post(Json{{"sessionId", "s2"}}); }), "other-session");
    // The first half finds the clash in the mirrored thread. The second starts over and puts the
    // session in the agent object instead, which must block the post just the same.
    store.wipe();
    addTask();
    setTask(Json{{"agent", Json{{"sessionId", "s0"}}}});
    EXPECT_EQ(conflict([&] { post(); }), "other-session");
    // A refused post leaves the agent exactly as it was, with no thread added.
    EXPECT_EQ(taskOps.task("local", "t1")["agent"], (Json{{"sessionId", "s0"}}));
}

TEST_F(ThreadMirror, AnOpenedThreadNeedsItsReservation) {
    Json opened{{"kind", "opened"}, {"openId", "open-1"}};
    EXPECT_EQ(conflict([&] { post(opened); }), "not-opened");
    // The open id matches, but the reservation is for codex while the body says claude, so it
    // doesn't count.
    setTask(Json{
        {"agent",
         Json{{"openedIn", Json{{"openId", "open-1"}, {"app", "codex"}, {"at", startMillis}}}}}});
    EXPECT_EQ(conflict([&] { post(opened); }), "not-opened");
    // Now the app matches and the open id doesn't. Both must agree before the thread is accepted.
    setTask(Json{
        {"agent",
         Json{{"openedIn", Json{{"openId", "open-2"}, {"app", "claude"}, {"at", startMillis}}}}}});
    EXPECT_EQ(conflict([&] { post(opened); }), "not-opened");
    // Both match. The differing sessionId would stop a thread of kind "run" with "other-session",
    // but it doesn't stop an opened one.
    setTask(
        Json{{"agent",
              Json{{"openedIn", Json{{"openId", "open-1"}, {"app", "claude"}, {"at", startMillis}}},
                   {"sessionId", "other"}}}});
    // An opened thread belongs to the person from the start, whatever the
    // agent's last run session was.
    Json task = post(opened);
    EXPECT_EQ(task["agent"]["thread"]["owner"], "person");
    // ownedBy records how a thread was taken over, and here no takeover took place.
    EXPECT_FALSE(task["agent"]["thread"].contains("ownedBy"));
}

TEST_F(ThreadMirror, AFinishedPersonThreadRaisesOneReview) {
    setTask(Json{{"agent", Json{{"origin", "picked"}}}});
    // Two turns make the person the owner, which sets up the review on finishing.
    post(Json{{"humanTurns", 2}});
    Json task = post(Json{{"state", "finished"}, {"lastAt", 400}});
    // With neither a launch plan nor an assignee, the run id is built as "thread-" plus the
    // session id. No endedAt was posted, so lastAt, 400, serves as the end time, and the origin is
    // carried over from the agent.
    EXPECT_EQ(task["review"], (Json{{"runId", "thread-s1"},
                                    {"engine", "claude"},
                                    {"message", "Claude finished in the thread."},
                                    {"endedAt", 400.0},
                                    {"sessionId", "s1"},
                                    {"origin", "picked"}}));
    // The thread remembers the end time it raised the review for, which ties the two together.
    EXPECT_EQ(task["agent"]["thread"]["reviewedAt"], 400.0);

    // The person resumes that session: the review is withdrawn.
    task = post(Json{{"state", "working"}, {"lastAt", 450}});
    EXPECT_FALSE(task.contains("review"));
    // A later finish raises a new one, with the posted end time.
    task = post(Json{{"state", "finished"}, {"lastAt", 460}, {"endedAt", 500}});
    // A posted endedAt takes precedence over lastAt: 500, not 460.
    EXPECT_EQ(task["review"]["endedAt"], 500.0);
}

TEST_F(ThreadMirror, AReviewWhoseTimeDiffersIsKeptOnResume) {
    post(Json{{"humanTurns", 2}});
    post(Json{{"state", "finished"}, {"lastAt", 400}});
    Json task = taskOps.task("local", "t1");
    // The thread's reviewedAt is 400, so a review ending at 399 is no longer recognised as the one
    // it raised, and resuming must not remove it.
    task["review"]["endedAt"] = 399;
    storeTaskRaw(task);
    EXPECT_TRUE(post(Json{{"state", "working"}})["review"].is_object());
}

TEST_F(ThreadMirror, TurnTimeZeroRaisesNoReview) {
    post(Json{{"humanTurns", 2}, {"lastAt", 0}});
    // A time of zero counts as no end time, so neither the review nor its marker on the thread is
    // written, although the person owns the thread.
    Json task = post(Json{{"state", "finished"}, {"lastAt", 0}});
    EXPECT_FALSE(task.contains("review"));
    EXPECT_FALSE(task["agent"]["thread"].contains("reviewedAt"));
}

TEST_F(ThreadMirror, TheReviewNamesTheRunFromThePlanThenTheAssignee) {
    struct Case {
        const char* label;
        Json fields;
        Json extra;
        const char* runId;
    };
    // The order of precedence is launch plan, assignee, session. The last case has a launch plan
    // too, yet an opened thread ignores it. That case lists s1 in agentDismissed and gets a
    // review, whereas the finished opened thread in the next test has no such list and closes its
    // task instead.
    const std::vector<Case> cases = {
        {"launch plan first",
         Json{{"agent", Json{{"launch", Json{{"runId", "run-plan"}}}}},
              {"assignee", Json{{"runId", "run-a"}}}},
         Json::object(), "run-plan"},
        {"then assignee", Json{{"assignee", Json{{"runId", "run-a"}}}}, Json::object(), "run-a"},
        {"else the session", Json::object(), Json::object(), "thread-s1"},
        {"opened always the session",
         Json{{"agent",
               Json{{"launch", Json{{"runId", "run-plan"}}},
                    {"openedIn", Json{{"openId", "o-1"}, {"app", "claude"}, {"at", startMillis}}}}},
              {"agentDismissed", Json::array({"s1"})}},
         Json{{"kind", "opened"}, {"openId", "o-1"}}, "thread-s1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Each case needs an untouched task, because a thread or review left from the previous
        // case would affect the next.
        store.wipe();
        addTask();
        setTask(c.fields);
        Json extra = c.extra;
        // The first post gives the thread to the person and the second finishes it, with a
        // non-zero lastAt so that a review can be raised.
        extra["humanTurns"] = 2;
        post(extra);
        extra["state"] = "finished";
        extra["lastAt"] = 900;
        EXPECT_EQ(post(extra)["review"]["runId"], c.runId);
    }
}

TEST_F(ThreadMirror, AFinishedOpenedThreadClosesTheTaskInTwoWrites) {
    setTask(
        Json{{"recurrence", "none"},
             {"agent",
              Json{{"openedIn", Json{{"openId", "o-1"}, {"app", "codex"}, {"at", startMillis}}}}}});
    Json opened{{"kind", "opened"}, {"openId", "o-1"}, {"engine", "codex"}};
    post(opened);
    // SetUp and the first post account for the two revisions; the raw store in setTask adds none.
    EXPECT_EQ(revOnDisk(), 2);
    opened["state"] = "finished";
    opened["lastAt"] = 700;
    opened["branch"] = "fix/login";
    Json task = post(opened);
    // Finishing takes revisions 3 and 4 within one post, and the returned task shows the state
    // after the second write.
    EXPECT_EQ(revOnDisk(), 4);
    EXPECT_EQ(task["done"], true);
    // The agentDone record takes the place of a review. Its time is the posted lastAt, 700, and
    // the branch is copied from the body.
    EXPECT_EQ(
        task["agentDone"],
        (Json{{"engine", "codex"}, {"sessionId", "s1"}, {"at", 700.0}, {"branch", "fix/login"}}));
    EXPECT_FALSE(task.contains("review"));
    // Completing the task lapses the reservation and drops the opened thread.
    EXPECT_FALSE(task["agent"].contains("openedIn"));
    EXPECT_FALSE(task["agent"].contains("thread"));
    // The open id is moved here from the dropped reservation, so the task still records which
    // opening was closed.
    EXPECT_EQ(task["agent"]["closedOpenIds"], Json::array({"o-1"}));
}

TEST_F(ThreadMirror, TakingTheThreadOver) {
    // The task has no agent yet, so no session matches s1. That is reported as a conflict, while
    // an unknown task is reported as taskNotFound.
    EXPECT_EQ(conflict([&] { threadOps.takeOwner("local", "t1", "s1"); }), "other-session");
    EXPECT_EQ(conflict([&] { threadOps.takeOwner("local", "nope", "s1"); }), "taskNotFound");

    setTask(
        Json{{"agent",
              Json{{"sessionId", "s1"}, {"state", "waiting"}, {"question", "?"}, {"askedAt", 1}}}});
    EXPECT_EQ(conflict([&] { threadOps.takeOwner("local", "t1", "s1"); }),
              "other-session");  // no engine
    // Adds the missing engine, which the takeover needs to build a thread when none was mirrored.
    setTask(Json{{"agent", Json{{"sessionId", "s1"},
                                {"engine", "claude"},
                                {"state", "waiting"},
                                {"question", "?"},
                                {"askedAt", 1},
                                {"forAgent", "x"}}}});
    EXPECT_EQ(conflict([&] { threadOps.takeOwner("local", "t1", "s2"); }), "other-session");

    Json task = threadOps.takeOwner("local", "t1", "s1");
    // The thread is built from the agent's session and engine, with the current time as lastAt and
    // ownedAt. ownedBy is "jump" here, against "turn" for a takeover by human turns, and the
    // pending question is cleared in the same way.
    EXPECT_EQ(task["agent"], (Json{{"sessionId", "s1"},
                                   {"engine", "claude"},
                                   {"thread", Json{{"engine", "claude"},
                                                   {"sessionId", "s1"},
                                                   {"kind", "run"},
                                                   {"state", "needs-you"},
                                                   {"lastAt", startMillis},
                                                   {"owner", "person"},
                                                   {"ownedBy", "jump"},
                                                   {"ownedAt", startMillis}}}}));
    const auto rev = revOnDisk();
    // Taking over a thread the person already owns returns the same task and writes nothing, so
    // repeating the call is harmless.
    EXPECT_EQ(threadOps.takeOwner("local", "t1", "s1"), task);
    EXPECT_EQ(revOnDisk(), rev);
}

TEST_F(ThreadMirror, TakingOverAMirroredThreadKeepsItsFields) {
    // One turn is below the handover limit, so the dispatcher still owns the thread when takeOwner
    // runs.
    post(Json{{"state", "gone"}, {"humanTurns", 1}});
    advance(10);
    Json task = threadOps.takeOwner("local", "t1", "s1");
    const Json& thread = task["agent"]["thread"];
    // An existing thread keeps its state; "needs-you" appeared in the previous test because that
    // thread had to be built.
    EXPECT_EQ(thread["state"], "gone");
    EXPECT_EQ(thread["humanTurns"], 1);
    EXPECT_EQ(thread["owner"], "person");
    // The stamp is the moment of the takeover, ten milliseconds after the thread was mirrored.
    EXPECT_EQ(thread["ownedAt"], startMillis + 10);
}

}  // namespace
}  // namespace tovren::storetest
