// The blocker page bridge behind the shell's one router: real engine on a
// hand-moved clock, desktop services whose completions the test releases,
// and sender facts built by hand as the web-process extension reports them.
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "blocker/core/BlockerCore.h"
#include "blocker/desktop/BlockerBridge.h"
#include "blocker/desktop/BlockerMessageHandler.h"
#include "blocker/desktop/BridgeCommand.h"
#include "blocker/desktop/tests/BlockerFakes.h"
#include "shell/PageMessageRouter.h"
#include "support/SerialQueue.h"

namespace tovren {
namespace {

using namespace blockerfakes;

// Origin given to the router and the bridge and used as the default frame origin. The foreign
// origin on port 48124 differs from it only in the last digit, so a loose or prefix comparison
// would show up.
const std::string kApp = "http://127.0.0.1:48123";

// Messages enter through the router, pass the message handler and reach the bridge, so a test sees
// what a page would see. Nothing runs in the background: work on the main queue waits for
// runUntilIdle, and slow desktop calls wait until the test invokes the callback that the held
// system collected.
class BlockerBridgeRouting : public ::testing::Test {
protected:
    // The callbacks capture the fixture itself. The handler gets a function instead of a fixed
    // address, so a test can change shownURL between two messages and the next message is judged
    // by the new value.
    void SetUp() override {
        bridge->onChange = [this] { ++changes; };
        router.add(BlockerBridge::handlerName,
                   std::make_shared<BlockerMessageHandler>(bridge, [this] { return shownURL; }),
                   true);
    }

    // Every answer the page received for one message.
    struct Answers {
        // Kept as a list so that a missing reply (size 0) and a double reply (size 2) can both be
        // told from the right case. last() needs at least one entry, so check one() first.
        std::vector<PageReply> all;
        bool one() const { return all.size() == 1; }
        const PageReply& last() const { return all.back(); }
    };

    // The reply callback shares ownership of the returned object, so an answer that comes after
    // post has returned still lands in it. An operation waiting for the desktop therefore returns
    // empty here and fills up once the test releases the call and drains the queue again.
    std::shared_ptr<Answers> post(const Json& body, PageFrame frame = {true, kApp}) {
        auto answers = std::make_shared<Answers>();
        router.deliver({BlockerBridge::handlerName, body, std::move(frame)},
                       [answers](PageReply reply) { answers->all.push_back(std::move(reply)); });
        main.runUntilIdle();
        return answers;
    }
    // The one answer: its value, or {"error": code}.
    Json ask(const Json& body, PageFrame frame = {true, kApp}) {
        // Only fits operations that finish within the single drain done by post. For those that
        // wait on a held desktop call, use post and release the call by hand.
        const auto answers = post(body, std::move(frame));
        EXPECT_TRUE(answers->one()) << body.dump();
        // EXPECT does not stop the function, so this guard keeps last() from reading an empty
        // vector. The text it returns equals no expected answer, and the comparison in the caller
        // fails as well.
        if (answers->all.empty()) return "(no answer)";
        const PageReply& reply = answers->last();
        return reply.ok() ? reply.value->get() : Json{{"error", reply.error}};
    }

    // The version and operation are written last, so they win over fields of the same name. Bodies
    // that need a wrong version or operation are built without this helper.
    static Json message(const std::string& op, Json fields = Json::object()) {
        fields["v"] = 1;
        fields["op"] = op;
        return fields;
    }
    // A session that began at 09:59 and ends at 10:29, around the 10:00 at which the test clock
    // stands. Keys in extra replace the defaults or are added to them.
    static Json session(const std::string& phase, int rev, Json extra = Json::object()) {
        Json s = {{"sessionId", "s1"},
                  {"rev", rev},
                  {"mode", "solo"},
                  {"phase", phase},
                  {"taskTitle", "Write"},
                  {"startAt", "2024-01-01T09:59:00Z"},
                  {"endsAt", "2024-01-01T10:29:00Z"},
                  {"remainingSec", 1500}};
        for (auto& [key, value] : extra.items()) s[key] = value;
        return s;
    }
    // Without windows the key is left out of the message entirely, which the protocol reads as
    // "keep the stored ones". Passing an empty array is a different request: it clears them.
    Json setList(bool on, Json items, std::int64_t rev, std::optional<Json> windows = {}) {
        Json m = message("setList", {{"on", on}, {"items", std::move(items)}, {"expectRev", rev}});
        if (windows) m["windows"] = *windows;
        return ask(m);
    }
    // The list on with one app, a work session synced and armed.
    void armSession() {
        // Expects revision 0, so call this before any other list change in a test; afterwards the
        // list is at revision 1. An ASSERT that fails here leaves only this helper, not the
        // calling test. The default in value() turns an error answer, which has no "ok", into a
        // plain mismatch.
        ASSERT_EQ(
            setList(true, Json::array({{{"id", "app:org.gnome.Calculator"}, {"name", "Calc"}}}), 0)
                .value("ok", false),
            true);
        // The first sync of a session answers with a token, and arm has to send that same token
        // back. Syncing alone does not finish the handshake.
        const Json synced = ask(message("sync", {{"session", session("work", 1)}}));
        ASSERT_TRUE(synced.contains("armToken")) << synced.dump();
        ASSERT_EQ(ask(message("arm", {{"sessionId", "s1"}, {"armToken", synced["armToken"]}})),
                  (Json{{"ok", true}}));
    }

    // Declaration order matters: members are built from top to bottom, and the bridge takes the
    // core, the system and this queue. Being declared first, the queue is also destroyed last.
    ManualQueue main;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<MemoryStore> store = std::make_shared<MemoryStore>();
    std::shared_ptr<BlockerCore> core = std::make_shared<BlockerCore>(clock, store);
    std::shared_ptr<HeldSystem> system = std::make_shared<HeldSystem>();
    std::shared_ptr<BlockerBridge> bridge =
        std::make_shared<BlockerBridge>(core, system, kApp, BlockerTimeFormat::twentyFour, main);
    PageMessageRouter router{kApp};
    // Starts with a path and a fragment behind the origin, so the tests that leave it alone also
    // show that a route inside the app is served. An empty optional stands for a web view that
    // shows nothing.
    std::optional<std::string> shownURL = kApp + "/#/focus";
    // Counts calls of the bridge's onChange. Tests compare it before and after a message to see
    // whether a change was announced, not just whether the answer was right.
    int changes = 0;
};

// ---- the protocol ----

struct Refused {
    // Printed when the case fails, since the loop runs all cases through one shared expectation.
    const char* what;
    Json body;
};

// Takes the body by value, so the shared base message stays intact for the next case. An existing
// key is replaced and a new one is added.
Json withKey(Json body, const std::string& key, Json value) {
    body[key] = std::move(value);
    return body;
}

// Numbered ids (site:s0.org, site:s1.org and so on) keep the entries distinct, so a refusal of 201
// items is about their number and not about duplicates.
Json items(std::size_t count) {
    Json list = Json::array();
    for (std::size_t i = 0; i < count; ++i)
        list.push_back({{"id", "site:s" + std::to_string(i) + ".org"}, {"name", "S"}});
    return list;
}

// Start and end are minutes after midnight, so each window covers 00:00 to 01:00. The ids differ
// for the same reason as in items().
Json windowsOf(std::size_t count) {
    Json list = Json::array();
    for (std::size_t i = 0; i < count; ++i)
        list.push_back({{"id", "w" + std::to_string(i)}, {"days", {1}}, {"start", 0}, {"end", 60}});
    return list;
}

// A complete, valid message by itself, with an empty list expected at revision 0. A case overrides
// just the field it wants to spoil.
Json setListMessage(Json extra = Json::object()) {
    Json m = {
        {"v", 1}, {"op", "setList"}, {"on", true}, {"items", Json::array()}, {"expectRev", 0}};
    for (auto& [key, value] : extra.items()) m[key] = value;
    return m;
}

// Extra keys are applied first and the dropped key is erased afterwards, so drop wins if both name
// the same key. Callers pass {} for no changes: that is a null Json, whose items() yields nothing,
// and the defaults stay.
Json syncMessage(Json sessionExtra, std::optional<std::string> drop = {}) {
    Json s = {{"sessionId", "s1"},
              {"rev", 1},
              {"mode", "solo"},
              {"phase", "work"},
              {"taskTitle", "Write"},
              {"startAt", "2024-01-01T09:59:00Z"},
              {"endsAt", "2024-01-01T10:29:00Z"},
              {"remainingSec", 1500}};
    for (auto& [key, value] : sessionExtra.items()) s[key] = value;
    if (drop) s.erase(*drop);
    return {{"v", 1}, {"op", "sync"}, {"session", s}};
}

TEST_F(BlockerBridgeRouting, EveryBreachOfTheProtocolIsInvalid) {
    // Valid bases for the cases below. Spoiling one thing in a message that would otherwise parse
    // ties the refusal to that one thing.
    const Json getState = {{"v", 1}, {"op", "getState"}};
    const Json day = {{"id", "w"}, {"days", {1, 2}}, {"start", 0}, {"end", 60}};
    // The size cases sit one step past their limit, and the next test holds the matching accepted
    // value: 201 and 200 items, 21 and 20 windows, ids of 261 and 260 units, tokens of 65 and 64.
    // Move a limit and both tests need the new pair.
    const std::vector<Refused> cases = {
        {"not an object", Json::array({1})},
        {"no v", {{"op", "getState"}}},
        {"v 2", withKey(getState, "v", 2)},
        {"v text", withKey(getState, "v", "1")},
        {"v true", withKey(getState, "v", true)},
        {"v 1.5", withKey(getState, "v", 1.5)},
        {"unknown op", withKey(getState, "op", "GetState")},
        {"op not text", withKey(getState, "op", 3)},
        {"extra key", withKey(getState, "x", 1)},
        {"missing key", {{"v", 1}, {"op", "release"}}},
        {"numeric on", setListMessage({{"on", 1}})},
        {"boolean expectRev", setListMessage({{"expectRev", true}})},
        {"expectRev 1e12", setListMessage({{"expectRev", 1e12}})},
        {"expectRev fraction", setListMessage({{"expectRev", 0.5}})},
        {"items not array", setListMessage({{"items", Json::object()}})},
        {"201 items", setListMessage({{"items", items(201)}})},
        {"null windows", setListMessage({{"windows", nullptr}})},
        {"21 windows", setListMessage({{"windows", windowsOf(21)}})},
        {"item with a third key",
         setListMessage({{"items", {{{"id", "site:a.org"}, {"name", "A"}, {"x", 1}}}}})},
        {"item id 261 units",
         setListMessage({{"items", {{{"id", std::string(261, 'a')}, {"name", "A"}}}}})},
        // 101 characters of two UTF-16 units each.
        {"name 202 units",
         setListMessage({{"items", {{{"id", "site:a.org"}, {"name", [] {
                                         std::string s;
                                         // One such character takes four bytes in UTF-8 but two
                                         // UTF-16 units. The name has 101 characters and 202
                                         // units, so a check that counted characters against 200
                                         // would wrongly let it through.
                                         for (int i = 0; i < 101; ++i) s += "\U0001F600";
                                         return s;
                                     }()}}}}})},
        {"window without days",
         setListMessage({{"windows", {{{"id", "w"}, {"start", 0}, {"end", 60}}}}})},
        {"8 days", setListMessage({{"windows", {withKey(day, "days", {1, 2, 3, 4, 5, 6, 7, 1})}}})},
        {"fractional day", setListMessage({{"windows", {withKey(day, "days", {1, 2.5})}}})},
        {"boolean day", setListMessage({{"windows", {withKey(day, "days", {true})}}})},
        {"null start", setListMessage({{"windows", {withKey(day, "start", nullptr)}}})},
        {"timeFormat 12H", {{"v", 1}, {"op", "setTimeFormat"}, {"timeFormat", "12H"}}},
        {"timeFormat 24", {{"v", 1}, {"op", "setTimeFormat"}, {"timeFormat", "24"}}},
        {"browser Safari", {{"v", 1}, {"op", "requestPermission"}, {"browser", "Safari"}}},
        {"browser Firefox", {{"v", 1}, {"op", "requestPermission"}, {"browser", "Firefox"}}},
        {"browser opera", {{"v", 1}, {"op", "requestPermission"}, {"browser", "opera"}}},
        {"browser 17 units",
         {{"v", 1}, {"op", "requestPermission"}, {"browser", std::string(17, 'a')}}},
        {"armToken 65 units",
         {{"v", 1}, {"op", "arm"}, {"sessionId", "s1"}, {"armToken", std::string(65, 't')}}},
        {"sessionId 201 units", {{"v", 1}, {"op", "release"}, {"sessionId", std::string(201, 's')}}},
        {"numeric on at login", {{"v", 1}, {"op", "setOpenAtLogin"}, {"on", 0}}},
        {"mode Solo", syncMessage({{"mode", "Solo"}})},
        {"phase unknown", syncMessage({{"phase", "resting"}})},
        {"session key missing", syncMessage({}, "taskTitle")},
        {"session key unknown", syncMessage({{"colour", "red"}})},
        {"date with a blank", syncMessage({{"startAt", "2024-01-01 09:59:00Z"}})},
        {"date over 40 units", syncMessage({{"startAt", "2024-01-01T09:59:00.0000000000000000000000Z"}})},
        {"null pausedAt", syncMessage({{"pausedAt", nullptr}})},
        {"null serverOffsetMs", syncMessage({{"serverOffsetMs", nullptr}})},
        {"boolean remainingSec", syncMessage({{"remainingSec", false}})},
        {"65 work intervals", syncMessage({{"workIntervals", [] {
                                                Json list = Json::array();
                                                // Each interval is a well-formed minute, from 09:59
                                                // to 10:00, so the length of the array is what the
                                                // case is about.
                                                for (int i = 0; i < 65; ++i)
                                                    list.push_back(
                                                        {{"start", "2024-01-01T09:59:00Z"},
                                                         {"end", "2024-01-01T10:00:00Z"}});
                                                return list;
                                            }()}})},
        {"paired without offset (validation)", syncMessage({{"mode", "paired"}})},
    };
    // All cases share one bridge and one engine. EXPECT lets the loop go on after a failure, and
    // the case's name tells which body was not refused.
    for (const auto& c : cases) {
        EXPECT_EQ(ask(c.body), (Json{{"error", "invalid"}})) << c.what;
    }
    // Checked once after the whole table: a refused message must leave no trace, so no
    // announcement was made, no session exists and the list is still at revision 0.
    EXPECT_EQ(changes, 0);
    EXPECT_FALSE(core->session());
    EXPECT_EQ(core->list().rev, 0);
}

TEST_F(BlockerBridgeRouting, TheEdgesOfTheLimitsParse) {
    // Calls the parser directly, with no bridge or engine behind it. Passing here means only that
    // the shape and sizes are accepted; an id made of 260 letters still has the engine's own list
    // check ahead of it.
    const auto parses = [](const Json& body) {
        try {
            BridgeCommand::parse(body);
            return true;
        } catch (...) {
            return false;
        }
    };
    std::string name100;
    // The name takes 400 bytes for its 200 units, so a limit counted in bytes would refuse it.
    for (int i = 0; i < 100; ++i) name100 += "\U0001F600";  // 200 UTF-16 units
    // Numbers are judged by value, not by how they are written: 1.0 and 2.0 count as whole, while
    // 1.5 and 0.5 are refused in the test above. The revision bound is exclusive, so 999999999999
    // passes and 1e12 does not.
    const std::vector<std::pair<const char*, Json>> cases = {
        {"v 1.0", {{"v", 1.0}, {"op", "getState"}}},
        {"200 items", setListMessage({{"items", items(200)}})},
        {"20 windows", setListMessage({{"windows", windowsOf(20)}})},
        {"7 repeated days",
         setListMessage(
             {{"windows",
               {{{"id", "w"}, {"days", {1, 1, 1, 1, 1, 1, 1}}, {"start", 0}, {"end", 60}}}}})},
        {"item id 260 units",
         setListMessage({{"items", {{{"id", std::string(260, 'a')}, {"name", name100}}}}})},
        {"expectRev just below 1e12", setListMessage({{"expectRev", 999999999999LL}})},
        {"expectRev just above -1e12", setListMessage({{"expectRev", -999999999999LL}})},
        {"expectRev 2.0", setListMessage({{"expectRev", 2.0}})},
        {"armToken 64 units, empty session id",
         {{"v", 1}, {"op", "arm"}, {"sessionId", ""}, {"armToken", std::string(64, 't')}}},
        {"date with offset and fraction",
         syncMessage({{"endsAt", "2024-01-01T12:29:00.000+02:00"}})},
        {"empty work intervals", syncMessage({{"workIntervals", Json::array()}})},
        {"browser firefox", {{"v", 1}, {"op", "requestPermission"}, {"browser", "firefox"}}},
        {"browser chromium", {{"v", 1}, {"op", "requestPermission"}, {"browser", "chromium"}}},
        {"browser dia", {{"v", 1}, {"op", "requestPermission"}, {"browser", "dia"}}},
    };
    for (const auto& [what, body] : cases) EXPECT_TRUE(parses(body)) << what;
    // Both date forms read the same instant.
    const auto whole = BridgeCommand::parse(syncMessage({}));
    // 12:29 at an offset of two hours is 10:29 UTC, the default endsAt of syncMessage.
    const auto offset =
        BridgeCommand::parse(syncMessage({{"endsAt", "2024-01-01T12:29:00.000+02:00"}}));
    EXPECT_EQ(std::get<BridgeCommand::Sync>(whole.value).session.endsAt,
              std::get<BridgeCommand::Sync>(offset.value).session.endsAt);
    // No "windows" keeps the stored ones; an empty array clears them.
    EXPECT_FALSE(
        std::get<BridgeCommand::SetList>(BridgeCommand::parse(setListMessage()).value).windows);
    // The comparison is between an optional and a vector. An absent value would not equal an empty
    // vector, so this proves the field is present and empty, unlike the missing key just above.
    EXPECT_EQ(std::get<BridgeCommand::SetList>(
                  BridgeCommand::parse(setListMessage({{"windows", Json::array()}})).value)
                  .windows,
              std::vector<BlockWindow>{});
}

TEST_F(BlockerBridgeRouting, OnlyTheAppsOwnMainFrameShowingTheAppIsServed) {
    // getList needs no desktop service, so a served request is answered within one drain and the
    // only thing that varies below is who asks.
    const Json getList = message("getList");
    // A cross-origin iframe, an iframe of the app's own origin, a foreign
    // main frame: the router refuses them before the bridge.
    EXPECT_EQ(ask(getList, {false, "http://localhost:9999"}), (Json{{"error", "forbidden"}}));
    // The origin is right here and only the frame is wrong, which shows that a matching origin is
    // not enough by itself.
    EXPECT_EQ(ask(getList, {false, kApp}), (Json{{"error", "forbidden"}}));
    EXPECT_EQ(ask(getList, {true, "http://127.0.0.1:48124"}), (Json{{"error", "forbidden"}}));
    // The right frame while the web view shows another page, or nothing.
    shownURL = "http://127.0.0.1:48124/";
    // The sender facts are the defaults and would pass the router. The refusal comes from the
    // shown address, which the handler reads anew for each message.
    EXPECT_EQ(ask(getList), (Json{{"error", "forbidden"}}));
    shownURL.reset();
    EXPECT_EQ(ask(getList), (Json{{"error", "forbidden"}}));
    shownURL = kApp + "/";
    // Serving resumes as soon as the address is the app's again; the refusals above leave nothing
    // locked.
    EXPECT_EQ(ask(getList)["rev"], 0);
}

// ---- operations ----

TEST_F(BlockerBridgeRouting, ListsChangeByRevision) {
    const Json item = {{"id", "site:example.org"}, {"name", "Example"}};
    // The expected revision must equal the stored one. 0 matches the fresh list, and the answer
    // carries revision 1, which the next change has to name.
    const Json first = setList(true, Json::array({item}), 0, windowsOf(1));
    EXPECT_EQ(first["ok"], true);
    EXPECT_EQ(first["list"]["rev"], 1);
    EXPECT_EQ(first["list"]["items"], Json::array({item}));
    EXPECT_EQ(changes, 1);

    // A stale revision answers the stored list as a value, not an error.
    const Json stale = setList(false, Json::array(), 0);
    // The message named revision 0 while the list was at 1. It also tried to turn the list off and
    // empty it, and the returned list shows that neither happened. A page can take that list and
    // its revision and try again.
    EXPECT_EQ(stale["ok"], false);
    EXPECT_EQ(stale["error"], "stale");
    EXPECT_EQ(stale["list"], first["list"]);
    // A list the engine refuses is invalid; nothing changes.
    EXPECT_EQ(setList(true, Json::array({{{"id", "nonsense"}, {"name", "X"}}}), 1),
              (Json{{"error", "invalid"}}));
    // Still 1 after the stale and the invalid attempt: only a list that was really stored is
    // announced.
    EXPECT_EQ(changes, 1);
    // Without "windows" the stored ones stay.
    const Json second = setList(false, Json::array({item}), 1);
    // Naming revision 1 succeeds, which also proves that the refused attempts did not advance the
    // counter.
    EXPECT_EQ(second["list"]["rev"], 2);
    EXPECT_EQ(second["list"]["windows"].size(), 1u);
    EXPECT_EQ(ask(message("getList")), second["list"]);
    EXPECT_EQ(changes, 2);
}

TEST_F(BlockerBridgeRouting, TimeFormatChangesOnlyWhenDifferent) {
    // The fixture starts the bridge with the 24-hour style, so this sets what already holds. The
    // page still gets "ok", but no change is announced.
    EXPECT_EQ(ask(message("setTimeFormat", {{"timeFormat", "24h"}})), (Json{{"ok", true}}));
    EXPECT_EQ(changes, 0);
    EXPECT_EQ(ask(message("setTimeFormat", {{"timeFormat", "12h"}})), (Json{{"ok", true}}));
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(bridge->timeFormat(), BlockerTimeFormat::twelve);
}

TEST_F(BlockerBridgeRouting, SessionsSyncArmAndRelease) {
    armSession();
    // Arming has already announced changes of its own, so later counts are taken relative to this
    // value.
    const int afterArm = changes;
    // A newer revision is accepted without a new token.
    EXPECT_EQ(ask(message("sync", {{"session", session("work", 2)}})), Json::object());
    // The empty object is a full success: a token is handed out with the first sync and not
    // repeated for a session that is already armed.
    EXPECT_EQ(changes, afterArm + 1);
    // An older one is ignored and changes nothing.
    EXPECT_EQ(ask(message("sync", {{"session", session("work", 1)}})), (Json{{"ignored", true}}));
    EXPECT_EQ(changes, afterArm + 1);
    // Another session while this one works.
    EXPECT_EQ(ask(message("sync", {{"session", withKey(session("work", 1), "sessionId", "s2")}})),
              (Json{{"error", "other-session"}}));
    // A token that does not match gets the same error word as a missing one. The session armed
    // earlier stays as it was.
    EXPECT_EQ(ask(message("arm", {{"sessionId", "s1"}, {"armToken", "wrong"}})),
              (Json{{"error", "missing-token"}}));

    EXPECT_EQ(ask(message("release", {{"sessionId", "s1"}})), (Json{{"ok", true}}));
    // Two announcements since arming: the sync at revision 2 and this release. The ignored sync,
    // the other session and the wrong token added none.
    EXPECT_EQ(changes, afterArm + 2);
    EXPECT_EQ(core->stoppedBy(), "released");
    EXPECT_FALSE(core->evaluate(false).sessionBlocking);
}

TEST_F(BlockerBridgeRouting, PendingExitIsClearedOnlyForItsSession) {
    armSession();
    // Called on the engine directly, since recording an exit belongs to quitting and is no message
    // of the page.
    core->prepareExit(clock->now.wall);
    ASSERT_TRUE(core->pendingExit());
    const int before = changes;
    // The answer is "ok" although the id does not match and nothing was cleared, so a page cannot
    // learn from it whether a record existed.
    EXPECT_EQ(ask(message("clearPendingExit", {{"sessionId", "other"}})), (Json{{"ok", true}}));
    EXPECT_TRUE(core->pendingExit());
    EXPECT_EQ(ask(message("clearPendingExit", {{"sessionId", "s1"}})), (Json{{"ok", true}}));
    EXPECT_FALSE(core->pendingExit());
    // Clearing the record is not announced, even when it succeeds.
    EXPECT_EQ(changes, before);
}

TEST_F(BlockerBridgeRouting, StateDescribesTheMomentTheMessageArrived) {
    system->others = {"Opera"};
    // Uses post because the answer depends on a held browser query; ask would report a missing
    // answer.
    const auto idle = post(message("getState"));
    ASSERT_TRUE(idle->all.empty());  // waits for the browser list
    ASSERT_EQ(system->browserCalls.size(), 1u);
    // Brave is reported as not installed, so it must be absent from the browser list below; only
    // Chrome remains.
    system->browserCalls[0]({{SupportedBrowser::chrome, true, "granted"},
                             {SupportedBrowser::brave, false, "not-asked"}});
    main.runUntilIdle();
    ASSERT_TRUE(idle->one());
    const Json state = *idle->last().value;
    EXPECT_EQ(state["browsers"],
              Json::parse(R"([{"browser":"chrome","installed":true,"permission":"granted"}])"));
    EXPECT_EQ(state["otherBrowsers"], Json::array({"Opera"}));
    EXPECT_EQ(state["on"], false);
    EXPECT_FALSE(state.contains("session"));
    EXPECT_FALSE(state.contains("pendingExit"));
    EXPECT_FALSE(state.contains("saveProblem"));
    EXPECT_FALSE(state.contains("desktopHelper")) << "a desktop that needs no helper";
    EXPECT_EQ(state["schedule"],
              Json::parse(R"({"windows":0,"blocking":false,"openAtLogin":"off"})"));

    // Leaves the list at revision 1, which is why the list change below expects 1.
    armSession();
    // A daily window from 09:00 to 11:00 holds now (10:00).
    const Json daily = {{"id", "w"}, {"days", {1, 2, 3, 4, 5, 6, 7}}, {"start", 540}, {"end", 660}};
    ASSERT_EQ(setList(true, Json::array({{{"id", "app:org.gnome.Calculator"}, {"name", "Calc"}}}),
                      1, Json::array({daily}))["ok"],
              true);
    // Switched on only now, so that the list and the session were stored normally. The release
    // names a session that does not exist: it provokes a failing save while s1 keeps blocking, as
    // the session part of the answer confirms.
    store->failSave = true;
    core->release("nobody");  // a change the store refuses
    // GNOME's extension waits for the next login: the page reads why.
    system->helper = DesktopHelperReport{"gnome-shell", "needs-log-out", "", "Log out once."};
    const auto busy = post(message("getState"));
    // back() picks the query of the second getState; the one released earlier is still in the
    // vector at index 0.
    system->browserCalls.back()({});
    main.runUntilIdle();
    const Json now = *busy->last().value;
    // In the state answer "items" is a count, not the list; the same holds for "windows" under
    // "schedule". The entries themselves come from getList.
    EXPECT_EQ(now["items"], 1);
    EXPECT_EQ(now["session"],
              Json::parse(R"({"sessionId":"s1","rev":1,"blocking":true,"armed":true})"));
    EXPECT_EQ(now["schedule"]["blocking"], true);
    EXPECT_EQ(now["schedule"]["windows"], 1);
    EXPECT_EQ(
        now["schedule"]["stretch"],
        Json::parse(R"({"from":"2024-01-01T09:00:00.000Z","until":"2024-01-01T11:00:00.000Z"})"));
    EXPECT_TRUE(now.contains("saveProblem")) << now.dump();
    EXPECT_EQ(now["desktopHelper"],
              Json::parse(R"({"desktop":"gnome-shell","state":"needs-log-out","advice":"Log out once."})"));
}

TEST_F(BlockerBridgeRouting, AnswersOwedToAnOldDocumentBecomeNavigated) {
    const auto state = post(message("getState"));
    const auto permission = post(message("requestPermission", {{"browser", "chrome"}}));
    const auto scan = post(message("scanApps"));
    // The document changes while all three requests are still open. The desktop then succeeds
    // below, yet its results belong to a page that is gone, so each request ends in an error
    // instead of a value.
    bridge->documentDidChange();
    system->browserCalls[0]({});
    system->permissionCalls[0].second("granted");
    system->scanCalls[0]({{"org.gnome.Calculator", "Calculator", "/x.desktop", std::nullopt}});
    main.runUntilIdle();
    for (const auto& answers : {state, permission, scan}) {
        ASSERT_TRUE(answers->one());
        EXPECT_EQ(answers->last().error, "navigated");
    }
    // The late scan filled no cache: the next one asks the system again.
    post(message("scanApps"));
    // A count of 1 would mean that the result of the old document's scan had been kept and served
    // to the new one.
    EXPECT_EQ(system->scanCalls.size(), 2u);
}

TEST_F(BlockerBridgeRouting, FirefoxAndChromiumAreNamedByTheirRawValues) {
    for (const char* name : {"firefox", "chromium"}) {
        const auto permission = post(message("requestPermission", {{"browser", name}}));
        ASSERT_FALSE(system->permissionCalls.empty());
        // Each pass adds one call, so back() is the request just posted. The name must survive the
        // way from page text to browser value and back unchanged, since the answer repeats it.
        EXPECT_EQ(system->permissionCalls.back().first.rawValue(), name);
        system->permissionCalls.back().second("denied");
        main.runUntilIdle();
        ASSERT_TRUE(permission->one()) << name;
        EXPECT_EQ(*permission->last().value, (Json{{"browser", name}, {"permission", "denied"}}));
    }
    const auto state = post(message("getState"));
    ASSERT_FALSE(system->browserCalls.empty());
    system->browserCalls.back()({{SupportedBrowser::firefox, true, "granted"},
                                 {SupportedBrowser::chromium, true, "not-asked"}});
    main.runUntilIdle();
    ASSERT_TRUE(state->one());
    EXPECT_EQ(state->last().value->get()["browsers"], Json::parse(R"([
        {"browser":"firefox","installed":true,"permission":"granted"},
        {"browser":"chromium","installed":true,"permission":"not-asked"}])"));
}

TEST_F(BlockerBridgeRouting, EveryMessageIsAnsweredOnce) {
    const auto permission = post(message("requestPermission", {{"browser", "brave"}}));
    // The completion is deliberately called twice with different words. The first one decides: the
    // page gets "denied", and the later "granted" is dropped instead of becoming a second reply.
    system->permissionCalls[0].second("denied");
    system->permissionCalls[0].second("granted");
    main.runUntilIdle();
    ASSERT_TRUE(permission->one());
    EXPECT_EQ(*permission->last().value, (Json{{"browser", "brave"}, {"permission", "denied"}}));

    const auto state = post(message("getState"));
    // The same double completion for getState, whose answer is assembled from several sources and
    // goes through a different path than a permission.
    system->browserCalls[0]({});
    system->browserCalls[0]({});
    main.runUntilIdle();
    EXPECT_TRUE(state->one());
}

TEST_F(BlockerBridgeRouting, AppsAreScannedOncePerDocument) {
    const auto first = post(message("scanApps"));
    // The four icon bytes encode to "iVBORw==": three give "iVBO", and the one left over gives
    // "Rw" plus two padding signs. The second app has no icon, so its entry has no "icon" key at
    // all instead of a null.
    ScannedApp withIcon{"org.gnome.Calculator", "Calculator", "/a.desktop",
                        std::vector<std::uint8_t>{0x89, 'P', 'N', 'G'}};
    ScannedApp without{"org.example.Plain", "Plain", "/b.desktop", std::nullopt};
    system->scanCalls[0]({withIcon, without});
    main.runUntilIdle();
    const Json expected = Json::parse(
        R"([{"id":"app:org.gnome.Calculator","name":"Calculator","icon":"data:image/png;base64,iVBORw=="},
            {"id":"app:org.example.Plain","name":"Plain"}])");
    EXPECT_EQ(*first->last().value, expected);
    // Answered from the cache at once.
    EXPECT_EQ(ask(message("scanApps")), expected);
    // The cached answer equals the scanned one, icon included, and the desktop was not asked
    // again. ask works here because nothing is held back.
    EXPECT_EQ(system->scanCalls.size(), 1u);
    // A new document scans again.
    bridge->documentDidChange();
    // The result is never released; that the call reached the system is enough to show that the
    // cache went with the old document.
    post(message("scanApps"));
    EXPECT_EQ(system->scanCalls.size(), 2u);
}

TEST_F(BlockerBridgeRouting, LoginItemWordsAndSettings) {
    EXPECT_EQ(ask(message("setOpenAtLogin", {{"on", true}})), (Json{{"openAtLogin", "on"}}));
    EXPECT_EQ(ask(message("setOpenAtLogin", {{"on", false}})), (Json{{"openAtLogin", "off"}}));
    EXPECT_EQ(ask(message("openLoginItems")), (Json{{"ok", true}}));
    EXPECT_EQ(system->loginItemsOpened, 1);
    // Login item settings are answered but not announced: onChange stays silent for all three
    // messages.
    EXPECT_EQ(changes, 0);
}

// OpenAtLogin answers the status after the attempt, never an error.
class ThrowingItem final : public LoginItemService {
public:
    LoginItemStatus now = LoginItemStatus::notRegistered;
    // The status that registerItem takes on before it throws. This allows an attempt that fails
    // and still changes something, such as one left waiting for approval.
    LoginItemStatus afterRegister = LoginItemStatus::notRegistered;
    LoginItemStatus status() const override { return now; }
    void registerItem() override {
        // Set before the throw, so the new status is already visible to whoever catches the
        // exception and asks again.
        now = afterRegister;
        throw std::runtime_error("refused");
    }
    // Throws without touching the status, so a failed removal leaves the item as it was.
    void unregisterItem() override { throw std::runtime_error("refused"); }
    void openSystemSettingsLoginItems() override {}
};

TEST(OpenAtLogin, AnswersTheStatusThatHoldsAfterTheAttempt) {
    ThrowingItem item;
    // The word comes from the status read after the attempt, not from the request or the
    // exception: asked for on, but still unregistered, gives "off". With requiresApproval set
    // below, the same throwing call gives "needs-approval".
    EXPECT_EQ(OpenAtLogin::set(true, item), "off");
    item.afterRegister = LoginItemStatus::requiresApproval;
    EXPECT_EQ(OpenAtLogin::set(true, item), "needs-approval");
    // Reset by hand, because the previous attempt left the item waiting for approval and the
    // throwing removal would not change that.
    item.now = LoginItemStatus::notRegistered;
    EXPECT_EQ(OpenAtLogin::set(false, item), "off");
    EXPECT_EQ(OpenAtLogin::word(LoginItemStatus::enabled), "on");
    EXPECT_EQ(OpenAtLogin::word(LoginItemStatus::notFound), "unavailable");
    // The login item for test runs simply remembers the last request, so registering and
    // unregistering succeed and the status follows.
    QALoginItem qa;
    qa.registerItem();
    EXPECT_EQ(qa.status(), LoginItemStatus::enabled);
    qa.unregisterItem();
    EXPECT_EQ(qa.status(), LoginItemStatus::notRegistered);
}

}  // namespace
}  // namespace tovren
