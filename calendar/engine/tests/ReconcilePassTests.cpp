#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "calendar/engine/CalendarFailure.h"
#include "EngineWorld.h"

namespace tovren {
namespace {

using Event = MemoryCalendarAdapter::Event;
using Operation = MemoryCalendarAdapter::Operation;

TimeboxItem passBox(const std::string& task, const std::string& title = "Work",
                const std::string& start = "2026-03-21T10:00:00Z",
                const std::string& end = "2026-03-21T11:00:00Z") {
    return EngineWorld::item(task, "s", title, start, end);
}

// A mirrored plan of three timeboxes a, b and c, ready for the next sync.
struct ReconcileWorld {
    ReconcileWorld() {
        engine = world.openWriting();
        EXPECT_EQ(sync({passBox("a"), passBox("b"), passBox("c")}), (Json{{"ok", true}}));
    }
    Json sync(const std::vector<TimeboxItem>& items, const std::string& availability = "busy",
              std::optional<std::int64_t> reminder = std::nullopt) {
        return EngineWorld::sync(*engine, ++rev, items, availability, reminder);
    }
    std::string itemOf(const std::string& task) {
        auto events = world.marked(*engine, task + "/s");
        return events.empty() ? std::string() : events.front().itemId;
    }
    void acknowledge() { engine->ackChanges(engine->file().stateId, engine->file().changeSeq); }
    const MirrorChange& lastChange() { return engine->file().changes.back(); }

    EngineWorld world;
    std::unique_ptr<CalendarEngine> engine;
    std::int64_t rev = 0;
};

class Reconcile : public ::testing::Test, protected ReconcileWorld {};

TEST_F(Reconcile, FirstMirrorConfirmsEveryEntryWithItsEvent) {
    for (const char* task : {"a", "b", "c"}) {
        const MapEntry& entry = engine->file().map.at(std::string(task) + "/s");
        auto events = world.marked(*engine, std::string(task) + "/s");
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(entry.itemId, events[0].itemId);
        EXPECT_EQ(entry.confirmed, MirrorValues(passBox(task), "busy", std::nullopt));
        EXPECT_FALSE(entry.op);
        EXPECT_EQ(engine->file().ownedEventUIDs->at(std::string(task) + "/s"), *events[0].uid);
        EXPECT_EQ(events[0].title, "Work");
        EXPECT_FALSE(events[0].free);
    }
    // A repeated plan writes nothing and saves nothing.
    int commits = world.store->commitCount();
    std::int64_t saves = world.files->saveCount();
    sync({passBox("a"), passBox("b"), passBox("c")});
    EXPECT_EQ(world.store->commitCount(), commits);
    EXPECT_EQ(world.files->saveCount(), saves);
}

TEST_F(Reconcile, APassThatWritesNothingStillSavesWhatItSettled) {
    const std::int64_t saves = world.files->saveCount();
    // A desired key dropped from the plan whose entry holds nothing confirmed
    // leaves the map without any store write; that must reach the disk.
    CalendarEngineProbe::file(*engine).map.at("c/s").confirmed.reset();
    sync({passBox("a"), passBox("b")});
    EXPECT_EQ(world.files->saveCount(), saves + 1);
    EXPECT_FALSE(world.open()->file().map.contains("c/s"));
}

TEST_F(Reconcile, AvailabilityOrReminderChangesUpdateEveryKey) {
    sync({passBox("a"), passBox("b"), passBox("c")}, "free", 10);
    for (const char* task : {"a", "b", "c"}) {
        auto event = world.store->event(itemOf(task));
        EXPECT_TRUE(event->free);
        EXPECT_EQ(event->alarms, std::vector<std::int64_t>{10});
    }
    sync({passBox("a"), passBox("b"), passBox("c")}, "free", 0);
    EXPECT_EQ(world.store->event(itemOf("b"))->alarms, std::vector<std::int64_t>{});
}

TEST(ReconcilePass, PastAndUnconfirmedEntriesLeaveTheMapWithoutAWrite) {
    // Berlin's day began at 2026-03-19T23:00:00Z.
    EngineWorld world;
    auto engine = world.openWriting();
    EngineWorld::sync(*engine, 1,
                      {passBox("a", "Work", "2026-03-19T22:00:00Z", "2026-03-19T23:00:00Z"),
                       passBox("b", "Work", "2026-03-19T22:00:00Z", "2026-03-19T23:00:01Z"), passBox("c")});
    auto& map = CalendarEngineProbe::file(*engine).map;
    map.at("c/s").confirmed.reset();
    map.at("c/s").op = JournalOp{"update"};
    map.at("c/s").failures = 2;
    const std::string a = map.at("a/s").itemId;
    const std::string b = map.at("b/s").itemId;
    const std::string c = map.at("c/s").itemId;
    EngineWorld::sync(*engine, 2, {});
    EXPECT_TRUE(engine->file().map.empty());
    EXPECT_TRUE(world.store->event(a));  // in the past: left alone
    EXPECT_FALSE(world.store->event(b));
    EXPECT_TRUE(world.store->event(c));  // not known to hold our values
    EXPECT_TRUE(engine->file().changes.empty());
}

// A plan of `count` timeboxes of 25 minutes, half an hour apart from 06:00
// UTC on 21 March, for more than one batch.
std::vector<TimeboxItem> largePlan(int count) {
    std::vector<TimeboxItem> items;
    for (int i = 0; i < count; ++i) {
        const SystemTime start = at("2026-03-21T06:00:00Z") + std::chrono::minutes(30 * i);
        items.push_back(passBox("t" + std::to_string(1000 + i), "Work", iso8601::format(start),
                                iso8601::format(start + std::chrono::minutes(25))));
    }
    return items;
}

// A sync reads the write calendar's days ahead once for all its batches,
// whatever they write: each write is confirmed by looking up the event the
// store answered for it, and a later batch starts from the read of the one
// before. A plan that changes nothing needs no read at all. The read is
// made again for a batch after a failed one (the store may hold part of
// it) and on another day (the days ahead are others).
TEST(ReconcilePass, ASyncReadsTheWindowOnceForAllItsBatches) {
    EngineWorld world;
    auto engine = world.openWriting();
    const std::vector<TimeboxItem> items = largePlan(450);
    auto failingBatch = [&] {
        world.store->failAt(Operation::commit, 1);
        EXPECT_THROW(engine->continueBatch(), MemoryStoreError);
    };
    struct Step {
        const char* name;
        std::function<void()> run;
        std::size_t reads;
    } steps[] = {
        {"first batch of creations", [&] { EngineWorld::sync(*engine, 1, items); }, 1},
        {"the next one", [&] { engine->continueBatch(); }, 0},
        {"the last one", [&] { engine->continueBatch(); }, 0},
        {"a batch of updates", [&] { EngineWorld::sync(*engine, 2, items, "free"); }, 1},
        {"the next one", [&] { engine->continueBatch(); }, 0},
        {"the last one", [&] { engine->continueBatch(); }, 0},
        {"a plan that changes nothing", [&] { EngineWorld::sync(*engine, 3, items, "free"); }, 0},
        {"updates again", [&] { EngineWorld::sync(*engine, 4, items, "busy"); }, 1},
        {"a batch whose commit fails", failingBatch, 0},
        {"the batch tried again", [&] { engine->continueBatch(); }, 1},
        {"reminders", [&] { EngineWorld::sync(*engine, 5, items, "busy", 5); }, 1},
        {"the next batch on the next day",
         [&] {
             world.clock.advance(std::chrono::hours(24));
             engine->continueBatch();
         },
         1},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        const std::size_t before = world.store->windowsRead().size();
        step.run();
        EXPECT_EQ(world.store->windowsRead().size(), before + step.reads);
    }
    EXPECT_EQ(world.store->eventsIn(EngineWorld::writeCalendar).size(), items.size());
}

// Between two batches of a sync another machine mirrors one of the plan's
// timeboxes; the store reports the change and the detection pass reads the
// days again. The next batch leaves that timebox to the other machine, as
// a read of its own would.
TEST(ReconcilePass, ABatchAfterADetectionPassSeesWhatItRead) {
    EngineWorld world;
    auto engine = world.openWriting();
    const std::vector<TimeboxItem> items = largePlan(250);
    EngineWorld::sync(*engine, 1, items);
    ASSERT_TRUE(engine->hasPendingBatch());
    const TimeboxItem& last = items.back();
    world.addTimebox("OTHER-MAC", last.taskId, last.start, last.end);
    engine->detect();
    const std::size_t reads = world.store->windowsRead().size();
    engine->continueBatch();
    EXPECT_EQ(world.store->windowsRead().size(), reads);
    EXPECT_TRUE(world.marked(*engine, last.key).empty());
    EXPECT_FALSE(engine->file().map.contains(last.key));
    EXPECT_EQ(world.marked(*engine, items[240].key).size(), 1u);
}

TEST_F(Reconcile, KeysThatAreNotOursToWriteAreSkipped) {
    auto& f = CalendarEngineProbe::file(*engine);
    f.personOwnedKeys = std::vector<std::string>{"a/s"};
    f.leftForeignKeys = std::vector<std::string>{"b/s"};
    Event foreign;
    foreign.calendarId = EngineWorld::writeCalendar;
    foreign.start = at("2026-03-21T10:00:00Z");
    foreign.end = at("2026-03-21T11:00:00Z");
    foreign.url = Mark::timebox("OTHER", "c", "s");
    world.store->addEvent(foreign);
    sync({passBox("a", "New"), passBox("b", "New"), passBox("c", "New"), passBox("d", "New")});
    EXPECT_EQ(world.store->event(itemOf("a"))->title, "Work");
    EXPECT_EQ(world.store->event(itemOf("b"))->title, "Work");
    EXPECT_EQ(world.store->event(itemOf("c"))->title, "Work");
    EXPECT_EQ(world.store->event(itemOf("d"))->title, "New");
}

// What the pass sees of a person's edit to an event it is about to touch.
TEST_F(Reconcile, APersonsEditIsRecordedInsteadOfOverwritten) {
    struct Case {
        const char* name;
        std::function<void(MemoryCalendarAdapter&, const std::string& item)> edit;
        bool keyStillDesired;
        std::optional<std::string> kind;  // nothing: no change recorded
        std::optional<std::string> title;
    };
    const std::vector<Case> cases = {
        {"moved 59 seconds",
         [](auto& s, const auto& id) {
             s.personMove(id, at("2026-03-21T10:00:59Z"), at("2026-03-21T11:00:59Z"));
         },
         true, std::nullopt, std::nullopt},
        {"moved 60 seconds",
         [](auto& s, const auto& id) {
             s.personMove(id, at("2026-03-21T10:01:00Z"), at("2026-03-21T11:00:00Z"));
         },
         true, "moved", "Work"},
        {"retitled", [](auto& s, const auto& id) { s.personRetitle(id, "Mine"); }, true, "moved",
         "Mine"},
        {"title removed", [](auto& s, const auto& id) { s.personRetitle(id, std::nullopt); }, true,
         "moved", std::nullopt},
        {"deleted", [](auto& s, const auto& id) { s.personDelete(id); }, true, "removed",
         std::nullopt},
        {"moved to another calendar",
         [](auto& s, const auto& id) { s.personMoveToCalendar(id, "cal-home"); }, false, "removed",
         std::nullopt},
        {"made all-day, being deleted", [](auto& s, const auto& id) { s.personMakeAllDay(id); },
         false, "removed", "Work"},
        {"made all-day, being updated", [](auto& s, const auto& id) { s.personMakeAllDay(id); },
         true, std::nullopt, std::nullopt},
        {"mark stripped", [](auto& s, const auto& id) { s.personStripMark(id); }, true, "removed",
         std::nullopt},
        {"duplicated by the person", [](auto& s, const auto& id) { s.personDuplicate(id); }, true,
         std::nullopt, std::nullopt},
        {"moved, being deleted",
         [](auto& s, const auto& id) {
             s.personMove(id, at("2026-03-21T12:00:00Z"), at("2026-03-21T13:00:00Z"));
         },
         false, "moved", "Work"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReconcileWorld r;
        const std::string b = r.itemOf("b");
        c.edit(*r.world.store, b);
        const int commits = r.world.store->commitCount();
        std::vector<TimeboxItem> next = {passBox("a", "New"), passBox("c", "New")};
        if (c.keyStillDesired) next.push_back(passBox("b", "New"));
        EXPECT_EQ(r.sync(next), (Json{{"ok", true}}));
        if (!c.kind) {
            EXPECT_TRUE(r.engine->file().changes.empty());
            EXPECT_EQ(r.world.store->commitCount(), commits + 1);
            continue;
        }
        ASSERT_EQ(r.engine->file().changes.size(), 1u);
        EXPECT_EQ(r.lastChange().key, "b/s");
        EXPECT_EQ(r.lastChange().kind, *c.kind);
        EXPECT_EQ(r.lastChange().title, c.title);
        EXPECT_EQ(r.lastChange().fromTitle, "Work");
        // The pass stopped: "a" (before "b" in key order) and "c" unwritten.
        EXPECT_EQ(r.world.store->commitCount(), commits);
        EXPECT_EQ(r.world.store->event(r.itemOf("c"))->title, "Work");
        EXPECT_FALSE(r.engine->hasPendingBatch());
        // On disk.
        EXPECT_EQ(r.world.open()->file().changeSeq, 1);
    }
}

TEST_F(Reconcile, AnUnacknowledgedKeyWaitsThenIsComparedAgain) {
    world.store->personMove(itemOf("b"), at("2026-03-21T14:00:00Z"), at("2026-03-21T15:00:00Z"));
    sync({passBox("a"), passBox("b", "New"), passBox("c")});
    ASSERT_EQ(engine->file().changeSeq, 1);
    // Not yet acknowledged: a sync is refused outright.
    EXPECT_THROW(sync({passBox("a"), passBox("b", "New"), passBox("c")}), CalendarFailure);
    // Acknowledged, the person's times are the confirmed ones: a plan that
    // took them over writes nothing, a later change is written.
    acknowledge();
    const int commits = world.store->commitCount();
    sync({passBox("a"), passBox("b", "Work", "2026-03-21T14:00:00Z", "2026-03-21T15:00:00Z"), passBox("c")});
    EXPECT_EQ(world.store->commitCount(), commits);
    sync({passBox("a"), passBox("b", "Later", "2026-03-21T16:00:00Z", "2026-03-21T17:00:00Z"), passBox("c")});
    EXPECT_EQ(world.store->event(itemOf("b"))->title, "Later");
    EXPECT_EQ(engine->file().changeSeq, 1);
}

TEST_F(Reconcile, ARemovedEventIsWrittenAgainOnceThePageAsksForIt) {
    world.store->personDelete(itemOf("b"));
    sync({passBox("a"), passBox("b", "New"), passBox("c")});
    ASSERT_EQ(engine->file().changes.size(), 1u);
    EXPECT_EQ(lastChange().kind, "removed");
    acknowledge();
    EXPECT_FALSE(engine->file().map.at("b/s").confirmed);
    sync({passBox("a"), passBox("b", "New"), passBox("c")});
    ASSERT_EQ(world.marked(*engine, "b/s").size(), 1u);
    EXPECT_EQ(world.marked(*engine, "b/s").front().title, "New");
    EXPECT_TRUE(engine->file().map.at("b/s").confirmed);
}

TEST_F(Reconcile, ASeriesBecomesThePersonsAndThePassGoesOn) {
    const std::string b = itemOf("b");
    world.store->personMakeRecurring(b);
    sync({passBox("a", "New"), passBox("b", "New"), passBox("c", "New")});
    EXPECT_EQ(engine->file().personOwnedKeys, std::vector<std::string>{"b/s"});
    EXPECT_FALSE(engine->file().map.contains("b/s"));
    EXPECT_EQ(world.store->event(b)->title, "Work");
    EXPECT_EQ(world.store->event(itemOf("c"))->title, "New");
    sync({passBox("a", "New"), passBox("b", "Newer"), passBox("c", "New")});
    EXPECT_EQ(world.store->event(b)->title, "Work");
}

TEST_F(Reconcile, OurOwnMarkedEventIsAdoptedRatherThanDuplicated) {
    // The entry is gone (an earlier deletion that never reached the store)
    // while its identity is still registered.
    CalendarEngineProbe::file(*engine).map.erase("b/s");
    sync({passBox("a"), passBox("b", "Again"), passBox("c")});
    auto events = world.marked(*engine, "b/s");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].title, "Again");
    EXPECT_EQ(engine->file().map.at("b/s").itemId, events[0].itemId);
}

// Events this device marked for a timebox, but whose identity the engine has
// forgotten, are taken up again rather than written a second time.
struct OwnEventsWorld {
    // Tomorrow, yesterday and 66 days ahead: the last two lie outside the
    // days the engine searches by default.
    const std::vector<TimeboxItem> plan = {
        passBox("a"), passBox("b", "Yesterday", "2026-03-19T10:00:00Z", "2026-03-19T11:00:00Z"),
        passBox("c", "Later", "2026-05-25T10:00:00Z", "2026-05-25T11:00:00Z")};

    Json sync() { return EngineWorld::sync(*engine, ++rev, plan); }
    void expectOneEventEach() {
        EXPECT_EQ(world.store->eventsIn(EngineWorld::writeCalendar).size(), plan.size());
        for (const TimeboxItem& item : plan) {
            SCOPED_TRACE(item.key);
            auto events = world.marked(*engine, item.key);
            ASSERT_EQ(events.size(), 1u);
            EXPECT_EQ(events[0].title, item.title);
            EXPECT_EQ(engine->file().map.at(item.key).itemId, events[0].itemId);
        }
    }

    EngineWorld world;
    std::unique_ptr<CalendarEngine> engine;
    std::int64_t rev = 0;
};

TEST(OwnEvents, SwitchingToAnotherCalendarAndBackWritesNoSecondEvent) {
    OwnEventsWorld w;
    CalendarFile document = EngineWorld::writingDocument();
    document.registered.push_back({"cal-home", "src-local", false});
    w.world.seed(document);
    w.engine = w.world.open();
    CalendarEngine& engine = *w.engine;
    ASSERT_EQ(w.sync(), (Json{{"ok", true}}));

    engine.setWrite(true, "local", std::string("cal-home"), {}, {}, engine.file().rev);
    ASSERT_EQ(w.sync(), (Json{{"ok", true}}));
    EXPECT_EQ(w.world.store->eventsIn("cal-home").size(), w.plan.size());
    // The first calendar keeps its events.
    engine.cleanupPrevious(true, engine.file().rev);
    engine.setWrite(true, "local", std::string(EngineWorld::writeCalendar), {}, {},
                    engine.file().rev);
    ASSERT_EQ(w.sync(), (Json{{"ok", true}}));
    w.expectOneEventEach();
}

TEST(OwnEvents, ACalendarLostAndFoundAgainIsNotFilledTwice) {
    OwnEventsWorld w;
    w.engine = w.world.openWriting();
    CalendarEngine& engine = *w.engine;
    ASSERT_EQ(w.sync(), (Json{{"ok", true}}));

    // The calendar drops out of the list (its account switched off), and
    // with it what the engine knew of its events.
    const auto kept = w.world.store->eventsIn(EngineWorld::writeCalendar);
    w.world.store->removeCalendar(EngineWorld::writeCalendar);
    engine.state();
    ASSERT_EQ(engine.file().write.problem, "calendar-missing");
    ASSERT_TRUE(engine.file().map.empty());

    w.world.store->addCalendar({EngineWorld::writeCalendar, "Tovren", "src-local", "local"});
    for (const auto& event : kept) w.world.store->addEvent(event);
    engine.setWrite(true, "local", std::nullopt, {}, {}, engine.file().rev);
    ASSERT_EQ(engine.file().write.calendarId, EngineWorld::writeCalendar);
    ASSERT_EQ(w.sync(), (Json{{"ok", true}}));
    w.expectOneEventEach();
}

TEST_F(Reconcile, IdentitiesFollowTheStore) {
    // No external identifier: the item id stands in.
    world.store->setIssueExternalIds(false);
    sync({passBox("a"), passBox("b"), passBox("c"), passBox("d")});
    EXPECT_EQ(engine->file().ownedEventUIDs->at("d/s"), "item:" + itemOf("d"));
    // A store that hands out a new item id after an update.
    world.store->setRenewItemIdOnUpdate(true);
    const std::string before = itemOf("a");
    sync({passBox("a", "New"), passBox("b"), passBox("c"), passBox("d")});
    const std::string after = itemOf("a");
    EXPECT_NE(before, after);
    EXPECT_EQ(engine->file().map.at("a/s").itemId, after);
    EXPECT_TRUE(engine->file().changes.empty());
    // The next plan finds the event under its new id.
    sync({passBox("a", "Newer"), passBox("b"), passBox("c"), passBox("d")});
    EXPECT_EQ(world.marked(*engine, "a/s").size(), 1u);
    EXPECT_EQ(world.marked(*engine, "a/s").front().title, "Newer");
    EXPECT_TRUE(engine->file().changes.empty());
}

TEST_F(Reconcile, ThreeFailedBatchesStopWritingWithWriteFailed) {
    const std::vector<TimeboxItem> next = {passBox("a", "New"), passBox("b", "New"), passBox("c", "New")};
    for (int attempt = 1; attempt <= 3; ++attempt) {
        SCOPED_TRACE(attempt);
        world.store->failAt(Operation::commit, 1);
        EXPECT_THROW(sync(next), MemoryStoreError);
        EXPECT_EQ(world.store->stagedCount(), 0u);
        for (const char* task : {"a", "b", "c"}) {
            const MapEntry& entry = engine->file().map.at(std::string(task) + "/s");
            EXPECT_EQ(entry.failures, attempt);
            EXPECT_FALSE(entry.op);  // settled by journal recovery
            EXPECT_EQ(world.store->event(itemOf(task))->title, "Work");
        }
    }
    EXPECT_EQ(engine->file().write.problem, "write-failed");
    EXPECT_EQ(engine->file().write.problemCount, 3);
    EXPECT_EQ(world.open()->file().write.problem, "write-failed");
    EXPECT_THROW(sync(next), CalendarFailure);
}

// The pass as the answer "remove" to a mass-delete question runs it: only
// the question's keys may go, and nothing is created or updated.
TEST_F(Reconcile, DeletionsOnlyTouchTheAllowedKeys) {
    sync({passBox("a"), passBox("b"), passBox("c"), passBox("d")});
    const std::string a = itemOf("a");
    const std::string d = itemOf("d");
    std::map<std::string, TimeboxItem> desired = {{"e/s", passBox("e")}, {"b/s", passBox("b", "New")}};
    EXPECT_FALSE(CalendarEngineProbe::reconcile(*engine, desired, "busy",
                                                std::set<std::string>{"a/s", "c/s"}, true));
    EXPECT_FALSE(world.store->event(a));
    EXPECT_TRUE(world.marked(*engine, "c/s").empty());
    EXPECT_TRUE(world.store->event(d));
    EXPECT_EQ(world.store->event(itemOf("b"))->title, "Work");
    EXPECT_TRUE(world.marked(*engine, "e/s").empty());
    EXPECT_EQ(engine->file().map.size(), 2u);
}

TEST_F(Reconcile, AFailedWriteMidBatchSendsNothingOfIt) {
    world.store->failAt(Operation::upsert, 2);
    EXPECT_THROW(sync({passBox("a", "New"), passBox("b", "New"), passBox("c", "New"), passBox("d")}),
                 MemoryStoreError);
    EXPECT_EQ(world.store->event(itemOf("a"))->title, "Work");
    EXPECT_TRUE(world.marked(*engine, "d/s").empty());
    EXPECT_EQ(engine->file().map.at("d/s").failures, 1);
    EXPECT_FALSE(engine->file().map.at("d/s").confirmed);
    // The next plan writes everything once.
    sync({passBox("a", "New"), passBox("b", "New"), passBox("c", "New"), passBox("d")});
    EXPECT_EQ(world.marked(*engine, "d/s").size(), 1u);
    EXPECT_EQ(world.store->event(itemOf("c"))->title, "New");
    EXPECT_EQ(engine->file().map.at("d/s").failures, 0);
}

}  // namespace
}  // namespace tovren
