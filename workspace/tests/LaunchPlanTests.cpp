// Launch plans and the daemon's reports on pending launches.
#include "workspace/tests/StoreFixture.h"

#include <nlohmann/json.hpp>

namespace tovren::storetest {
namespace {

// Drives launchOps against one stored task, t1, and checks what lands in its agent object and
// assignee. A save replaces agent.launch, puts an entry at the front of agent.launches and logs
// the run in agent.launchLog. A daemon report is then matched by runId; depending on its status it
// assigns the agent, records an outcome or settles the log entry. Tests save first and plant
// pendingLaunch afterwards through setAgent, which leaves the saved plan in place. Answers are
// compared as text through outcome, with "ok" for an accepted call.
class LaunchPlans : public StoreFixture {
protected:
    // The title is copied into the entries of agent.launches, so changing it here breaks the
    // saving test.
    void SetUp() override { addTask("t1", Json{{"title", "Fix login"}}); }

    // Keys in extra are written after the defaults, so they can add a field such as repo or
    // replace one, as engine "gpt" replaces "claude" in the validation cases.
    static Json plan(const std::string& runId, Json extra = Json::object()) {
        Json p{{"runId", runId}, {"engine", "claude"}, {"cwd", "/work/app"}};
        for (auto& [k, v] : extra.items()) p[k] = v;
        return p;
    }
    // Both expectations default to an explicit null because the keys have to be present: null says
    // there is no earlier plan or no answered question, while a missing key is refused as
    // invalidLaunch.
    static Json body(Json planValue, Json expect = nullptr, Json answered = nullptr) {
        return Json{{"plan", std::move(planValue)},
                    {"expectRunId", std::move(expect)},
                    {"answeredAskedAt", std::move(answered)}};
    }
    // The default null for expect suits a first plan. Replacing a plan needs the current runId, or
    // the answer is plan-moved.
    Json save(const std::string& runId, Json expect = nullptr, Json answered = nullptr) {
        return launchOps.save("local", "t1",
                              body(plan(runId), std::move(expect), std::move(answered)));
    }
    // Returns a copy, or an empty object when the task has no agent, so edits to the result stay
    // local until setAgent stores them.
    Json agent() { return taskOps.task("local", "t1").value("agent", Json::object()); }
    // Hands back the task that applyPending returns, so a test can read the assignee and the agent
    // from the same answer.
    Json report(const std::string& runId, const std::string& status, Json extra = Json::object()) {
        Json b{{"runId", runId}, {"status", status}};
        for (auto& [k, v] : extra.items()) b[k] = v;
        return launchOps.applyPending("local", "t1", b);
    }
};

TEST_F(LaunchPlans, PlansAndBodiesAreValidated) {
    struct Case {
        const char* label;
        Json body;
        const char* answer;
    };
    // Erasing the key is not the same as passing null: null is a valid expectation, absence is
    // not.
    Json noExpect = body(plan("run-123456"));
    noExpect.erase("expectRunId");
    Json noAnswer = body(plan("run-123456"));
    noAnswer.erase("answeredAskedAt");
    // Row order matters. The refused rows must leave t1 without a plan, or the last row, which
    // expects none, would get plan-moved instead of ok. That last row then stores run-12.
    const std::vector<Case> cases = {
        {"five characters", body(plan("run-1")), "invalidLaunch"},
        {"a dot", body(plan("run.123456")), "invalidLaunch"},
        {"65 characters", body(plan(std::string(65, 'r'))), "invalidLaunch"},
        {"engine", body(plan("run-123456", Json{{"engine", "gpt"}})), "invalidLaunch"},
        {"tilde folder", body(plan("run-123456", Json{{"cwd", "~/work"}})), "invalidLaunch"},
        {"no plan", Json{{"expectRunId", nullptr}, {"answeredAskedAt", nullptr}}, "invalidLaunch"},
        {"expectRunId missing", noExpect, "invalidLaunch"},
        {"answeredAskedAt missing", noAnswer, "invalidLaunch"},
        {"expectRunId number", body(plan("run-123456"), 5), "invalidLaunch"},
        {"answeredAskedAt boolean", body(plan("run-123456"), nullptr, true), "invalidLaunch"},
        {"six characters", body(plan("run-12")), "ok"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outcome([&] { launchOps.save("local", "t1", c.body); }), std::string(c.answer))
            << c.label;
    }
    // 64 characters is the longest id accepted, one below the 65 refused above. The save expects
    // run-12 because the last row left that plan in place.
    EXPECT_EQ(
        outcome([&] { launchOps.save("local", "t1", body(plan(std::string(64, 'r')), "run-12")); }),
        "ok");
    EXPECT_EQ(outcome([&] { launchOps.save("local", "nope", body(plan("run-123456"))); }),
              "taskNotFound");
}

TEST_F(LaunchPlans, SavingRecordsThePlanTheLaunchAndTheLog) {
    // The save has to remove state and question, which belong to the earlier run, but keep the
    // unrelated forAgent.
    setAgent(Json{{"state", "waiting"}, {"question", "?"}, {"forAgent", "keep"}});
    Json saved = launchOps.save("local", "t1",
                                body(plan("run-aaaaaa", Json{{"repo", "app"}, {"model", "big"}})));
    EXPECT_EQ(saved, plan("run-aaaaaa", Json{{"repo", "app"}, {"model", "big"}}));
    Json a = agent();
    EXPECT_EQ(a["launch"], saved);
    // The entry combines sources: runId, engine and repo from the plan, title from the task, at
    // from the clock. The plan's model and cwd are left out, and this exact comparison fails if
    // they appear.
    EXPECT_EQ(a["launches"], Json::array({Json{{"runId", "run-aaaaaa"},
                                               {"engine", "claude"},
                                               {"at", startMillis},
                                               {"repo", "app"},
                                               {"title", "Fix login"}}}));
    // A new log entry holds just the runId. It gains settledAt when the run ends, and until then
    // the task counts as busy.
    EXPECT_EQ(a["launchLog"], Json::array({Json{{"runId", "run-aaaaaa"}}}));
    EXPECT_FALSE(a.contains("state"));
    EXPECT_FALSE(a.contains("question"));
    EXPECT_EQ(a["forAgent"], "keep");

    // The newest launch goes to the front, so index 0 is now run-bbbbbb. Its plan names no repo,
    // and the entry reads as null there.
    save("run-bbbbbb", "run-aaaaaa");
    EXPECT_TRUE(agent()["launches"][0]["repo"].is_null());
}

TEST_F(LaunchPlans, ThePlanMovesOnlyWithTheCallersKnowledge) {
    // Naming an earlier plan when the task has none is refused too, so the expectation must match
    // in both directions.
    EXPECT_EQ(outcome([&] { save("run-aaaaaa", "run-zzzzzz"); }), "plan-moved");
    save("run-aaaaaa");
    // Taken before the repeated save, to show that resending the current plan writes nothing.
    const auto rev = revOnDisk();
    // The same plan again is harmless, even with a stale expectation.
    EXPECT_EQ(save("run-aaaaaa", "run-stale0"), plan("run-aaaaaa"));
    EXPECT_EQ(revOnDisk(), rev);
    // Null claims that no plan exists, which is wrong once run-aaaaaa is stored. The refusals
    // leave that plan current, so the last save can still name it.
    EXPECT_EQ(outcome([&] { save("run-bbbbbb"); }), "plan-moved");
    EXPECT_EQ(outcome([&] { save("run-bbbbbb", "run-stale0"); }), "plan-moved");
    EXPECT_EQ(outcome([&] { save("run-bbbbbb", "run-aaaaaa"); }), "ok");
}

TEST_F(LaunchPlans, ClosedTasksAndTasksOpenedWithinADayRefuse) {
    setAgent(Json::object(), Json{{"archived", true}});
    EXPECT_EQ(outcome([&] { save("run-aaaaaa"); }), "task-closed");
    // archived is set back to false so that done alone causes this refusal.
    setAgent(Json::object(), Json{{"archived", false}, {"done", true}});
    EXPECT_EQ(outcome([&] { save("run-aaaaaa"); }), "task-closed");

    // The task is reopened, which leaves openedIn as the one reason to refuse. Its time equals the
    // current clock, as nothing has advanced it yet.
    setAgent(Json{{"openedIn", Json{{"openId", "o-1"}, {"app", "claude"}, {"at", startMillis}}}},
             Json{{"done", false}});
    advance(23 * 3'600'000LL);
    EXPECT_EQ(outcome([&] { save("run-aaaaaa"); }), "opened");
    // 23 hours plus 3,599,999 ms makes 86,399,999 ms, one short of a day, and the save is still
    // refused. The next millisecond reaches 86,400,000 and frees the task, so the limit itself no
    // longer counts as within the day.
    advance(3'600'000LL - 1);
    EXPECT_EQ(outcome([&] { save("run-aaaaaa"); }), "opened");
    advance(1);
    EXPECT_EQ(outcome([&] { save("run-aaaaaa"); }), "ok");
}

TEST_F(LaunchPlans, TheAgentsQuestionMustBeAnswered) {
    setAgent(Json{{"askedAt", 5000}});
    // Without an answer the caller has not seen the question, so the save must not wipe it
    // unnoticed.
    EXPECT_EQ(outcome([&] { save("run-aaaaaa"); }), "stale-question");
    EXPECT_EQ(outcome([&] { save("run-aaaaaa", nullptr, 5001); }), "stale-question");
    // The fraction does not count: 5000.7 matches 5000. Rounding up would give 5001, which was
    // refused just above.
    EXPECT_EQ(outcome([&] { save("run-aaaaaa", nullptr, 5000.7); }), "ok");
    // An accepted save closes the question, so the same answer cannot be used for the next plan.
    EXPECT_FALSE(agent().contains("askedAt"));
    // An answer when no question is open is stale too.
    EXPECT_EQ(outcome([&] { save("run-bbbbbb", "run-aaaaaa", 5000); }), "stale-question");
}

TEST_F(LaunchPlans, TheLaunchListKeepsThreeAndThePendingOne) {
    save("run-000001");
    // Marks the oldest run as pending before newer ones push it out. Without this it would be
    // dropped like run-000002.
    setAgent(Json{{"pendingLaunch", Json{{"runId", "run-000001"}}}});
    save("run-000002", "run-000001");
    save("run-000003", "run-000002");
    save("run-000004", "run-000003");
    save("run-000005", "run-000004");
    Json runs = Json::array();
    // Copied into a named value because agent() returns a temporary; looping directly over a part
    // of it could leave the loop reading a destroyed object.
    const Json launches = agent()["launches"];
    for (const Json& entry : launches) runs.push_back(entry["runId"]);
    // Newest first: 5, 4 and 3 fill the three places, 2 is dropped, and 1 follows as a fourth
    // entry because it is pending.
    EXPECT_EQ(runs, Json::array({"run-000005", "run-000004", "run-000003", "run-000001"}));
    // The log is not cut to the length of the launch list, so runs gone from the list can still be
    // settled.
    EXPECT_EQ(agent()["launchLog"].size(), 5u);
}

TEST_F(LaunchPlans, ReportsForAnotherRunChangeNothing) {
    save("run-aaaaaa");
    setAgent(Json{{"pendingLaunch", Json{{"runId", "run-aaaaaa"}}}});
    const auto rev = revOnDisk();
    // The report is well formed but names a run that is neither pending nor logged, so it is
    // answered with the unchanged task instead of an error.
    Json task = report("run-bbbbbb", "started");
    EXPECT_EQ(task["agent"]["pendingLaunch"]["runId"], "run-aaaaaa");
    EXPECT_EQ(revOnDisk(), rev);
    EXPECT_EQ(outcome([&] { report("", "started"); }), "invalidPendingLaunch");
    EXPECT_EQ(outcome([&] { report("run-aaaaaa", "begun"); }), "invalidPendingLaunch");
    EXPECT_EQ(
        outcome([&] {
            // The one-character runId is not what gets refused here; the missing task decides the
            // answer.
            launchOps.applyPending("local", "nope", Json{{"runId", "r"}, {"status", "settled"}});
        }),
        "taskNotFound");
}

TEST_F(LaunchPlans, AStartedReportMakesTheAgentTheAssignee) {
    save("run-aaaaaa");
    // request.by "dispatcher" is what turns the origin into "picked"; without it the next test
    // gets "handed". lastOutcome is planted to show that a successful start clears it.
    setAgent(Json{
        {"pendingLaunch", Json{{"runId", "run-aaaaaa"}, {"request", Json{{"by", "dispatcher"}}}}},
        {"lastOutcome", Json{{"outcome", "interrupted"}}}});
    // Moves the clock off the save time, so that since must come from the moment of the report.
    advance(50);
    Json task = report("run-aaaaaa", "started",
                       Json{{"engine", "codex"}, {"cwd", "/wt/1"}, {"runnerId", "r-9"}});
    // The extra parentheses are needed: the preprocessor does not treat braces as grouping and
    // would split the macro arguments at the commas.
    EXPECT_EQ(task["assignee"], (Json{{"kind", "agent"},
                                      {"engine", "codex"},
                                      {"runId", "run-aaaaaa"},
                                      {"runnerId", "r-9"},
                                      {"since", startMillis + 50},
                                      {"origin", "picked"}}));
    const Json& a = task["agent"];
    EXPECT_FALSE(a.contains("pendingLaunch"));
    EXPECT_FALSE(a.contains("lastOutcome"));
    EXPECT_EQ(a["worktree"], "/wt/1");
    EXPECT_EQ(a["engine"], "codex");
    EXPECT_EQ(a["origin"], "picked");
}

TEST_F(LaunchPlans, StartedReportDefaults) {
    save("run-aaaaaa");
    setAgent(Json{{"pendingLaunch", Json{{"runId", "run-aaaaaa"}}}});
    // Engine names are matched by exact case. "CODEX" is not refused but ignored, and the assignee
    // gets "claude", which is also the plan's engine.
    Json task = report("run-aaaaaa", "started", Json{{"engine", "CODEX"}});
    EXPECT_EQ(task["assignee"]["runnerId"], "local");
    EXPECT_EQ(task["assignee"]["engine"], "claude");
    EXPECT_EQ(task["assignee"]["origin"], "handed");
    // A report without cwd gives an empty worktree; the plan's /work/app is not used in its place.
    EXPECT_EQ(task["agent"]["worktree"], "");
}

TEST_F(LaunchPlans, AStartedReportForAReplacedPlanOnlyClearsTheRequest) {
    save("run-aaaaaa");
    save("run-bbbbbb", "run-aaaaaa");
    // The pending request still names the older run while launch already names run-bbbbbb. The
    // report is matched against the request, so it is cleared even though the plan has moved on.
    setAgent(Json{{"pendingLaunch", Json{{"runId", "run-aaaaaa"}}}});
    Json task = report("run-aaaaaa", "started");
    EXPECT_FALSE(task["agent"].contains("pendingLaunch"));
}

TEST_F(LaunchPlans, ARefusedReportMayRecordAnOutcome) {
    struct Case {
        const char* label;
        Json reason;
        Json askedAt;
        Json answered;
        // Empty means that no outcome may be recorded and the question must stay; a value is the
        // exact reason text expected in lastOutcome.
        std::optional<std::string> outcomeReason;
    };
    // Two rules meet here. live-run, opened and stale-question record nothing, while other
    // reasons, or none, do. Even then an open question blocks the record unless the request
    // answered it: 700.2 matches 700, but 699 or no answer does not.
    const std::vector<Case> cases = {
        {"interrupted", "interrupted", nullptr, nullptr, "the run was interrupted"},
        {"other reason", "disk-full", nullptr, nullptr, "could not start"},
        {"no reason", nullptr, nullptr, nullptr, "could not start"},
        {"live run", "live-run", nullptr, nullptr, std::nullopt},
        {"opened", "opened", nullptr, nullptr, std::nullopt},
        {"stale question", "stale-question", nullptr, nullptr, std::nullopt},
        {"question answered", "interrupted", 700, 700.2, "the run was interrupted"},
        {"question differs", "interrupted", 700, 699, std::nullopt},
        {"question asked after the request", "interrupted", 700, nullptr, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Each case needs an empty store, because save expects no plan and a leftover run-aaaaaa
        // would carry over its outcome and question.
        store.wipe();
        addTask("t1", Json{{"title", "Fix login"}});
        save("run-aaaaaa");
        Json request = Json::object();
        // Null leaves the key out of the request, which stands for a launch asked for before the
        // question existed.
        if (!c.answered.is_null()) request["answeredAskedAt"] = c.answered;
        Json fields{{"pendingLaunch", Json{{"runId", "run-aaaaaa"}, {"request", request}}},
                    {"question", "?"}};
        if (!c.askedAt.is_null()) fields["askedAt"] = c.askedAt;
        setAgent(fields);
        Json extra = Json::object();
        if (!c.reason.is_null()) extra["reason"] = c.reason;
        Json a = report("run-aaaaaa", "refused", extra)["agent"];
        EXPECT_FALSE(a.contains("pendingLaunch"));
        if (c.outcomeReason) {
            EXPECT_EQ(a["lastOutcome"], (Json{{"outcome", "interrupted"},
                                              {"reason", *c.outcomeReason},
                                              {"runId", "run-aaaaaa"},
                                              {"at", startMillis}}));
            EXPECT_FALSE(a.contains("question"));
        } else {
            EXPECT_FALSE(a.contains("lastOutcome"));
            EXPECT_EQ(a["question"], "?");
        }
    }
}

TEST_F(LaunchPlans, OnlyTheEndOfARunSettlesItSoTheTaskCanBeReservedAgain) {
    const Json reservation{{"openId", "open-123"}, {"app", "claude"}, {"dir", "/work/app"}};
    for (const char* status : {"refused", "settled"}) {
        SCOPED_TRACE(status);
        store.wipe();
        addTask("t1", Json{{"title", "Fix login"}});
        save("run-aaaaaa");
        // A saved plan that has not settled keeps the task busy.
        EXPECT_EQ(outcome([&] { openOps.reserve("local", "t1", reservation); }), "agent");
        setAgent(Json{{"pendingLaunch", Json{{"runId", "run-aaaaaa"}}}});
        // Separates the report time from the save time, so settledAt is shown to be the moment of
        // the report.
        advance(7);
        Json task = report("run-aaaaaa", status);
        EXPECT_EQ(task["agent"]["launchLog"][0]["settledAt"], now());
        // The same reservation that was answered "agent" above now succeeds, because the log entry
        // is settled.
        Json reserved = openOps.reserve("local", "t1", reservation);
        EXPECT_EQ(reserved["agent"]["openedIn"]["openId"], "open-123");
    }
}

TEST_F(LaunchPlans, AStartedRunKeepsTheTaskBusyUntilItEnds) {
    const Json reservation{{"openId", "open-123"}, {"app", "claude"}, {"dir", "/work/app"}};
    for (const char* end : {"settled", "refused"}) {
        SCOPED_TRACE(end);
        store.wipe();
        addTask("t1", Json{{"title", "Fix login"}});
        save("run-aaaaaa");
        setAgent(Json{{"pendingLaunch", Json{{"runId", "run-aaaaaa"}}}});
        // Starting consumes pendingLaunch but leaves the log entry open, so from here the log is
        // what shows that the run is alive.
        Json task = report("run-aaaaaa", "started");
        EXPECT_EQ(task["assignee"]["runId"], "run-aaaaaa");
        EXPECT_FALSE(task["agent"]["launchLog"][0].contains("settledAt"));
        // The page clearing the assignee does not free a running run.
        taskOps.update("local", "t1", Json{{"assignee", nullptr}});
        // The reservation is refused on the strength of the unsettled log entry, since the
        // assignee is already gone.
        EXPECT_EQ(outcome([&] { openOps.reserve("local", "t1", reservation); }), "agent");
        // A report for another run changes nothing.
        EXPECT_FALSE(report("run-bbbbbb", end)["agent"]["launchLog"][0].contains("settledAt"));
        advance(7);
        // The started report has already removed pendingLaunch, so the end must find its run
        // through launchLog. "refused" ends a started run just as "settled" does.
        task = report("run-aaaaaa", end);
        EXPECT_EQ(task["agent"]["launchLog"][0]["settledAt"], now());
        Json reserved = openOps.reserve("local", "t1", reservation);
        EXPECT_EQ(reserved["agent"]["openedIn"]["openId"], "open-123");
    }
}

TEST_F(LaunchPlans, ALateStartedReportForASettledRunAssignsNothing) {
    save("run-aaaaaa");
    Json a = agent();
    // The value 1 lies far from the test clock, so a report that settled the entry again would
    // visibly overwrite it.
    a["launchLog"][0]["settledAt"] = 1;
    a["pendingLaunch"] = Json{{"runId", "run-aaaaaa"}};
    setAgent(a);
    Json task = report("run-aaaaaa", "started");
    EXPECT_EQ(task["agent"]["launchLog"][0]["settledAt"], 1);
}

}  // namespace
}  // namespace tovren::storetest
