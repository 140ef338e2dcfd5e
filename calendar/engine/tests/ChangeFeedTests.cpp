/*
 * Drives the change feed directly, without a detection pass: records changes for one seeded
 * timebox, then lists and acknowledges them. Recording appends a numbered change, moves the
 * confirmed values on to what was observed and pokes the listener. Acknowledging drops changes up
 * to a number, provided that the caller names the current state and a number already handed out.
 * The last test covers the handover of a recurring event, which bypasses the feed.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "calendar/engine/CalendarFailure.h"
#include "EngineWorld.h"
#include "support/Log.h"

namespace tovren {
namespace {

// Holds an engine opened on a document with a single confirmed entry, "t/s", and no pending
// operation. The entry refers to "item-9", which is not added to the store, so the tests depend on
// the document alone.
class ChangeFeed : public ::testing::Test {
protected:
    void SetUp() override {
        CalendarFile document = EngineWorld::writingDocument();
        document.map[key] = entry();
        world.seed(document);
        engine = world.open();
        engine->onPoke = [this] { ++pokes; };
    }
    static MapEntry entry() {
        return MapEntry{
            "item-9",
            MirrorValues("2026-03-21T10:00:00Z", "2026-03-21T11:00:00Z", "Write", "busy"),
            std::nullopt,
            0,
            "t",
            "s"};
    }
    // Returns a copy, since recording rewrites the entry in the map while the passed one is still
    // in use.
    MapEntry live() { return engine->file().map.at(key); }
    // No observed time means that the event is gone; no title means that the observed event had
    // none.
    void record(const std::optional<MirrorTime>& observed,
                const std::optional<std::string>& title) {
        CalendarEngineProbe::recordChange(*engine, key, live(), observed, title);
    }

    const std::string key = "t/s";
    EngineWorld world;
    std::unique_ptr<CalendarEngine> engine;
    int pokes = 0;
};

TEST_F(ChangeFeed, TwoEditsChainTheirFromValues) {
    record(MirrorTime{"2026-03-21T12:00:00Z", "2026-03-21T13:00:00Z"}, "Renamed");
    // The entry is read afresh here, so this change starts from 12:00, the time that the first one
    // confirmed, and not from the original 10:00.
    record(MirrorTime{"2026-03-21T14:00:00Z", "2026-03-21T15:00:00Z"}, std::nullopt);
    const auto& changes = engine->file().changes;
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(changes[0].seq, 1);
    EXPECT_EQ(changes[0].kind, "moved");
    EXPECT_EQ(changes[0].from, (MirrorTime{"2026-03-21T10:00:00Z", "2026-03-21T11:00:00Z"}));
    EXPECT_EQ(changes[0].fromTitle, "Write");
    EXPECT_EQ(changes[0].title, "Renamed");
    EXPECT_EQ(changes[0].stateId, engine->file().stateId);
    EXPECT_EQ(changes[1].seq, 2);
    EXPECT_EQ(changes[1].from, (MirrorTime{"2026-03-21T12:00:00Z", "2026-03-21T13:00:00Z"}));
    EXPECT_EQ(changes[1].fromTitle, "Renamed");
    EXPECT_EQ(changes[1].title, std::nullopt);
    // A move without a title keeps the confirmed one.
    EXPECT_EQ(live().confirmed->title, "Renamed");
    EXPECT_EQ(live().confirmed->start, "2026-03-21T14:00:00Z");
    EXPECT_EQ(pokes, 2);
}

TEST_F(ChangeFeed, ARemovalClearsConfirmedAndIsRecordedOnce) {
    record(std::nullopt, std::nullopt);
    EXPECT_EQ(engine->file().changes.back().kind, "removed");
    EXPECT_EQ(engine->file().changes.back().start, std::nullopt);
    EXPECT_FALSE(live().confirmed);
    // The link to the store's event outlives the removal; only the confirmed values go.
    EXPECT_EQ(live().itemId, "item-9");
    // Without confirmed values there is nothing to report again.
    record(std::nullopt, std::nullopt);
    EXPECT_EQ(engine->file().changeSeq, 1);
    EXPECT_EQ(pokes, 1);
}

TEST_F(ChangeFeed, ListingAndAcknowledging) {
    record(MirrorTime{"2026-03-21T12:00:00Z", "2026-03-21T13:00:00Z"}, std::nullopt);
    record(MirrorTime{"2026-03-21T14:00:00Z", "2026-03-21T15:00:00Z"}, std::nullopt);
    record(std::nullopt, std::nullopt);
    const std::string stateId = engine->file().stateId;
    // The argument is the last number already seen and is itself excluded: of changes 1 to 3,
    // asking after 2 gives one and after 3 none. A negative number acts like 0.
    EXPECT_EQ(engine->changes(0).size(), 3u);
    EXPECT_EQ(engine->changes(-5).size(), 3u);
    EXPECT_EQ(engine->changes(2).size(), 1u);
    EXPECT_TRUE(engine->changes(3).empty());

    // True only for a stale failure; success and other calendar failures both give false.
    auto failure = [&](const std::string& id, std::int64_t upTo) {
        try {
            engine->ackChanges(id, upTo);
        } catch (const CalendarFailure& f) {
            return f.value() == CalendarFailure::stale;
        }
        return false;
    };
    // The newest change is number 3, so 4 would acknowledge something not yet recorded.
    EXPECT_TRUE(failure(stateId, 4));
    EXPECT_TRUE(failure("an earlier state", 1));
    EXPECT_EQ(engine->file().ackedSeq, 0);

    EXPECT_TRUE(CalendarEngineProbe::hasUnackedChange(*engine, key));
    // Drops changes 1 and 2. Number 3 belongs to the same key, which therefore still counts as
    // unacknowledged.
    CalendarState state = engine->ackChanges(stateId, 2);
    EXPECT_EQ(state.ackedSeq, 2);
    EXPECT_EQ(engine->changes(0).size(), 1u);
    EXPECT_TRUE(CalendarEngineProbe::hasUnackedChange(*engine, key));
    engine->ackChanges(stateId, 1);  // behind: changes nothing
    EXPECT_EQ(engine->file().ackedSeq, 2);
    EXPECT_EQ(engine->changes(0).size(), 1u);
    engine->ackChanges(stateId, 3);
    EXPECT_TRUE(engine->file().changes.empty());
    EXPECT_FALSE(CalendarEngineProbe::hasUnackedChange(*engine, key));
    EXPECT_EQ(pokes, 3);  // acknowledging pokes nobody
    // The acknowledgement is on disk.
    EXPECT_EQ(world.open()->file().ackedSeq, 3);
}

TEST_F(ChangeFeed, RecurringEventsBecomeThePersonsOnce) {
    std::vector<std::string> lines;
    setLogSink([&](std::string_view line) { lines.emplace_back(line); });
    CalendarEngineProbe::stopManagingRecurring(*engine, key);
    // The repeat must add neither a second key nor a second log line.
    CalendarEngineProbe::stopManagingRecurring(*engine, key);
    // The sink refers to the local list of lines, so it is taken away before that list goes out of
    // scope.
    setLogSink({});
    EXPECT_EQ(engine->file().personOwnedKeys, std::vector<std::string>{key});
    EXPECT_FALSE(engine->file().map.contains(key));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("Tovren Calendar: recurring event became person-owned for key t/s"),
              std::string::npos);
    EXPECT_EQ(engine->file().changeSeq, 0);
    EXPECT_EQ(pokes, 0);
}

}  // namespace
}  // namespace tovren
