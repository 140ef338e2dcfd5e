// Reservations of a task for a desktop agent app.
#include "workspace/tests/StoreFixture.h"

#include <nlohmann/json.hpp>

namespace tovren::storetest {
namespace {

// Each test starts with task "t1" stored in workspace "local", because SetUp adds it. The helpers
// reserve and release go through openOps and answer the updated task, so a test can check the
// agent object directly. A test that wipes the store has to put the task back itself before
// reserving again.
class OpenReservations : public StoreFixture {
protected:
    void SetUp() override { addTask(); }

    // Members of `extra` are assigned last and so replace the valid defaults: passing {"app":
    // "vim"} turns a good body into one with a single fault.
    static Json open(const std::string& openId, Json extra = Json::object()) {
        Json body{{"openId", openId}, {"app", "claude"}, {"dir", "/work/app"}};
        for (auto& [k, v] : extra.items()) body[k] = v;
        return body;
    }
    Json reserve(const std::string& openId) { return openOps.reserve("local", "t1", open(openId)); }
    Json release(const std::string& openId) {
        return openOps.release("local", "t1", Json{{"openId", openId}});
    }
};

TEST_F(OpenReservations, BodiesAreValidated) {
    // The accepted id length runs from 6 to 100: "open1" has 5 characters and fails, "open-1" has
    // 6 and passes. "open 12" is long enough, so it is the space that gets it refused. The only
    // accepted body comes last, so no earlier row can be refused because of a reservation already
    // held.
    const std::vector<std::pair<Json, std::string>> cases = {
        {open("open1"), "invalid open"},
        {open(std::string(101, 'o')), "invalid open"},
        {open("open 12"), "invalid open"},
        {open("open-1", Json{{"app", "vim"}}), "invalid open"},
        {open("open-1", Json{{"dir", "work"}}), "invalid open"},
        {Json::object(), "invalid open"},
        {open("open-1"), "ok"},
    };
    for (const auto& [body, answer] : cases) {
        EXPECT_EQ(outcome([&] { openOps.reserve("local", "t1", body); }), answer) << body.dump();
    }
    // The accepted row left "open-1" holding the task, and a different id would now be answered
    // with "opened" instead of "ok".
    store.wipe();
    addTask();
    EXPECT_EQ(outcome([&] { openOps.reserve("local", "t1", open(std::string(100, 'o'))); }), "ok");
    // The body is valid here, so the missing task decides the answer. outcome gives the case name
    // for it, since only launch conflicts and refused reservations answer with their reason.
    EXPECT_EQ(outcome([&] { openOps.reserve("local", "nope", open("open-1")); }), "taskNotFound");
    EXPECT_EQ(outcome([&] { openOps.release("local", "t1", Json::object()); }),
              "openId is required");
    EXPECT_EQ(outcome([&] {
                  openOps.release("local", "t1", Json{{"openId", ""}});
              }),
              "openId is required");
}

// The agent object is compared as a whole, so a leftover member would fail the test. "thread" and
// "forAgent" go, "engine" stays, and closedOpenIds is present even while it is empty.
TEST_F(OpenReservations, ReservingTakesTheTaskAndDropsTheThread) {
    setAgent(Json{{"thread", Json{{"kind", "run"}}}, {"forAgent", "x"}, {"engine", "claude"}});
    Json task = reserve("open-1");
    EXPECT_EQ(task["agent"], (Json{{"engine", "claude"},
                                   {"closedOpenIds", Json::array()},
                                   {"openedIn", Json{{"openId", "open-1"},
                                                     {"app", "claude"},
                                                     {"dir", "/work/app"},
                                                     {"at", startMillis}}}}));
}

TEST_F(OpenReservations, ACurrentReservationBlocksOthersForADay) {
    reserve("open-1");
    const auto rev = revOnDisk();
    // Repeating the id that already holds the task succeeds without a write, which the unchanged
    // revision shows.
    EXPECT_EQ(reserve("open-1")["agent"]["openedIn"]["openId"], "open-1");
    EXPECT_EQ(revOnDisk(), rev);
    EXPECT_EQ(outcome([&] { reserve("open-2"); }), "opened");
    // At 86,399,999 ms the reservation still blocks; one millisecond later, at exactly a day,
    // another id can take over.
    advance(dayMillis - 1);
    EXPECT_EQ(outcome([&] { reserve("open-2"); }), "opened");
    advance(1);
    Json task = reserve("open-2");
    EXPECT_EQ(task["agent"]["openedIn"]["openId"], "open-2");
    EXPECT_EQ(task["agent"]["closedOpenIds"], Json::array({"open-1"}));
    // "open-2" holds the task now, yet the answer is "closed" and not "opened": an id in
    // closedOpenIds is refused for that reason first.
    EXPECT_EQ(outcome([&] { reserve("open-1"); }), "closed");
}

TEST_F(OpenReservations, ClosedTasksAndAgentWorkRefuse) {
    struct Case {
        const char* label;
        Json agent;
        Json task;
        const char* answer;
    };
    // A launch blocks until launchLog has an entry for its runId that carries settledAt; no entry,
    // or an entry without settledAt, still counts as agent work. A null assignee or pendingLaunch
    // counts as absent.
    const std::vector<Case> cases = {
        {"done", Json::object(), Json{{"done", true}}, "task-closed"},
        {"archived", Json::object(), Json{{"archived", true}}, "task-closed"},
        {"assigned", Json::object(), Json{{"assignee", Json{{"runId", "r"}}}}, "agent"},
        {"pending launch", Json{{"pendingLaunch", Json{{"runId", "r"}}}}, Json::object(), "agent"},
        {"launch without log entry", Json{{"launch", Json{{"runId", "run-1"}}}}, Json::object(),
         "agent"},
        {"launch not settled",
         Json{{"launch", Json{{"runId", "run-1"}}},
              {"launchLog", Json::array({Json{{"runId", "run-1"}}})}},
         Json::object(), "agent"},
        {"launch settled",
         Json{{"launch", Json{{"runId", "run-1"}}},
              {"launchLog", Json::array({Json{{"runId", "run-1"}, {"settledAt", 5}}})},
              {"thread", Json{{"kind", "run"}}}},
         Json::object(), "ok"},
        {"null assignee and pending launch", Json{{"pendingLaunch", nullptr}},
         Json{{"assignee", nullptr}}, "ok"},
        {"closed id", Json{{"closedOpenIds", Json::array({"open-1"})}}, Json{{"done", false}},
         "closed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        store.wipe();
        Json task{{"id", "t1"}, {"title", "T"}, {"agent", c.agent}};
        for (auto& [k, v] : c.task.items()) task[k] = v;
        // Stored raw so that each row's agent state reaches the file exactly as written, without
        // passing through the task operations.
        storeTaskRaw(task);
        EXPECT_EQ(outcome([&] { reserve("open-1"); }), std::string(c.answer));
    }
    // The settled case dropped the agent's thread.
    EXPECT_FALSE(taskOps.task("local", "t1")["agent"].contains("thread"));
}

TEST_F(OpenReservations, ReleasingClosesTheIdAndTheOpenedThread) {
    reserve("open-1");
    // setAgent merges into the stored agent object, so openedIn from the reservation is still
    // there for the release to remove.
    setAgent(Json{{"thread", Json{{"kind", "opened"}, {"sessionId", "s1"}}}});
    Json task = release("open-1");
    EXPECT_FALSE(task["agent"].contains("openedIn"));
    EXPECT_FALSE(task["agent"].contains("thread"));
    EXPECT_EQ(task["agent"]["closedOpenIds"], Json::array({"open-1"}));
    EXPECT_EQ(outcome([&] { reserve("open-1"); }), "closed");

    // A run thread stays, and releasing again still writes.
    setAgent(Json{{"thread", Json{{"kind", "run"}}}});
    // "open-1" is already closed at this point. The second release must not list it twice, but it
    // still raises the revision by one, unlike a repeated reserve.
    const auto rev = revOnDisk();
    task = release("open-1");
    EXPECT_EQ(task["agent"]["thread"]["kind"], "run");
    EXPECT_EQ(task["agent"]["closedOpenIds"], Json::array({"open-1"}));
    EXPECT_EQ(revOnDisk(), rev + 1);
}

// Releasing an id that does not hold the task leaves the current reservation alone and only
// records the id as closed. A reserve with that id is then refused even after the task is free
// again.
TEST_F(OpenReservations, ReleasingAnIdNeverReservedStillClosesIt) {
    reserve("open-1");
    Json task = release("open-9");
    EXPECT_EQ(task["agent"]["openedIn"]["openId"], "open-1");
    EXPECT_EQ(task["agent"]["closedOpenIds"], Json::array({"open-9"}));
    release("open-1");
    EXPECT_EQ(outcome([&] { reserve("open-9"); }), "closed");
    // Releasing on a done task is allowed.
    taskOps.update("local", "t1", Json{{"done", true}});
    EXPECT_EQ(outcome([&] { release("open-7"); }), "ok");
}

}  // namespace
}  // namespace tovren::storetest
