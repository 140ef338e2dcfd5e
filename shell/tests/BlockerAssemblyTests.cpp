// Whether a launch builds the blocker, where its state lives, and what
// quitting reads of the engine.
#include <gtest/gtest.h>

#include <fstream>

#include "blocker/core/BlockerCore.h"
#include "blocker/core/FileBlockerStore.h"
#include "blocker/desktop/BlockerSystem.h"
#include "blocker/desktop/BlockerBridge.h"
#include "blocker/desktop/tests/BlockerFakes.h"
#include "shell/BlockerAssembly.h"
#include "support/SerialQueue.h"
#include "testkit/ScopedVariable.h"
#include "testkit/TempFolder.h"

namespace tovren {
namespace {

namespace fs = std::filesystem;

TEST(BlockerAssembly, WhichRunsHaveABlockerAndWhereItKeepsItsState) {
    testkit::TempFolder temp{"tovren-blocker-assembly-"};
    testkit::ScopedVariable config("XDG_CONFIG_HOME", (temp / "config").string());
    testkit::ScopedVariable data("XDG_DATA_HOME", (temp / "share").string());
    const auto facts = [&](bool isolated, bool blocker, std::optional<fs::path> dataDir,
                           bool development = false) {
        BlockerAssembly::Facts f;
        f.settings.port = 48200;
        f.settings.flags.isolated = isolated;
        f.settings.flags.blocker = blocker;
        f.settings.dataDir = std::move(dataDir);
        f.ownership = ServerOwnership::own;
        f.appURL = "http://127.0.0.1:48200";
        f.development = development;
        f.bundleIdentifier = "com.x.Tovren";
        return f;
    };
    // A test run has a blocker only with --qa-blocker and its data folder.
    EXPECT_FALSE(BlockerAssembly::storeFolder(facts(true, false, temp / "run")));
    EXPECT_FALSE(BlockerAssembly::storeFolder(facts(true, true, std::nullopt)));
    EXPECT_EQ(BlockerAssembly::storeFolder(facts(true, true, temp / "run")), temp / "run");
    EXPECT_EQ(BlockerAssembly::storeFolder(facts(false, false, temp / "dev", true)), temp / "dev");
    EXPECT_EQ(BlockerAssembly::storeFolder(facts(false, false, std::nullopt)),
              FileBlockerStore::tovrenSupport().directory());

    ManualQueue main;
    // Only the copy that owns the server at its own address.
    auto foreign = facts(true, true, temp / "run");
    foreign.ownership = ServerOwnership::foreign;
    EXPECT_FALSE(BlockerAssembly::make(foreign, main));
    auto elsewhere = facts(true, true, temp / "run");
    elsewhere.appURL = "http://localhost:5173";
    EXPECT_FALSE(BlockerAssembly::make(elsewhere, main));

    // A test run keeps its clock style in its own folder.
    fs::create_directories(temp / "run");
    std::ofstream(temp / "run/settings.ini") << "[Tovren]\nblocker.timeFormat=12h\n";
    const auto made = BlockerAssembly::make(facts(true, true, temp / "run"), main);
    ASSERT_TRUE(made);
    EXPECT_EQ(made->bridge->allowedOrigin(), "http://127.0.0.1:48200");
    EXPECT_EQ(made->bridge->timeFormat(), BlockerTimeFormat::twelve);
    EXPECT_EQ(made->system->openAtLoginStatus(), "off");
    EXPECT_EQ(made->system->setOpenAtLogin(true), "on");
    EXPECT_FALSE(fs::exists(temp / "config/autostart"));  // the test run's login item is in memory

    // Quitting reads the engine: no session, nothing to end.
    BlockerSessionSource sessions(made->core);
    EXPECT_FALSE(sessions.lifecycleSessionId());
    EXPECT_FALSE(sessions.keepsRunningAfterWindowClose());
}

}  // namespace
}  // namespace tovren

namespace tovren {
namespace {

TEST(BlockerSessionSource, QuittingEndsAWorkingSessionAndRecordsItsExit) {
    auto clock = std::make_shared<blockerfakes::ManualClock>();
    auto core = std::make_shared<BlockerCore>(clock, std::make_shared<blockerfakes::MemoryStore>());
    BlockerSessionSource sessions(core);
    const SessionSnapshot s = blockerfakes::workingSnapshot(*clock);
    core->setList(true, {{"app:org.gnome.Calculator", "Calc"}}, std::nullopt, 0);
    const auto synced = core->sync(s);
    ASSERT_TRUE(synced.armToken);
    core->arm("s1", *synced.armToken);
    ASSERT_TRUE(core->evaluate(false).sessionBlocking);
    EXPECT_EQ(sessions.lifecycleSessionId(), "s1");
    EXPECT_TRUE(sessions.keepsRunningAfterWindowClose());
    // 2024-01-01T10:00:05Z, the moment of quitting.
    sessions.prepareExit(SystemTime(std::chrono::seconds(1704103205)));
    ASSERT_TRUE(core->pendingExit());
    EXPECT_EQ(core->pendingExit()->sessionId, "s1");
    EXPECT_EQ(core->pendingExit()->at, clock->now.wall + 5);
    EXPECT_FALSE(core->evaluate(false).sessionBlocking);
}

}  // namespace
}  // namespace tovren
