#pragma once
// An engine on a fake clock and an in-memory store, with small helpers to
// bring it into the states the tests start from.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "blocker/core/BlockerCodec.h"
#include "blocker/core/BlockerCore.h"
#include "BlockerTestSupport.h"

namespace tovren::blockertest {

class EngineTest : public ::testing::Test {
protected:
    using Mode = SessionSnapshot::Mode;
    using Phase = SessionSnapshot::Phase;

    std::shared_ptr<FakeBlockerClock> clock = std::make_shared<FakeBlockerClock>();
    std::shared_ptr<MemoryBlockerStore> store = std::make_shared<MemoryBlockerStore>();
    std::unique_ptr<BlockerCore> core = std::make_unique<BlockerCore>(clock, store);

    const BlockItem site{"site:example.org", "Example"};
    const BlockItem app{"app:org.mozilla.firefox", "Firefox"};
    const BlockerDate sessionStart = dateOf("2024-01-01T09:59:00Z");

    void restart() { core = std::make_unique<BlockerCore>(clock, store); }

    BlockList setList(bool on, std::vector<BlockItem> items,
                      std::optional<std::vector<BlockWindow>> windows = std::nullopt) {
        return core->setList(on, std::move(items), std::move(windows), core->list().rev);
    }

    // A window covering every day from `start` to `end` minutes.
    static BlockWindow daily(std::int64_t start, std::int64_t end, std::string id = "daily") {
        return BlockWindow{std::move(id), {1, 2, 3, 4, 5, 6, 7}, start, end};
    }

    SessionSnapshot snapshot(Phase phase, std::int64_t rev, Mode mode = Mode::solo,
                             std::string id = "s1") const {
        SessionSnapshot s;
        s.sessionId = std::move(id);
        s.rev = rev;
        s.mode = mode;
        s.phase = phase;
        s.taskTitle = "Focus";
        s.startAt = sessionStart;
        s.endsAt = sessionStart + 1800;
        s.remainingSec = 1500;
        if (phase == Phase::paused) s.pausedAt = clock->now.wall;
        if (mode == Mode::paired) {
            s.serverOffsetMs = 0;
            s.workIntervals = std::vector<WorkInterval>{{sessionStart, sessionStart + 1800}};
        }
        return s;
    }

    // Syncs a work-phase snapshot and arms it with the offered token.
    void armSession(const SessionSnapshot& work) {
        auto result = core->sync(work);
        ASSERT_EQ(result.kind, SyncResult::Kind::accepted);
        ASSERT_TRUE(result.armToken);
        core->arm(work.sessionId, *result.armToken);
    }

    // The list on with both items, a solo session in work, armed.
    void startArmedSession(Mode mode = Mode::solo) {
        setList(true, {site, app});
        armSession(snapshot(Phase::work, 1, mode));
    }

    // The state as last written.
    StoredBlocker written() const {
        if (!store->document) return StoredBlocker{};
        auto state = BlockerCodec::decode(*store->document);
        EXPECT_TRUE(state.has_value());
        return state.value_or(StoredBlocker{});
    }
};

}  // namespace tovren::blockertest
