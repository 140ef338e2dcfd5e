/*
 * Plays a person's edits against mirrored timeboxes in an in-memory store and checks what one
 * detection pass reports. Each test mirrors or seeds entries, edits the store behind the engine's
 * back, calls detect() and reads the change feed, the map and the poke count. A pass compares the
 * store's events with the confirmed values in the map, and recording a change updates those
 * values, which keeps the next pass quiet. Other tests cover passes that must skip an entry or
 * read nothing at all.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "EngineWorld.h"
#include "support/Crypto.h"

namespace tovren {
namespace {

using namespace std::chrono_literals;

class Detection : public ::testing::Test {
protected:
    // Mirrors timeboxes t1/s .. tN/s tomorrow, an hour each.
    void mirror(int count) {
        // Timebox i runs for half an hour from 10+i o'clock UTC: t1 from 11:00 to 11:30, t9 from
        // 19:00 to 19:30. Counts above 13 would give hours past 23.
        engine = world.openWriting();
        std::vector<TimeboxItem> items;
        for (int i = 1; i <= count; ++i) {
            std::string hour = std::to_string(10 + i);
            items.push_back(EngineWorld::item(
                "t" + std::to_string(i), "s", "Box " + std::to_string(i),
                "2026-03-21T" + hour + ":00:00Z", "2026-03-21T" + hour + ":30:00Z"));
        }
        EngineWorld::sync(*engine, 1, items);
        // Set after the sync, so pokes counts only what follows the mirroring.
        engine->onPoke = [this] { ++pokes; };
    }
    // Throws if the key has left the map, and startOf also needs confirmed values, so edits are
    // made before detect() can remove either.
    std::string itemOf(int n) { return engine->file().map.at(key(n)).itemId; }
    static std::string key(int n) { return "t" + std::to_string(n) + "/s"; }
    SystemTime startOf(int n) { return at(engine->file().map.at(key(n)).confirmed->start.c_str()); }
    // Starts from the confirmed time, not from the event's place in the store, so two moves
    // without a detection between them do not add up.
    void move(int n, std::chrono::seconds by) {
        world.store->personMove(itemOf(n), startOf(n) + by, startOf(n) + by + 30min);
    }
    // Points into the engine's own list, so the result is good only until the feed changes again.
    const MirrorChange* changeFor(int n) {
        for (const MirrorChange& c : engine->file().changes) {
            if (c.key == key(n)) return &c;
        }
        return nullptr;
    }

    EngineWorld world;
    std::unique_ptr<CalendarEngine> engine;
    int pokes = 0;
};

// A person's edits in the calendar, each reported once.
TEST_F(Detection, APersonsEditsAreReportedOnce) {
    mirror(9);
    // The two moves sit on either side of the threshold: a shift of 60 seconds is reported, one of
    // 59 is not.
    move(1, 60s);
    move(2, 59s);
    world.store->personRetitle(itemOf(3), std::string("Renamed"));
    world.store->personDelete(itemOf(4));
    world.store->personMoveToCalendar(itemOf(5), "cal-home");
    world.store->personStripMark(itemOf(6));
    world.store->personMakeAllDay(itemOf(7));
    world.store->personMakeRecurring(itemOf(8));
    // A copy, because detection overwrites the confirmed values that are compared further down.
    const auto before = engine->file().map;

    engine->detect();
    const CalendarFile& f = engine->file();
    // Changes come from boxes 1 and 3 to 7. Box 2 moved too little, box 8 became recurring and box
    // 9 was not touched.
    EXPECT_EQ(f.changes.size(), 6u);
    EXPECT_EQ(pokes, 6);

    const MirrorChange* moved = changeFor(1);
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->kind, "moved");
    EXPECT_EQ(moved->from, (MirrorTime{"2026-03-21T11:00:00Z", "2026-03-21T11:30:00Z"}));
    EXPECT_EQ(moved->start, "2026-03-21T11:01:00Z");
    EXPECT_EQ(moved->title, "Box 1");
    EXPECT_FALSE(changeFor(2));

    const MirrorChange* retitled = changeFor(3);
    ASSERT_TRUE(retitled);
    // A new title alone is also of kind "moved"; the start stays as it was and the title pair
    // carries the edit.
    EXPECT_EQ(retitled->kind, "moved");
    EXPECT_EQ(retitled->start, before.at(key(3)).confirmed->start);
    EXPECT_EQ(retitled->fromTitle, "Box 3");
    EXPECT_EQ(retitled->title, "Renamed");

    // Deleting, moving to another calendar, losing the mark and becoming all-day all end the
    // mirroring in the same way. The entry stays in the map without confirmed values, so it is not
    // reported again.
    for (int n : {4, 5, 6, 7}) {
        SCOPED_TRACE(n);
        const MirrorChange* removed = changeFor(n);
        ASSERT_TRUE(removed);
        EXPECT_EQ(removed->kind, "removed");
        EXPECT_FALSE(removed->start);
        EXPECT_FALSE(removed->title);
        EXPECT_EQ(removed->fromTitle, "Box " + std::to_string(n));
        EXPECT_FALSE(f.map.at(key(n)).confirmed);
    }
    // A recurring event is handed to the person: no change is recorded, the entry goes, and the
    // key is kept in a separate list.
    EXPECT_FALSE(changeFor(8));
    EXPECT_FALSE(f.map.contains(key(8)));
    EXPECT_EQ(f.personOwnedKeys, std::vector<std::string>{key(8)});
    EXPECT_FALSE(changeFor(9));

    // Saved, and nothing new on the next pass.
    EXPECT_EQ(world.open()->file().changes.size(), 6u);
    engine->detect();
    EXPECT_EQ(engine->file().changes.size(), 6u);
    EXPECT_EQ(pokes, 6);
}

TEST_F(Detection, AnEventWithoutTitleIsReportedOnEveryPass) {
    mirror(1);
    world.store->personRetitle(itemOf(1), std::nullopt);
    engine->detect();
    // Recording a change without a title keeps the old confirmed title, so the second pass finds
    // the same difference again.
    engine->detect();
    ASSERT_EQ(engine->file().changes.size(), 2u);
    EXPECT_FALSE(engine->file().changes[1].title);
    EXPECT_EQ(engine->file().changes[1].fromTitle, "Box 1");
}

TEST_F(Detection, AnotherMachinesClaimEndsThePassForThatTimeboxOnly) {
    mirror(3);
    world.store->personDelete(itemOf(1));
    // The claim has the same time as the deleted event but another device id. Without it the
    // deletion would be reported as a removal.
    world.addTimebox("OTHER-MAC", "t1", "2026-03-21T11:00:00Z", "2026-03-21T11:30:00Z");
    move(2, 2h);
    engine->detect();
    const CalendarFile& f = engine->file();
    EXPECT_FALSE(f.map.contains(key(1)));
    EXPECT_EQ(f.write.problem, "other-mac");
    ASSERT_EQ(f.changes.size(), 1u);
    EXPECT_EQ(f.changes[0].key, key(2));
    // While the problem stands, the timebox pass is skipped.
    move(3, 2h);
    engine->detect();
    EXPECT_EQ(engine->file().changes.size(), 1u);
}

TEST_F(Detection, EntriesThatCannotHaveChangedCostNothing) {
    CalendarFile document = EngineWorld::writingDocument();
    const MirrorValues tomorrow("2026-03-21T10:00:00Z", "2026-03-21T11:00:00Z", "Box", "busy");
    MirrorValues garbled = tomorrow;
    garbled.end = "tomorrow";
    // Start of today in Berlin.
    MirrorValues past("2026-03-19T22:00:00Z", "2026-03-19T23:00:00Z", "Box", "busy");
    // Each entry has its own reason to be skipped: a pending operation, no confirmed values, an
    // end that is not a date, an end already past, and no task id. Berlin is at UTC+1 on this
    // date, so 23:00Z on 19 March is midnight, and an event ending exactly then counts as past.
    document.map["op/s"] = {"item-x", tomorrow, JournalOp{"update", tomorrow}, 0, "op", "s"};
    document.map["none/s"] = {"item-x", std::nullopt, std::nullopt, 0, "none", "s"};
    document.map["bad/s"] = {"item-x", garbled, std::nullopt, 0, "bad", "s"};
    document.map["past/s"] = {"item-x", past, std::nullopt, 0, "past", "s"};
    // An empty task id makes no mark to look the event up by.
    document.map["/s"] = {"item-x", tomorrow, std::nullopt, 0, "", "s"};
    world.seed(document);
    engine = world.open();
    // Taken after opening, so lookups made while opening do not count.
    const int lookups = world.store->lookupCount();
    engine->detect();
    EXPECT_EQ(world.store->lookupCount(), lookups + 1);  // the one window read
    EXPECT_TRUE(engine->file().changes.empty());
    EXPECT_EQ(engine->file().map.size(), 5u);
}

TEST_F(Detection, WithoutAccessOrWritingNothingIsRead) {
    mirror(1);
    world.store->personDelete(itemOf(1));
    // Flipped directly in the document, because setWrite would do more than clear the flag.
    CalendarEngineProbe::file(*engine).write.on = false;
    std::int64_t saves = world.files->saveCount();
    engine->detect();
    EXPECT_EQ(world.files->saveCount(), saves);
    EXPECT_TRUE(engine->file().changes.empty());

    CalendarEngineProbe::file(*engine).write.on = true;
    world.store->setAccess(CalendarAccess::denied);
    // Lets the engine take note of the lost access first; both counters are read afterwards, so
    // they cover detect() alone.
    engine->access();
    saves = world.files->saveCount();
    const int lookups = world.store->lookupCount();
    engine->detect();
    EXPECT_EQ(world.store->lookupCount(), lookups);
    EXPECT_EQ(world.files->saveCount(), saves);
}

// A person copying a meeting used to stop the whole pass: no timebox edit
// was reported while the copy existed.
TEST_F(Detection, ACopiedMeetingDoesNotHoldBackTimeboxEdits) {
    mirror(1);
    const std::string id = makeUuid();
    engine->createEvent(id, "Review", at("2026-03-21T15:00:00Z"), at("2026-03-21T16:00:00Z"), 0);
    const std::string original = engine->file().meetings->at(id).itemId;
    world.store->personDuplicate(original, true);
    world.store->personDuplicate(original, true);
    // Leaves two copies of the meeting and no original, so no single event is the obvious match.
    // The pass must neither throw nor drop the meeting, and the timebox move must still come
    // through.
    world.store->personDelete(original);
    move(1, 1h);
    EXPECT_NO_THROW(engine->detect());
    ASSERT_EQ(engine->file().changes.size(), 1u);
    EXPECT_TRUE(engine->file().meetings->contains(id));
}

}  // namespace
}  // namespace tovren
