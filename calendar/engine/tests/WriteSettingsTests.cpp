/*
 * Runs the calendar engine's settings operations on an in-memory calendar store and a file store
 * that can be told to fail, then checks the engine's file, the events left in the store and, in
 * places, what a newly opened engine reads back. A test builds an EngineWorld, opens an engine
 * from it, often syncs timeboxes or plants events, and then calls setWrite. The last argument of
 * setWrite is the revision the caller believes is current: a successful call raises it by one, so
 * consecutive successes pass 0 and then 1, while a refusal leaves it usable again. Expected
 * refusals are read through failureCase, which yields nothing when the call succeeds.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "EngineWorld.h"

namespace tovren {
namespace {

using Event = MemoryCalendarAdapter::Event;

// The two hours do not overlap, and after a sync the items sit in the file's map under "t1/s" and
// "t2/s", the keys the tests look up.
std::vector<TimeboxItem> twoTimeboxes() {
    return {EngineWorld::item("t1", "s", "One", "2026-03-21T08:00:00Z", "2026-03-21T09:00:00Z"),
            EngineWorld::item("t2", "s", "Two", "2026-03-21T10:00:00Z", "2026-03-21T11:00:00Z")};
}

// Every settings operation refuses first while the access prompt is open,
// then on a stale revision.
TEST(WriteSettings, SettingsOperationsCheckThePromptThenTheRevision) {
    // The revision is a parameter so that one stored call can run twice with the same stale
    // number, once with the prompt open and once with it closed.
    struct Case {
        const char* name;
        std::function<void(CalendarEngine&, std::int64_t rev)> call;
    };
    // The off case passes `keep` as true, so the failure for a missing answer cannot hide the ones
    // tested here. No write problem is set up for answerProblem either: both checks have to come
    // before it looks for one.
    const std::vector<Case> cases = {
        {"setWrite on",
         [](CalendarEngine& e, std::int64_t rev) { e.setWrite(true, {}, {}, {}, {}, rev); }},
        {"setWrite off",
         [](CalendarEngine& e, std::int64_t rev) { e.setWrite(false, {}, {}, {}, true, rev); }},
        {"cleanupPrevious",
         [](CalendarEngine& e, std::int64_t rev) { e.cleanupPrevious(true, rev); }},
        {"answerProblem",
         [](CalendarEngine& e, std::int64_t rev) {
             e.answerProblem("write-failed", "retry", {}, rev);
         }},
        {"setFocusEvents",
         [](CalendarEngine& e, std::int64_t rev) { e.setFocusEvents(true, rev); }},
        {"setShown", [](CalendarEngine& e, std::int64_t rev) { e.setShown({}, rev); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EngineWorld world;
        auto engine = world.openWriting();
        // The file starts at revision 0, so this passes 7. In the first call both conditions are
        // wrong at once, and getting busy rather than staleSettings is what proves the order.
        const std::int64_t stale = engine->file().rev + 7;
        CalendarEngineProbe::setAsking(*engine, true);
        EXPECT_EQ(failureCase([&] { c.call(*engine, stale); }), CalendarFailure::busy);
        CalendarEngineProbe::setAsking(*engine, false);
        EXPECT_EQ(failureCase([&] { c.call(*engine, stale); }), CalendarFailure::staleSettings);
        // Neither refusal may count as a change, or a client holding revision 0 would be out of
        // date without anything having happened.
        EXPECT_EQ(engine->file().rev, 0);
    }
}

TEST(WriteSettings, TurningOffKeepingEventsClearsTheFeed) {
    EngineWorld world;
    auto engine = world.openWriting();
    EngineWorld::sync(*engine, 1, twoTimeboxes());
    // Moves the event from 08:00 to 12:00 in the store, behind the engine's back, so that detect
    // has one change to put in the feed.
    world.store->personMove(engine->file().map.at("t1/s").itemId, at("2026-03-21T12:00:00Z"),
                            at("2026-03-21T13:00:00Z"));
    engine->detect();
    ASSERT_EQ(engine->file().changes.size(), 1u);
    // Set through the probe rather than setFocusEvents, so the file's revision stays 0 for the
    // calls below.
    CalendarEngineProbe::file(*engine).focusEvents = true;

    // Turning off needs an explicit answer about the events. The refusal must leave the revision
    // at 0, because the next call passes 0 again and ends at 1.
    EXPECT_EQ(failureCase([&] { engine->setWrite(false, {}, {}, {}, std::nullopt, 0); }),
              CalendarFailure::invalid);
    CalendarState state = engine->setWrite(false, {}, {}, {}, true, 0);
    const CalendarFile& f = engine->file();
    EXPECT_FALSE(state.write.on);
    EXPECT_EQ(state.defaultWrite, "off");
    EXPECT_EQ(f.rev, 1);
    EXPECT_FALSE(f.focusEvents);
    EXPECT_TRUE(f.changes.empty());
    // With the feed emptied, the acknowledged number has to catch up with the last one given out,
    // so that no dropped change still counts as waiting.
    EXPECT_EQ(f.ackedSeq, f.changeSeq);
    EXPECT_TRUE(f.map.empty());
    // Keeping the events means nothing is queued for removal; the map is emptied while both events
    // remain in the calendar.
    EXPECT_FALSE(f.removeQueue);
    // The account and calendar stay for a later turn-on; the events stay.
    EXPECT_EQ(f.write.calendarId, EngineWorld::writeCalendar);
    EXPECT_EQ(world.store->eventsIn(EngineWorld::writeCalendar).size(), 2u);
    // Without `keep` it fails even when writing is off already.
    EXPECT_EQ(failureCase([&] { engine->setWrite(false, {}, {}, {}, std::nullopt, 1); }),
              CalendarFailure::invalid);
    // A second engine opened on the same world shows that the choice was saved and not just held
    // in memory.
    EXPECT_EQ(world.open()->file().defaultWrite, "off");
}

TEST(WriteSettings, TurningOffWithoutKeepingRemovesOnlyThisDevicesRecordedEvents) {
    EngineWorld world;
    auto engine = world.openWriting();
    EngineWorld::sync(*engine, 1, twoTimeboxes());
    const std::string foreign =
        world.addTimebox("OTHER-MAC", "t9", "2026-03-21T14:00:00Z", "2026-03-21T15:00:00Z");
    // Carries this device's mark but was never recorded: not trusted.
    const std::string unrecorded = world.addTimebox(engine->file().deviceId, "t8",
                                                    "2026-03-21T16:00:00Z", "2026-03-21T17:00:00Z");

    // `keep` is false here, so the events recorded by the sync, t1 and t2, are removed. The mark
    // alone does not decide it: t8 carries this device's id but has no map entry.
    engine->setWrite(false, {}, {}, {}, false, 0);
    std::vector<std::string> left;
    for (const Event& e : world.store->eventsIn(EngineWorld::writeCalendar))
        left.push_back(e.itemId);
    // Compares whole lists, so it fails if a recorded event survives as well as if one of the
    // other two is lost.
    EXPECT_EQ(left, (std::vector<std::string>{foreign, unrecorded}));
    EXPECT_FALSE(engine->file().removeQueue);
    // The calendar holds events still, so it stays although the engine made it.
    EXPECT_EQ(world.store->calendars().size(), 2u);
}

TEST(WriteSettings, TurningOffRemovesTheEnginesOwnCalendarOnceEmpty) {
    EngineWorld world;
    auto engine = world.openWriting();
    EngineWorld::sync(*engine, 1, twoTimeboxes());
    // Unlike the test before, the calendar holds nothing but the two synced events, so removing
    // them leaves it empty and it goes too.
    engine->setWrite(false, {}, {}, {}, false, 0);
    for (const MacCalendar& c : world.store->calendars())
        EXPECT_NE(c.id, EngineWorld::writeCalendar);
}

TEST(WriteSettings, AQueueWhoseDrainFailedWaitsForTheNextDrain) {
    EngineWorld world;
    auto engine = world.openWriting();
    EngineWorld::sync(*engine, 1, twoTimeboxes());
    // The item ids are copied while the map still holds the entries; they are needed at the end to
    // ask the store whether the events are gone.
    const std::string first = engine->file().map.at("t1/s").itemId;
    const std::string second = engine->file().map.at("t2/s").itemId;
    // The drain fails on its first save: the queue stays as it was made.
    world.files->failSaveAt(2);
    // Both failures are armed together but strike in different calls. The lookup throws before
    // anything is saved, so the save count is untouched when the second call starts: its first
    // save writes the queue, its second is the drain's.
    world.store->failAt(MemoryCalendarAdapter::Operation::lookup, 1);
    // The first lookup is the first resolveItem: it fails before any queue.
    EXPECT_THROW(engine->setWrite(false, {}, {}, {}, false, 0), MemoryStoreError);
    // Items are resolved before the file is altered, so a failed lookup leaves no half-made queue
    // and the same revision can be used to try again.
    EXPECT_FALSE(engine->file().removeQueue);
    EXPECT_EQ(engine->file().rev, 0);

    EXPECT_THROW(engine->setWrite(false, {}, {}, {}, false, 0), CalendarFileStoreError);
    const std::optional<RemoveQueue>& queue = engine->file().removeQueue;
    ASSERT_TRUE(queue);
    // Both events are still listed although the drain had begun: an entry may not leave the queue
    // on disk until a save has succeeded.
    EXPECT_EQ(queue->itemIds.size(), 2u);
    EXPECT_EQ(queue->identities->size(), 2u);
    // The queue reached the disk with writing off; the next drain finishes.
    EXPECT_TRUE(world.open()->file().removeQueue);
    // No settings call is needed to finish the work; resume picks up the stored queue, removes
    // both events and clears it.
    engine->resume();
    EXPECT_FALSE(engine->file().removeQueue);
    EXPECT_FALSE(world.store->event(first));
    EXPECT_FALSE(world.store->event(second));
}

TEST(WriteSettings, TurningOnChoosesTheAccountAndRegistersTheCalendar) {
    EngineWorld world;
    auto engine = world.open();
    // Names no account and no calendar, so the engine has to choose both.
    engine->setWrite(true, {}, {}, {}, {}, 0);
    // The local account's existing Tovren calendar, not made by the engine.
    const CalendarFile& f = engine->file();
    EXPECT_TRUE(f.write.on);
    EXPECT_EQ(f.write.account, "local");
    EXPECT_EQ(f.write.calendarId, EngineWorld::writeCalendar);
    EXPECT_EQ(f.write.sourceId, "src-local");
    ASSERT_EQ(f.registered.size(), 1u);
    // False marks a calendar that was adopted, true one the engine made. Removing an emptied
    // calendar, as tested above, is for the second kind.
    EXPECT_EQ(f.registered[0].created, false);
    EXPECT_EQ(f.defaultWrite, "applied");
    EXPECT_EQ(f.leftForeignKeys, std::vector<std::string>{});
    EXPECT_EQ(f.rev, 1);

    // With an iCloud account present it is the default, and its Tovren
    // calendar is made.
    EngineWorld icloud;
    icloud.store->addSource({"src-icloud", "iCloud", "icloud"});
    auto second = icloud.open();
    second->setWrite(true, {}, {}, {}, {}, 0);
    EXPECT_EQ(second->file().write.account, "icloud");
    // The id is not known beforehand, so it is read from the file and matched with the newest
    // entry in the list of registered calendars.
    const std::string made = *second->file().write.calendarId;
    EXPECT_EQ(second->file().registered.back().calendarId, made);
    EXPECT_EQ(second->file().registered.back().created, true);
}

TEST(WriteSettings, AccountProblemsAreSavedWithoutRaisingTheRevision) {
    {
        MemoryCalendarAdapter::Source none{"x", "Exchange", "exchange"};
        EngineWorld world;
        // The store is replaced before the engine is opened, so the engine sees an Exchange source
        // and nothing it could choose by default.
        world.store = std::make_shared<MemoryCalendarAdapter>("Tovren", world.crash);
        world.store->addSource(none);
        auto engine = world.open();
        EXPECT_EQ(failureCase([&] { engine->setWrite(true, {}, {}, {}, {}, 0); }),
                  CalendarFailure::problem);
        // The problem is saved so that it survives a reopening, yet the revision stays 0 and the
        // caller can retry without reading the settings again.
        EXPECT_EQ(engine->file().write.problem, "no-source");
        EXPECT_EQ(engine->file().rev, 0);
        EXPECT_EQ(world.open()->file().write.problem, "no-source");
    }
    {
        EngineWorld world;
        // Now two calendars in the local account carry the title Tovren. The engine does not pick
        // one; the caller has to name it by id, as the last call does.
        world.store->addCalendar({"cal-tovren-2", "Tovren", "src-local", "local"});
        auto engine = world.open();
        EXPECT_EQ(failureCase([&] { engine->setWrite(true, {}, {}, {}, {}, 0); }),
                  CalendarFailure::problem);
        EXPECT_EQ(engine->file().write.problem, "several-tovren");
        EXPECT_FALSE(engine->file().write.on);
        EXPECT_EQ(engine->file().rev, 0);
        // A successful turn-on clears the problem.
        engine->setWrite(true, {}, std::string("cal-tovren-2"), {}, {}, 0);
        EXPECT_FALSE(engine->file().write.problem);
    }
}

TEST(WriteSettings, ANamedCalendarMustBeUsable) {
    struct Case {
        const char* name;
        MemoryCalendarAdapter::Calendar calendar;
        bool registered;
        bool accepted;
    };
    // Each refused calendar has one thing wrong: its source, the final false that makes it
    // read-only, or its title. The last two rows differ just in `registered`, which shows that an
    // earlier use outweighs the title.
    const std::vector<Case> cases = {
        {"another account", {"cal-x", "Tovren", "src-other", "local"}, false, false},
        {"read-only", {"cal-x", "Tovren", "src-local", "local", "#000000", false}, false, false},
        {"another title, never written to", {"cal-x", "Work", "src-local", "local"}, false, false},
        {"another title, written to before", {"cal-x", "Work", "src-local", "local"}, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EngineWorld world;
        // Added in every case, so that the first row's calendar belongs to an account that really
        // exists and is refused for being the wrong one.
        world.store->addSource({"src-other", "Work", "exchange"});
        world.store->addCalendar(c.calendar);
        CalendarFile document(EngineWorld::hardware);
        // The registration must be in the document before the engine opens, since it is read from
        // there.
        if (c.registered) document.registered.push_back({"cal-x", "src-local", false});
        world.seed(document);
        auto engine = world.open();
        auto failure =
            failureCase([&] { engine->setWrite(true, "local", std::string("cal-x"), {}, {}, 0); });
        if (c.accepted) {
            EXPECT_EQ(failure, std::nullopt);
            EXPECT_EQ(engine->file().write.calendarId, "cal-x");
        } else {
            EXPECT_EQ(failure, CalendarFailure::invalid);
            EXPECT_FALSE(engine->file().write.on);
        }
    }
}

TEST(WriteSettings, SwitchingCalendarsSetsTheFormerOneAside) {
    EngineWorld world;
    world.store->addCalendar({"cal-b", "Work", "src-local", "local"});
    world.store->addCalendar({"cal-c", "Plans", "src-local", "local"});
    world.store->addSource({"src-icloud", "iCloud", "icloud"});
    CalendarFile document = EngineWorld::writingDocument();
    // Neither calendar is titled Tovren, so without these registrations naming them below would be
    // refused as invalid.
    document.registered.push_back({"cal-b", "src-local", false});
    document.registered.push_back({"cal-c", "src-local", false});
    world.seed(document);
    auto engine = world.open();
    EngineWorld::sync(*engine, 1, twoTimeboxes());
    // Copies, not references: the switch empties the map and the owned ids in the file, and the
    // old contents are needed for comparison.
    const auto mirrored = engine->file().map;
    const auto owned = engine->file().ownedEventUIDs;

    engine->setWrite(true, "local", std::string("cal-b"), {}, {}, 0);
    const CalendarFile& f = engine->file();
    ASSERT_TRUE(f.write.previous);
    EXPECT_EQ(f.write.previous->calendarId, EngineWorld::writeCalendar);
    EXPECT_EQ(f.write.previous->account, "local");
    EXPECT_EQ(f.write.previous->map.size(), mirrored.size());
    EXPECT_EQ(f.write.previous->ownedEventUIDs, owned);
    EXPECT_TRUE(f.map.empty());
    // An empty map is expected, not an absent one; the new calendar starts with a record that owns
    // nothing.
    EXPECT_EQ(f.ownedEventUIDs, (std::map<std::string, std::string>{}));
    EXPECT_EQ(f.write.calendarId, "cal-b");

    // While it waits, writing stays in its account: an absent account is not
    // the stored one.
    EXPECT_EQ(failureCase([&] { engine->setWrite(true, std::nullopt, {}, {}, {}, 1); }),
              CalendarFailure::previousPending);
    EXPECT_EQ(failureCase([&] { engine->setWrite(true, "icloud", {}, {}, {}, 1); }),
              CalendarFailure::previousPending);

    // A second switch forgets the first former calendar.
    engine->setWrite(true, "local", std::string("cal-c"), {}, {}, 1);
    // One former calendar is remembered at a time. Nothing was synced while cal-b was in use, so
    // its stored map is empty, and the two entries of the first calendar are no longer held here.
    EXPECT_EQ(engine->file().write.previous->calendarId, "cal-b");
    EXPECT_TRUE(engine->file().write.previous->map.empty());
}

TEST(WriteSettings, ForeignEventsAreLeftOrTakenOver) {
    EngineWorld world;
    auto engine = world.openWriting();
    const std::string foreign =
        world.addTimebox("OTHER-MAC", "t9", "2026-03-21T14:00:00Z", "2026-03-21T15:00:00Z");
    // Turning on again while on, without selections, records what was found.
    engine->setWrite(true, {}, {}, {}, {}, 0);
    // The found event is noted by id and series without the device. It stays unmapped until a call
    // selects it.
    EXPECT_EQ(engine->file().leftForeignKeys, std::vector<std::string>{"t9/s"});
    EXPECT_EQ(engine->file().write.previous, std::nullopt);

    // A selection names device, id and series. The call before succeeded, hence revision 1.
    engine->setWrite(true, {}, {}, {{"OTHER-MAC", "t9", "s"}}, {}, 1);
    const CalendarFile& f = engine->file();
    EXPECT_EQ(f.leftForeignKeys, std::vector<std::string>{});
    EXPECT_EQ(Mark::parse(*world.store->event(foreign)->url)->deviceId, f.deviceId);
    // A taken-over event enters the map as if already synced: no pending operation, no failures,
    // and the values found in the calendar stored as confirmed.
    const MapEntry& entry = f.map.at("t9/s");
    EXPECT_EQ(entry.itemId, foreign);
    EXPECT_FALSE(entry.op);
    EXPECT_EQ(entry.failures, 0);
    EXPECT_EQ(entry.confirmed,
              MirrorValues("2026-03-21T14:00:00Z", "2026-03-21T15:00:00Z", "Timebox t9", "busy"));
    // The event had no external identifier.
    EXPECT_EQ(f.ownedEventUIDs->at("t9/s"), "item:" + foreign);
}

TEST(WriteSettings, ATakeOverThatIsNotOneOrdinaryEventChangesNothing) {
    // Two ways for t9 to stop being one ordinary event: two events under the same key, or one that
    // recurs.
    for (bool recurring : {false, true}) {
        SCOPED_TRACE(recurring ? "recurring" : "two events");
        EngineWorld world;
        auto engine = world.openWriting();
        const std::string first =
            world.addTimebox("OTHER-MAC", "t9", "2026-03-21T14:00:00Z", "2026-03-21T15:00:00Z");
        const std::string ready =
            world.addTimebox("OTHER-MAC", "t7", "2026-03-21T16:00:00Z", "2026-03-21T17:00:00Z");
        if (recurring) {
            world.store->personMakeRecurring(first, 1);
        } else {
            world.addTimebox("OTHER-MAC", "t9", "2026-03-22T14:00:00Z", "2026-03-22T15:00:00Z");
        }
        // The good selection, t7, comes first on purpose. An engine that re-marked events one by
        // one would already have changed it on reaching t9, so every selection has to be checked
        // before the first write.
        EXPECT_EQ(failureCase([&] {
                      engine->setWrite(true, {}, {},
                                       {{"OTHER-MAC", "t7", "s"}, {"OTHER-MAC", "t9", "s"}}, {}, 0);
                  }),
                  CalendarFailure::stale);
        // The selection that was fine was not re-marked either.
        EXPECT_EQ(Mark::parse(*world.store->event(ready)->url)->deviceId, "OTHER-MAC");
        EXPECT_EQ(engine->file().rev, 0);
    }
}

}  // namespace
}  // namespace tovren
