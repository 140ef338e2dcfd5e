// The agent-owned members of a task survive the page's whole-task writes.
#include "workspace/AgentOwnedFields.h"

#include <nlohmann/json.hpp>
#include "workspace/tests/StoreFixture.h"

namespace tovren::storetest {
namespace {

// Checks how a page's write to a task is merged with the stored one. preserveOwnedAgentFields
// takes the first six members of ownedAgent from the stored task and the rest of the agent object,
// here pendingLaunch and engine, from the incoming one. It is also given the time, because a
// stored reservation in openedIn can lapse during the merge. The first tests call the function
// directly with a chosen time; the last one goes through the store's patch, create and
// whole-document writes.
const Json ownedAgent{
    {"thread", Json{{"kind", "opened"}, {"sessionId", "s1"}}},
    {"openedIn", Json{{"openId", "open-1"}, {"app", "claude"}, {"dir", "/w"}, {"at", startMillis}}},
    {"closedOpenIds", Json::array({"open-0"})},
    {"launch", Json{{"runId", "run-1"}}},
    {"launches", Json::array({Json{{"runId", "run-1"}}})},
    {"launchLog", Json::array({Json{{"runId", "run-1"}}})},
    {"pendingLaunch", Json{{"runId", "run-1"}}},
    {"engine", "claude"}};

TEST(AgentOwnedFields, ThePagesVersionOfOwnedMembersIsIgnored) {
    const Json stored{{"id", "t"}, {"agent", ownedAgent}};
    // The incoming agent tries three ways to change an owned member: null, another value and an
    // empty array. None gets through, while state is not owned and does.
    Json incoming{{"id", "t"},
                  {"agent", Json{{"thread", nullptr},
                                 {"launch", Json{{"runId", "forged"}}},
                                 {"launchLog", Json::array()},
                                 {"state", "waiting"}}}};
    Json result = preserveOwnedAgentFields(&stored, incoming, startMillis + 1000);
    Json expected = ownedAgent;
    // These two are not owned, so leaving them out of the incoming agent removes them; the stored
    // values are not brought back.
    expected.erase("pendingLaunch");
    expected.erase("engine");
    expected["state"] = "waiting";
    EXPECT_EQ(result["agent"], expected);

    // Deleting the whole agent object keeps the owned members too.
    Json withoutAgent{{"id", "t"}};
    EXPECT_EQ(
        preserveOwnedAgentFields(&stored, withoutAgent, startMillis)["agent"]["launch"]["runId"],
        "run-1");
}

// With no stored task there is nothing to take owned members from, so those in the body are
// dropped instead of becoming the first value.
TEST(AgentOwnedFields, ANewTaskCannotBringOwnedMembers) {
    Json incoming{{"id", "t"}, {"agent", ownedAgent}};
    Json result = preserveOwnedAgentFields(nullptr, incoming, startMillis);
    EXPECT_EQ(result["agent"],
              (Json{{"pendingLaunch", Json{{"runId", "run-1"}}}, {"engine", "claude"}}));
    Json onlyOwned{{"id", "t"}, {"agent", Json{{"launch", Json::object()}}}};
    // Dropping the only member would leave an empty agent object, so the key itself goes.
    EXPECT_FALSE(preserveOwnedAgentFields(nullptr, onlyOwned, startMillis).contains("agent"));
}

TEST(AgentOwnedFields, ClosingOrAgeLapsesTheReservation) {
    const Json stored{{"id", "t"}, {"agent", ownedAgent}};
    struct Case {
        const char* label;
        Json incoming;
        std::int64_t now;
        bool lapsed;
        bool pendingKept;
    };
    // The limit is 24 hours after openedIn's time, and reaching it counts: 86,399,999 ms is
    // current, 86,400,000 ms has lapsed. Age leaves pendingLaunch alone, while done or archived
    // drops it as well.
    const std::vector<Case> cases = {
        {"current", Json{{"id", "t"}, {"agent", ownedAgent}}, startMillis + 86'399'999, false,
         true},
        {"a day old", Json{{"id", "t"}, {"agent", ownedAgent}}, startMillis + 86'400'000, true,
         true},
        {"done", Json{{"id", "t"}, {"done", true}, {"agent", ownedAgent}}, startMillis, true,
         false},
        {"archived", Json{{"id", "t"}, {"archived", true}, {"agent", ownedAgent}}, startMillis,
         true, false},
        {"done as text is not done", Json{{"id", "t"}, {"done", "yes"}, {"agent", ownedAgent}},
         startMillis, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Json agent = preserveOwnedAgentFields(&stored, c.incoming, c.now)["agent"];
        // A lapse removes openedIn and the opened thread together and appends the openId to
        // closedOpenIds, so open-1 joins open-0. The launch stays in every case.
        EXPECT_EQ(agent.contains("openedIn"), !c.lapsed);
        EXPECT_EQ(agent.contains("thread"), !c.lapsed);
        EXPECT_EQ(agent["closedOpenIds"],
                  c.lapsed ? Json::array({"open-0", "open-1"}) : Json::array({"open-0"}));
        EXPECT_EQ(agent.contains("pendingLaunch"), c.pendingKept);
        EXPECT_EQ(agent["launch"]["runId"], "run-1");
    }

    // A run thread stays when the reservation lapses; a reservation without a
    // time has lapsed.
    Json runStored = stored;
    runStored["agent"]["thread"]["kind"] = "run";
    runStored["agent"]["openedIn"].erase("at");
    // The page sends no agent here, so the lapse is applied to the stored members alone.
    Json agent = preserveOwnedAgentFields(&runStored, Json{{"id", "t"}}, startMillis)["agent"];
    EXPECT_FALSE(agent.contains("openedIn"));
    EXPECT_EQ(agent["thread"]["kind"], "run");
}

class AgentOwnedThroughTheStore : public StoreFixture {};

TEST_F(AgentOwnedThroughTheStore, PageWritesKeepOwnedMembersAndEmptyAgentsVanish) {
    addTask();
    Json task = taskOps.task("local", "t1");
    task["agent"] = ownedAgent;
    // Stored raw because addTask drops owned members, as t2 shows below.
    storeTaskRaw(task);

    // Patch, create-over and whole-document replace all keep them.
    Json patched = taskOps.update("local", "t1", Json{{"agent", Json{{"engine", "codex"}}}});
    EXPECT_EQ(patched["agent"]["launchLog"], ownedAgent["launchLog"]);
    EXPECT_EQ(patched["agent"]["engine"], "codex");
    EXPECT_FALSE(
        patched["agent"].contains("pendingLaunch"));  // the patch replaced the agent object

    // Creating with an id that exists writes over that task, so its stored owned members still
    // count.
    Json created = taskOps.create("local", Json{{"id", "t1"}, {"title", "Again"}});
    EXPECT_EQ(created["agent"]["openedIn"]["openId"], "open-1");

    Json body{
        {"tasks", Json::array({Json{{"id", "t1"},
                                    {"title", "Page"},
                                    {"done", true},
                                    {"agent", Json{{"pendingLaunch", Json{{"runId", "x"}}}}}}})}};
    // The body sets done, so the reservation lapses in this same write, and even the pendingLaunch
    // the body carries is dropped.
    Json written = documentOps.putWorkspace("local", body, false, std::nullopt);
    const Json& agent = written["tasks"][0]["agent"];
    EXPECT_FALSE(agent.contains("openedIn"));
    EXPECT_FALSE(agent.contains("thread"));
    EXPECT_FALSE(agent.contains("pendingLaunch"));
    EXPECT_EQ(agent["closedOpenIds"], Json::array({"open-0", "open-1"}));

    addTask("t2", Json{{"agent", Json{{"launch", Json{{"runId", "r"}}}}}});
    EXPECT_FALSE(taskOps.task("local", "t2").contains("agent"));
}

}  // namespace
}  // namespace tovren::storetest
