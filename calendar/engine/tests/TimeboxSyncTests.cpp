/*
 * Drives the plan sync of CalendarEngine against an in-memory store: the checks that refuse a
 * request, the pause before many deletions, and the writing in batches. A test opens an engine on
 * an EngineWorld and sends plans built by syncPlan under rising revisions. It then compares the
 * engine's file with the store's events and commit count. A sync writes at most one batch itself,
 * so tests with larger plans go on through continueBatch until hasPendingBatch is false. Where
 * saved state matters, a second engine is opened on the same world and its file is read.
 */
#include <cstdio>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "calendar/engine/CalendarFailure.h"
#include "EngineWorld.h"

namespace tovren {
namespace {

// `count` timeboxes "t000/s", "t001/s", ... tomorrow, from `first` on.
std::vector<TimeboxItem> syncPlan(int count, int first = 0, const std::string& title = "Work") {
    std::vector<TimeboxItem> items;
    for (int i = first; i < first + count; ++i) {
        char task[16];
        // Three padded digits make text order equal number order, which the tests on key order
        // rely on. This holds up to index 999.
        std::snprintf(task, sizeof task, "t%03d", i);
        char start[32];
        char end[32];
        // The index is spread over minutes and then hours, and the hour wraps so that it stays
        // between 08 and 19. Index 250 gives 8 + 4 = 12 and minute 10, so 12:10. The end has the
        // same clock time one day later, so each timebox lasts 24 hours.
        std::snprintf(start, sizeof start, "2026-03-21T%02d:%02d:00Z", 8 + i / 60 % 12, i % 60);
        std::snprintf(end, sizeof end, "2026-03-22T%02d:%02d:00Z", 8 + i / 60 % 12, i % 60);
        items.push_back(EngineWorld::item(task, "s", title, start, end));
    }
    return items;
}

// Runs the call and returns the case of the CalendarFailure it throws. Any other exception passes
// through and fails the test by itself. If nothing is thrown, a test failure is recorded and busy
// is returned only because a value is needed; no test here expects busy, so the caller's
// comparison fails too.
CalendarFailure::Case syncFailureOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const CalendarFailure& failure) {
        return failure.value();
    }
    ADD_FAILURE() << "no CalendarFailure thrown";
    return CalendarFailure::busy;
}

// The checks run in a fixed order; the first that fails decides.
TEST(TimeboxSync, ChecksRunInOrder) {
    // The defaults, together with the values the loop reads from the engine, make up a request
    // that would be accepted. Each case then spoils only what it is about.
    struct Args {
        std::string epoch;
        std::int64_t rev = 1;
        std::string stateId;
        std::int64_t basedOn = 0;
        std::vector<TimeboxItem> items = syncPlan(2);
    };
    // The world hook changes the document and the store before the engine opens; the args hook
    // changes the request afterwards. An empty hook is skipped.
    struct Case {
        const char* name;
        std::function<void(CalendarFile&, MemoryCalendarAdapter&)> world;
        std::function<void(Args&)> args;
        CalendarFailure::Case expected;
    };
    // Cases named "before" break two rules at once, and the expected failure shows which check is
    // reached first. The first one has both a repeated key and an old epoch and must answer
    // invalid, not staleEpoch.
    const std::vector<Case> cases = {
        {"repeated key, before a stale epoch",
         {},
         [](Args& a) {
             a.items.push_back(a.items.front());
             a.epoch = "old";
         },
         CalendarFailure::invalid},
        {"stale epoch, before no access",
         [](CalendarFile&, MemoryCalendarAdapter& s) { s.setAccess(CalendarAccess::denied); },
         [](Args& a) { a.epoch = "old"; }, CalendarFailure::staleEpoch},
        {"no access, before a stale revision",
         [](CalendarFile&, MemoryCalendarAdapter& s) { s.setAccess(CalendarAccess::writeOnly); },
         [](Args& a) { a.rev = 0; }, CalendarFailure::noAccess},
        {"revision 0 on a new document", {}, [](Args& a) { a.rev = 0; }, CalendarFailure::stale},
        {"another state document",
         {},
         [](Args& a) { a.stateId = "other"; },
         CalendarFailure::stale},
        {"based on an older change",
         [](CalendarFile& f, MemoryCalendarAdapter&) {
             // Both counters are 2, so nothing is waiting for acknowledgement and only the
             // request's basedOn of 1 can cause the refusal.
             f.changeSeq = 2;
             f.ackedSeq = 2;
         },
         [](Args& a) { a.basedOn = 1; }, CalendarFailure::stale},
        {"changes not yet acknowledged",
         [](CalendarFile& f, MemoryCalendarAdapter&) {
             // Here basedOn matches changeSeq, so the refusal can only come from ackedSeq lagging
             // behind.
             f.changeSeq = 2;
             f.ackedSeq = 1;
         },
         [](Args& a) { a.basedOn = 2; }, CalendarFailure::stale},
        {"stale, before writing off",
         [](CalendarFile& f, MemoryCalendarAdapter&) { f.write.on = false; },
         [](Args& a) { a.stateId = "other"; }, CalendarFailure::stale},
        {"writing off",
         [](CalendarFile& f, MemoryCalendarAdapter&) { f.write.on = false; },
         {},
         CalendarFailure::writeOff},
        {"no write calendar",
         [](CalendarFile& f, MemoryCalendarAdapter&) { f.write.calendarId.reset(); },
         {},
         CalendarFailure::writeOff},
        {"writing off, before a problem",
         [](CalendarFile& f, MemoryCalendarAdapter&) {
             f.write.on = false;
             f.write.problem = "write-failed";
         },
         {},
         CalendarFailure::writeOff},
        {"a write problem",
         [](CalendarFile& f, MemoryCalendarAdapter&) { f.write.problem = "write-failed"; },
         {},
         CalendarFailure::problem},
        {"another machine's calendar",
         [](CalendarFile& f, MemoryCalendarAdapter&) { f.write.problem = "other-mac"; },
         {},
         CalendarFailure::problem},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EngineWorld world;
        CalendarFile document = EngineWorld::writingDocument();
        // This has to happen before seeding and opening, so that the engine starts out with the
        // altered document and store.
        if (c.world) c.world(document, *world.store);
        world.seed(document);
        auto engine = world.open();
        Args args;
        // The epoch and the state id are known only once the engine is open. The case's own change
        // comes after these lines, otherwise they would overwrite it.
        args.epoch = engine->epoch();
        args.stateId = engine->file().stateId;
        args.basedOn = engine->file().changeSeq;
        if (c.args) c.args(args);
        EXPECT_EQ(syncFailureOf([&] {
                      engine->sync(args.epoch, args.rev, args.stateId, args.basedOn, args.items,
                                   "busy", std::nullopt);
                  }),
                  c.expected);
        // A refused sync must leave no trace: no commit, and no batch that a later continueBatch
        // would pick up.
        EXPECT_EQ(world.store->commitCount(), 0);
        EXPECT_FALSE(engine->hasPendingBatch());
    }
}

TEST(TimeboxSync, TheJournalIsSettledEvenWhenALaterCheckFails) {
    EngineWorld world;
    CalendarFile document = EngineWorld::writingDocument();
    // The entry stands for a creation that was noted in the journal but has no item id and no
    // confirmed values, and the store holds no event for it.
    document.map["t/s"] =
        MapEntry{"", std::nullopt, JournalOp{"create", MirrorValues()}, 0, "t", "s"};
    world.seed(document);
    auto engine = world.open();
    // Revision 0 is refused as stale, yet the pending op must be gone afterwards. The entry itself
    // stays, since at() would throw without it.
    EXPECT_EQ(syncFailureOf([&] { EngineWorld::sync(*engine, 0, syncPlan(1)); }), CalendarFailure::stale);
    EXPECT_FALSE(engine->file().map.at("t/s").op);
    EXPECT_FALSE(world.open()->file().map.at("t/s").op);
}

TEST(TimeboxSync, EachRevisionIsAcceptedOncePerDocument) {
    EngineWorld world;
    auto engine = world.openWriting();
    // Revisions need not be consecutive: 3 is accepted first, then 3 again and 2 are stale, and 4
    // passes.
    EXPECT_EQ(EngineWorld::sync(*engine, 3, syncPlan(1)), (Json{{"ok", true}}));
    EXPECT_EQ(syncFailureOf([&] { EngineWorld::sync(*engine, 3, syncPlan(1)); }), CalendarFailure::stale);
    EXPECT_EQ(syncFailureOf([&] { EngineWorld::sync(*engine, 2, syncPlan(1)); }), CalendarFailure::stale);
    EngineWorld::sync(*engine, 4, syncPlan(1));
    // A new page document starts the count afresh, so revision 1 is accepted although 4 was used
    // before.
    engine->beginDocument();
    EXPECT_EQ(EngineWorld::sync(*engine, 1, syncPlan(1)), (Json{{"ok", true}}));
}

// Mirrors `count` timeboxes and answers the engine, all of them confirmed.
std::unique_ptr<CalendarEngine> mirrored(EngineWorld& world, int count, std::int64_t& rev) {
    auto engine = world.openWriting();
    // The counter is taken by reference, so the caller's next ++rev lies above the revision used
    // here and is not refused as stale.
    EngineWorld::sync(*engine, ++rev, syncPlan(count));
    while (engine->hasPendingBatch()) engine->continueBatch();
    EXPECT_EQ(engine->file().map.size(), static_cast<std::size_t>(count));
    return engine;
}

// The pause before many deletions: 20 or more, while fewer than twice as
// many mirrored events lie ahead.
TEST(TimeboxSync, MassDeleteThreshold) {
    struct Case {
        int live;
        int deletions;
        bool paused;
    };
    // Both conditions must hold. 20 of 39 pauses because 39 is less than 40, while 20 of 40 does
    // not. 19 of 19 removes everything but stays under the minimum of 20.
    const Case cases[] = {{39, 20, true},  {40, 20, false}, {19, 19, false},
                          {60, 30, false}, {59, 30, true},  {25, 25, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.deletions) + " of " + std::to_string(c.live));
        EngineWorld world;
        std::int64_t rev = 0;
        auto engine = mirrored(world, c.live, rev);
        int commits = world.store->commitCount();
        // The new plan starts at index c.deletions, so the lowest keys are the ones dropped. For
        // 20 of 39 it keeps t020 to t038 and drops t000 to t019.
        Json reply = EngineWorld::sync(*engine, ++rev, syncPlan(c.live - c.deletions, c.deletions));
        const CalendarFile& f = engine->file();
        if (c.paused) {
            EXPECT_EQ(reply, (Json{{"ok", true}, {"paused", "mass-delete"}}));
            EXPECT_EQ(f.write.problem, "mass-delete");
            EXPECT_EQ(f.write.problemCount, c.deletions);
            ASSERT_TRUE(f.write.guardQuestion);
            EXPECT_EQ(f.write.guardQuestion->count, c.deletions);
            EXPECT_EQ(f.write.guardQuestion->keys.size(), static_cast<std::size_t>(c.deletions));
            EXPECT_EQ(f.write.guardQuestion->keys.front(), "t000/s");
            EXPECT_TRUE(std::is_sorted(f.write.guardQuestion->keys.begin(),
                                       f.write.guardQuestion->keys.end()));
            EXPECT_EQ(f.write.guardQuestion->epoch, engine->epoch());
            // The question records the epoch, revision and change number of the sync that raised
            // it, which ties it to that one plan.
            EXPECT_EQ(f.write.guardQuestion->rev, rev);
            EXPECT_EQ(f.write.guardQuestion->changeSeq, f.changeSeq);
            // While the question is open nothing is deleted, and the map still holds all the
            // entries.
            EXPECT_EQ(world.store->commitCount(), commits);
            EXPECT_EQ(f.map.size(), static_cast<std::size_t>(c.live));
            EXPECT_FALSE(engine->hasPendingBatch());
            // On disk, for the page's next state reply.
            EXPECT_TRUE(world.open()->file().write.guardQuestion);
        } else {
            EXPECT_EQ(reply, (Json{{"ok", true}}));
            EXPECT_FALSE(f.write.problem);
            // The unpaused cases delete at most 30 events, which fits in one batch, so the map has
            // shrunk as soon as sync returns.
            EXPECT_EQ(f.map.size(), static_cast<std::size_t>(c.live - c.deletions));
        }
    }
}

TEST(TimeboxSync, PastEventsCountNeitherAsDeletionsNorAsLive) {
    EngineWorld world;
    std::int64_t rev = 0;
    auto engine = mirrored(world, 30, rev);
    // Tomorrow becomes yesterday for the first ten (their end is at the day
    // start or before).
    auto& map = CalendarEngineProbe::file(*engine).map;
    int n = 0;
    for (auto& [key, entry] : map) {
        // Only the confirmed end in the map is changed, not the event in the store, so the count
        // must go by the confirmed values. An end exactly at the day start already counts as past.
        if (n++ < 10) entry.confirmed->end = "2026-03-19T23:00:00Z";  // Berlin's day start
    }
    // 20 deletions among 20 live ones (the ten past ones are not counted).
    Json reply = EngineWorld::sync(*engine, ++rev, {});
    EXPECT_EQ(reply["paused"], "mass-delete");
    // If the past ones counted, this would be 30 and the first key would be t000/s.
    EXPECT_EQ(engine->file().write.guardQuestion->count, 20);
    EXPECT_EQ(engine->file().write.guardQuestion->keys.front(), "t010/s");
}

TEST(TimeboxSync, ALaterSyncReplacesAnUnansweredQuestion) {
    EngineWorld world;
    std::int64_t rev = 0;
    auto engine = mirrored(world, 20, rev);
    EXPECT_EQ(EngineWorld::sync(*engine, ++rev, {})["paused"], "mass-delete");
    // The paused sync was accepted: its revision is used up.
    EXPECT_EQ(syncFailureOf([&] { EngineWorld::sync(*engine, rev, syncPlan(20)); }),
              CalendarFailure::stale);
    // The full plan deletes nothing any more, so the question has lost its ground and is withdrawn
    // along with the problem.
    EXPECT_EQ(EngineWorld::sync(*engine, ++rev, syncPlan(20)), (Json{{"ok", true}}));
    EXPECT_FALSE(engine->file().write.problem);
    EXPECT_FALSE(engine->file().write.guardQuestion);
    EXPECT_EQ(engine->file().write.problemCount, 20);  // left as it was
}

TEST(TimeboxSync, HasPendingBatchIsHeldBackOnlyByAMassDeleteQuestion) {
    EngineWorld world;
    auto engine = world.openWriting();
    EngineWorld::sync(*engine, 1, syncPlan(250));
    ASSERT_TRUE(engine->hasPendingBatch());
    const std::pair<std::optional<std::string>, bool> cases[] = {{"mass-delete", false},
                                                                 {"write-failed", true},
                                                                 {"calendar-missing", true},
                                                                 {std::nullopt, true}};
    for (const auto& [problem, pending] : cases) {
        // The problem is set directly on one engine with 50 writes left over. That the answer
        // turns true again after "mass-delete" shows that the question only hides the remaining
        // batch and does not drop it.
        CalendarEngineProbe::file(*engine).write.problem = problem;
        EXPECT_EQ(engine->hasPendingBatch(), pending) << problem.value_or("none");
    }
}

// Batches of at most 200 writes: the rest waits for continueBatch().
TEST(TimeboxSync, LargePlansAreWrittenInBatches) {
    EngineWorld world;
    auto engine = world.openWriting();
    EXPECT_EQ(EngineWorld::sync(*engine, 1, syncPlan(250)), (Json{{"ok", true}}));
    EXPECT_EQ(world.store->eventsIn(EngineWorld::writeCalendar).size(), 200u);
    // Each batch is one commit, however many writes it holds.
    EXPECT_EQ(world.store->commitCount(), 1);
    EXPECT_TRUE(engine->hasPendingBatch());
    engine->continueBatch();
    EXPECT_EQ(world.store->eventsIn(EngineWorld::writeCalendar).size(), 250u);
    EXPECT_FALSE(engine->hasPendingBatch());
    engine->continueBatch();  // nothing left
    EXPECT_EQ(world.store->commitCount(), 2);
    // After the last batch no journal op may be left open, and each key must have exactly one
    // event, so no batch repeated the work of another.
    for (const auto& [key, entry] : engine->file().map) {
        EXPECT_TRUE(entry.confirmed);
        EXPECT_FALSE(entry.op);
        EXPECT_EQ(world.marked(*engine, key).size(), 1u);
    }
}

TEST(TimeboxSync, DeletionsComeFirstAndFillTheBatchInKeyOrder) {
    struct Case {
        int deletions;
        int creations;
        // Despite their names these two are counts: how many deletions and how many creations the
        // first batch carries out.
        std::size_t firstDeleted;
        std::size_t firstCreated;
    };
    // 250 deletions use up all 200 places and leave none for creations. 150 deletions leave 50
    // places, so 50 of the 100 creations go along.
    const Case cases[] = {{250, 10, 200, 0}, {150, 100, 150, 50}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.deletions);
        EngineWorld world;
        std::int64_t rev = 0;
        // As many kept as deleted, so no question is asked.
        auto engine = mirrored(world, 2 * c.deletions, rev);
        std::vector<TimeboxItem> next = syncPlan(c.deletions, c.deletions);
        // Indexes from 900 lie beyond the kept ones, which end at t499, so these are all
        // creations. 100 of them end at t999, the last index with three digits.
        for (const TimeboxItem& extra : syncPlan(c.creations, 900)) next.push_back(extra);
        const std::size_t before = world.store->eventsIn(EngineWorld::writeCalendar).size();
        Json reply = EngineWorld::sync(*engine, ++rev, next);
        EXPECT_EQ(reply, (Json{{"ok", true}}));
        EXPECT_TRUE(engine->hasPendingBatch());
        // The first deletions in key order went.
        const std::vector<TimeboxItem> old = syncPlan(c.deletions);
        EXPECT_TRUE(world.marked(*engine, old[c.firstDeleted - 1].key).empty());
        // In the second case all 150 deletions fit in the first batch, so there is no next one
        // that should still exist.
        if (c.firstDeleted < old.size()) {
            EXPECT_EQ(world.marked(*engine, old[c.firstDeleted].key).size(), 1u);
        }
        std::size_t created = 0;
        for (const TimeboxItem& extra : syncPlan(c.creations, 900))
            created += world.marked(*engine, extra.key).size();
        EXPECT_EQ(created, c.firstCreated);
        // For the two cases this gives 500 - 200 + 0 = 300 and 300 - 150 + 50 = 200.
        EXPECT_EQ(world.store->eventsIn(EngineWorld::writeCalendar).size(),
                  before - c.firstDeleted + c.firstCreated);

        while (engine->hasPendingBatch()) engine->continueBatch();
        // As many timeboxes are kept as were deleted, so c.deletions stands for the kept ones
        // here: 250 + 10 = 260 in the first case.
        EXPECT_EQ(world.store->eventsIn(EngineWorld::writeCalendar).size(),
                  static_cast<std::size_t>(c.deletions + c.creations));
        EXPECT_EQ(engine->file().map.size(), static_cast<std::size_t>(c.deletions + c.creations));
    }
}

TEST(TimeboxSync, APersonsEditEndsTheBatchSeries) {
    EngineWorld world;
    std::int64_t rev = 0;
    auto engine = mirrored(world, 300, rev);
    // The new title touches all 300 events; the first batch updates t000 to t199 and leaves t200
    // to t299 for the next.
    EngineWorld::sync(*engine, ++rev, syncPlan(300, 0, "Renamed"));
    ASSERT_TRUE(engine->hasPendingBatch());
    // The person moves an event the next batch would update.
    world.store->personMove(world.marked(*engine, "t250/s").front().itemId,
                            at("2026-03-23T10:00:00Z"), at("2026-03-23T11:00:00Z"));
    // The edit is recorded as a change instead of being overwritten, and the rest of the plan is
    // given up, because it was made without knowing of the edit.
    engine->continueBatch();
    EXPECT_EQ(engine->file().changeSeq, 1);
    EXPECT_EQ(engine->file().changes.front().key, "t250/s");
    EXPECT_FALSE(engine->hasPendingBatch());
    EXPECT_FALSE(CalendarEngineProbe::hasRunningSet(*engine));
    // Nothing of the interrupted batch was written.
    EXPECT_EQ(world.marked(*engine, "t200/s").front().title, "Work");
    int commits = world.store->commitCount();
    engine->continueBatch();
    EXPECT_EQ(world.store->commitCount(), commits);
}

TEST(TimeboxSync, ABatchOfAnOutdatedSyncIsDroppedQuietly) {
    const std::vector<std::pair<const char*, std::function<void(CalendarEngine&, EngineWorld&)>>>
        cases = {
            {"write calendar changed",
             [](CalendarEngine& e, EngineWorld&) {
                 // The field is changed behind the engine's back, so continueBatch itself has to
                 // notice that the sync no longer applies.
                 CalendarEngineProbe::file(e).write.calendarId = "cal-home";
             }},
            {"writing turned off",
             [](CalendarEngine& e, EngineWorld&) {
                 CalendarEngineProbe::file(e).write.on = false;
             }},
            {"access lost",
             [](CalendarEngine&, EngineWorld& w) { w.store->setAccess(CalendarAccess::denied); }},
            {"new page document", [](CalendarEngine& e, EngineWorld&) { e.beginDocument(); }},
        };
    for (const auto& [name, change] : cases) {
        SCOPED_TRACE(name);
        EngineWorld world;
        auto engine = world.openWriting();
        EngineWorld::sync(*engine, 1, syncPlan(250));
        ASSERT_TRUE(engine->hasPendingBatch());
        change(*engine, world);
        // This must not throw: unlike a refused sync, an outdated batch has no request to answer,
        // so it simply ends.
        engine->continueBatch();
        EXPECT_FALSE(engine->hasPendingBatch());
        // The one commit is that of the first batch; the 50 remaining creations never reach the
        // store.
        EXPECT_EQ(world.store->commitCount(), 1);
    }
}

}  // namespace
}  // namespace tovren
