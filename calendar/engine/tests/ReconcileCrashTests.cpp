// A process that stops at any point of a reconcile batch loses and
// duplicates nothing: the next engine, built over the bytes the first one
// left and the same calendar store, settles its journal and finishes the
// plan.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "EngineWorld.h"

namespace tovren {
namespace {

using Operation = MemoryCalendarAdapter::Operation;

// The timeboxes made here share session and hour, so the task alone tells their keys apart: task
// "a" has the key "a/s".
TimeboxItem box(const std::string& task, const std::string& title) {
    return EngineWorld::item(task, "s", title, "2026-03-21T10:00:00Z", "2026-03-21T11:00:00Z");
}

struct CrashPoint {
    const char* name;
    std::function<void(EngineWorld&)> arm;
};

// The batch under test: delete "a", update "b", create "d" ("c" stays).
const std::vector<TimeboxItem> before = {box("a", "Work"), box("b", "Work"), box("c", "Work")};
// Both plans hold three timeboxes, so an event count can't tell a finished change from one that
// was not made; the titles and the missing "a" do.
const std::vector<TimeboxItem> after = {box("b", "Renamed"), box("c", "Work"), box("d", "New")};

// Compares the plan, the engine's map and the events in the store with one another. For each
// planned timebox there has to be one event with the planned title, and a map entry that points to
// it, holds the planned values as confirmed and has no operation pending or failure counted.
void expectMirrored(EngineWorld& world, CalendarEngine& engine) {
    EXPECT_TRUE(world.marked(engine, "a/s").empty());
    for (const TimeboxItem& item : after) {
        SCOPED_TRACE(item.key);
        auto events = world.marked(engine, item.key);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].title, item.title);
        const MapEntry& entry = engine.file().map.at(item.key);
        EXPECT_EQ(entry.itemId, events[0].itemId);
        EXPECT_EQ(entry.confirmed, MirrorValues(item, "busy", std::nullopt));
        EXPECT_FALSE(entry.op);
        EXPECT_EQ(entry.failures, 0);
    }
    // The lookups above ask for known keys. The totals catch a leftover map entry or an extra
    // event under another key.
    EXPECT_EQ(engine.file().map.size(), after.size());
    EXPECT_EQ(world.store->eventsIn(EngineWorld::writeCalendar).size(), after.size());
    // No edit of the person's is made up.
    EXPECT_TRUE(engine.file().changes.empty());
    EXPECT_EQ(engine.file().changeSeq, 0);
}

// Each of the nine stops runs with and without external ids, 18 worlds in all. A run mirrors the
// first plan, stops during the second, and then lets a new engine finish the job. The names of the
// stops rest on the order of the batch: the delete, then the update as first upsert and the
// creation as second.
TEST(ReconcileCrash, RecoveryNeitherLosesNorDuplicatesAnEvent) {
    // Saves during the sync: 1 the journal, 2 the confirmations.
    const std::vector<CrashPoint> points = {
        {"before the journal is saved", [](EngineWorld& w) { w.files->crashBeforeSave(1); }},
        {"journal saved, nothing sent", [](EngineWorld& w) { w.files->crashAfterSave(1); }},
        {"the delete sent", [](EngineWorld& w) { w.store->crashBefore(Operation::upsert, 1); }},
        {"the update sent", [](EngineWorld& w) { w.store->crashBefore(Operation::upsert, 2); }},
        {"every write sent, no commit",
         [](EngineWorld& w) { w.store->crashBefore(Operation::commit, 1); }},
        {"committed, nothing confirmed",
         [](EngineWorld& w) { w.store->crashAfter(Operation::commit, 1); }},
        {"one write confirmed", [](EngineWorld& w) { w.store->crashAfter(Operation::lookup, 1); }},
        {"all confirmed, second save lost", [](EngineWorld& w) { w.files->crashBeforeSave(2); }},
        {"second save done", [](EngineWorld& w) { w.files->crashAfterSave(2); }},
    };
    for (bool externalIds : {true, false}) {
        for (const CrashPoint& point : points) {
            SCOPED_TRACE(std::string(point.name) +
                         (externalIds ? "" : ", store without external ids"));
            EngineWorld world;
            // Must come before the first sync, so that the events the engine will have to find
            // again were already made this way.
            world.store->setIssueExternalIds(externalIds);
            auto engine = world.openWriting();
            ASSERT_EQ(EngineWorld::sync(*engine, 1, before), (Json{{"ok", true}}));

            // Armed after the first sync, which has to complete undisturbed for the second to have
            // something to delete and update.
            point.arm(world);
            try {
                EngineWorld::sync(*engine, 2, after);
            } catch (const SimulatedCrash&) {
            }
            // The catch accepts a sync that ends either way, so this check is what keeps a stop
            // that was not reached from passing as an ordinary sync.
            ASSERT_TRUE(world.crash->tripped) << "the crash point was never reached";
            engine.reset();

            auto next = world.restart();
            EXPECT_EQ(EngineWorld::sync(*next, 1, after), (Json{{"ok", true}}));
            expectMirrored(world, *next);
            // And a further start finds nothing left to settle or write.
            const int commits = world.store->commitCount();
            auto third = world.open();
            EXPECT_EQ(EngineWorld::sync(*third, 1, after), (Json{{"ok", true}}));
            expectMirrored(world, *third);
            EXPECT_EQ(world.store->commitCount(), commits);
        }
    }
}

// The same with the crash on the very first mirror: creations only.
TEST(ReconcileCrash, AFirstMirrorInterruptedAnywhereIsCompletedOnce) {
    // Nothing from an earlier sync is there to compare with. After "committed" the three events
    // exist but the second save hasn't happened, so an engine that simply wrote the plan again
    // would end with six.
    const std::vector<CrashPoint> points = {
        {"journal saved", [](EngineWorld& w) { w.files->crashAfterSave(1); }},
        {"one creation sent", [](EngineWorld& w) { w.store->crashBefore(Operation::upsert, 2); }},
        {"no commit", [](EngineWorld& w) { w.store->crashBefore(Operation::commit, 1); }},
        {"committed", [](EngineWorld& w) { w.store->crashAfter(Operation::commit, 1); }},
        {"second save lost", [](EngineWorld& w) { w.files->crashBeforeSave(2); }},
    };
    for (const CrashPoint& point : points) {
        SCOPED_TRACE(point.name);
        EngineWorld world;
        auto engine = world.openWriting();
        point.arm(world);
        try {
            EngineWorld::sync(*engine, 1, after);
        } catch (const SimulatedCrash&) {
        }
        ASSERT_TRUE(world.crash->tripped);
        engine.reset();
        auto next = world.restart();
        EngineWorld::sync(*next, 1, after);
        for (const TimeboxItem& item : after) {
            EXPECT_EQ(world.marked(*next, item.key).size(), 1u) << item.key;
        }
        EXPECT_EQ(world.store->eventsIn(EngineWorld::writeCalendar).size(), after.size());
        EXPECT_TRUE(next->file().changes.empty());
    }
}

// Timeboxes yesterday and 66 days ahead, outside the days the engine looks
// at by default: a stop after any store call or save, during the first
// mirror or during a change, still ends with one event each.
TEST(ReconcileCrash, TimeboxesOnAnyDayAreWrittenOnceWhereverTheProcessStops) {
    // Unlike a CrashPoint this takes the number of the call to stop at, so one row covers a whole
    // series of stops.
    struct Arm {
        const char* name;
        std::function<void(EngineWorld&, int)> at;
    };
    const std::vector<Arm> arms = {
        {"before upsert",
         [](EngineWorld& w, int n) { w.store->crashBefore(Operation::upsert, n); }},
        {"after upsert", [](EngineWorld& w, int n) { w.store->crashAfter(Operation::upsert, n); }},
        {"before commit",
         [](EngineWorld& w, int n) { w.store->crashBefore(Operation::commit, n); }},
        {"after commit", [](EngineWorld& w, int n) { w.store->crashAfter(Operation::commit, n); }},
        {"before lookup",
         [](EngineWorld& w, int n) { w.store->crashBefore(Operation::lookup, n); }},
        {"after lookup", [](EngineWorld& w, int n) { w.store->crashAfter(Operation::lookup, n); }},
        {"before save", [](EngineWorld& w, int n) { w.files->crashBeforeSave(n); }},
        {"after save", [](EngineWorld& w, int n) { w.files->crashAfterSave(n); }},
    };
    // Counted from 20 March: 11 days left in March, 30 in April and 25 in May make 66.
    const std::pair<const char*, const char*> days[] = {
        {"2026-03-19T10:00:00Z", "2026-03-19T11:00:00Z"},  // yesterday
        {"2026-05-25T10:00:00Z", "2026-05-25T11:00:00Z"},  // 66 days ahead
    };
    for (const auto& [start, end] : days) {
        auto on = [&](const char* task, const char* title) {
            return EngineWorld::item(task, "s", title, start, end);
        };
        const std::vector<TimeboxItem> first = {on("b", "Work"), on("c", "Work")};
        const std::vector<TimeboxItem> second = {on("b", "Renamed"), on("c", "Work"),
                                                 on("d", "New")};
        for (bool change : {false, true}) {
            const std::vector<TimeboxItem>& plan = change ? second : first;
            for (const Arm& arm : arms) {
                // Every call of that kind in turn, until the sync gets past
                // the last one.
                for (int n = 1;; ++n) {
                    SCOPED_TRACE(std::string(start) + (change ? ", change" : ", first mirror") +
                                 ", crash " + arm.name + " " + std::to_string(n));
                    EngineWorld world;
                    auto engine = world.openWriting();
                    std::int64_t rev = 1;
                    if (change) {
                        // Passes 1 and leaves rev at 2 for the interrupted sync; a first mirror
                        // keeps 1.
                        ASSERT_EQ(EngineWorld::sync(*engine, rev++, first), (Json{{"ok", true}}));
                    }
                    arm.at(world, n);
                    try {
                        EngineWorld::sync(*engine, rev, plan);
                    } catch (const SimulatedCrash&) {
                    }
                    // This is the normal way out of the loop: no crash means n is past the last
                    // such call. With two upserts in a sync, n = 1 and 2 stop it and n = 3 ends
                    // the series. That last run is not checked further.
                    if (!world.crash->tripped) break;
                    engine.reset();

                    auto next = world.restart();
                    EXPECT_EQ(EngineWorld::sync(*next, 1, plan), (Json{{"ok", true}}));
                    EXPECT_EQ(world.store->eventsIn(EngineWorld::writeCalendar).size(),
                              plan.size());
                    for (const TimeboxItem& item : plan) {
                        auto events = world.marked(*next, item.key);
                        ASSERT_EQ(events.size(), 1u) << item.key;
                        EXPECT_EQ(events[0].title, item.title) << item.key;
                        // The map must point to the surviving event, or the next update would
                        // address the wrong item.
                        EXPECT_EQ(next->file().map.at(item.key).itemId, events[0].itemId);
                    }
                    // Recovery must not take the engine's own half-recorded writes for edits by
                    // the person.
                    EXPECT_TRUE(next->file().changes.empty());
                }
            }
        }
    }
}

}  // namespace
}  // namespace tovren
