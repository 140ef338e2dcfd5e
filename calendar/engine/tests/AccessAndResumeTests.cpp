/*
 * Drives the engine over an in-memory calendar and document to check how access is asked for and
 * recorded, when writing is first turned on, and what resume() settles after a failure or a crash.
 * The world owns the store and the saved bytes, and an engine opened from it starts from those
 * bytes, so a check through world.open() proves that a value was saved. Save faults count from the
 * moment they are armed, so they are armed right before the call they should hit.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "EngineWorld.h"
#include "support/Crypto.h"

namespace tovren {
namespace {

using namespace std::chrono_literals;

class AccessHandshake : public ::testing::Test {
protected:
    // The access level is set before the engine opens and the poke handler after, so pokes counts
    // nothing from the opening itself.
    void SetUp() override {
        world.store->setAccess(CalendarAccess::notAsked);
        engine = world.open();
        engine->onPoke = [this] { ++pokes; };
    }
    // What the host does for "requestAccess": begin, ask the person, and
    // finish from the answer.
    CalendarState request() {
        // The state is taken before the person is asked, so the caller sees the level as
        // beginAccessRequest() left it even when the answer comes at once.
        CalendarState state = engine->beginAccessRequest();
        world.store->requestAccess([this] { engine->finishAccessRequest(); });
        return state;
    }

    EngineWorld world;
    std::unique_ptr<CalendarEngine> engine;
    int pokes = 0;
};

TEST_F(AccessHandshake, ADeferredAnswerTurnsWritingOnOnce) {
    const std::int64_t gen = engine->file().accessGen;
    CalendarState state = request();
    EXPECT_EQ(state.access, CalendarAccess::asking);
    EXPECT_TRUE(state.calendars.empty());
    EXPECT_EQ(state.accessGen, gen + 1);
    EXPECT_EQ(pokes, 0);
    // A second engine over the same bytes sees asking, so the level was saved before the answer
    // came.
    EXPECT_EQ(world.open()->file().lastAccess, CalendarAccess::asking);

    // While the person decides.
    EXPECT_EQ(failureCase([&] { engine->beginAccessRequest(); }), CalendarFailure::busy);
    EXPECT_EQ(failureCase([&] { engine->setWrite(true, {}, {}, {}, {}, 0); }),
              CalendarFailure::busy);
    EXPECT_EQ(failureCase([&] { engine->deleteMeeting(makeUuid(), 1, 0, makeUuid()); }),
              CalendarFailure::busy);
    // Refused with noAccess and not busy, unlike the three calls above.
    EXPECT_EQ(failureCase([&] {
                  engine->createEvent(makeUuid(), "Title", at("2026-03-21T10:00:00Z"),
                                      at("2026-03-21T11:00:00Z"), 0);
              }),
              CalendarFailure::noAccess);
    EXPECT_EQ(engine->access(), CalendarAccess::asking);

    world.store->answerAccessRequest(CalendarAccess::full);
    const CalendarFile& f = engine->file();
    EXPECT_EQ(f.lastAccess, CalendarAccess::full);
    EXPECT_TRUE(f.write.on);
    EXPECT_EQ(f.write.calendarId, EngineWorld::writeCalendar);
    EXPECT_EQ(f.defaultWrite, "applied");
    EXPECT_GE(pokes, 1);
    EXPECT_EQ(engine->state().defaultWrite, "applied");

    // Once applied it is never applied again.
    engine->setWrite(false, {}, {}, {}, true, f.rev);
    // While defaultWrite is empty, resume() can turn writing on, as the next test shows. With the
    // marker set, the choice to turn it off stands.
    engine->resume();
    EXPECT_FALSE(engine->file().write.on);
}

TEST_F(AccessHandshake, DeniedThenGrantedLater) {
    request();
    world.store->answerAccessRequest(CalendarAccess::denied);
    EXPECT_EQ(engine->file().lastAccess, CalendarAccess::denied);
    EXPECT_FALSE(engine->file().write.on);
    // A denial leaves the marker empty, which is what lets resume() turn writing on once access is
    // granted.
    EXPECT_FALSE(engine->file().defaultWrite);
    EXPECT_EQ(pokes, 1);
    // A second request when the level is known does not prompt.
    EXPECT_EQ(request().access, CalendarAccess::denied);

    // The person grants access in the system settings; the host resumes.
    world.store->setAccess(CalendarAccess::full);
    engine->resume();
    EXPECT_EQ(engine->file().lastAccess, CalendarAccess::full);
    EXPECT_TRUE(engine->file().write.on);
    EXPECT_EQ(engine->file().defaultWrite, "applied");
}

TEST_F(AccessHandshake, AnUnchangedAnswerStillCountsAGeneration) {
    world.store->setAccess(CalendarAccess::denied);
    // Lets the engine take in the denied level first, so the finish below brings no new level. It
    // may poke, which is why pokes is cleared afterwards.
    engine->access();
    const std::int64_t gen = engine->file().accessGen;
    const std::int64_t saves = world.files->saveCount();
    pokes = 0;
    engine->finishAccessRequest();
    EXPECT_EQ(engine->file().accessGen, gen + 1);
    EXPECT_EQ(world.files->saveCount(), saves + 1);
    EXPECT_EQ(pokes, 1);
}

// Three outcomes for the marker: set alone when writing is already on, set together with a write
// problem, and left empty when a save throws.
TEST(DefaultWrite, AppliedOnceWhateverTheOutcome) {
    {
        // Writing already on: only the marker, no poke.
        EngineWorld world;
        auto engine = world.openWriting();
        int pokes = 0;
        engine->onPoke = [&] { ++pokes; };
        engine->applyDefaultWrite();
        EXPECT_EQ(engine->file().defaultWrite, "applied");
        EXPECT_EQ(engine->file().rev, 0);
        EXPECT_EQ(pokes, 0);
    }
    {
        // A write problem is shown and the default is not tried again.
        EngineWorld world;
        // This calendar makes the choice of a write calendar ambiguous, which ends as a stored
        // problem and not as an exception.
        world.store->addCalendar({"cal-tovren-2", "Tovren", "src-local", "local"});
        auto engine = world.open();
        engine->access();  // the first answer of a fresh document pokes on its own
        int pokes = 0;
        engine->onPoke = [&] { ++pokes; };
        EXPECT_NO_THROW(engine->applyDefaultWrite());
        EXPECT_EQ(engine->file().defaultWrite, "applied");
        EXPECT_EQ(engine->file().write.problem, "several-tovren");
        EXPECT_EQ(pokes, 1);
        EXPECT_EQ(world.open()->file().defaultWrite, "applied");
    }
    {
        // Any other failure leaves the marker absent for the next try.
        EngineWorld world;
        auto engine = world.open();
        // The first save from here succeeds and the second throws, so applyDefaultWrite() stops
        // part-way. The saved document must not carry the marker, or the default would not be
        // tried again.
        world.files->failSaveAt(2);
        EXPECT_THROW(engine->applyDefaultWrite(), CalendarFileStoreError);
        EXPECT_FALSE(world.open()->file().defaultWrite);
    }
}

TEST(Resume, WithoutFullAccessNothingHappens) {
    EngineWorld world;
    CalendarFile document = EngineWorld::writingDocument();
    document.removeQueue = RemoveQueue{EngineWorld::writeCalendar, {"item-1"}, {{{"item-1", "x"}}}};
    document.lastAccess = CalendarAccess::denied;
    world.seed(document);
    // Matches the seeded lastAccess, so there is no change of level that would itself need a save.
    world.store->setAccess(CalendarAccess::denied);
    auto engine = world.open();
    const std::int64_t saves = world.files->saveCount();
    engine->resume();
    EXPECT_TRUE(engine->file().removeQueue);
    EXPECT_EQ(world.files->saveCount(), saves);
}

// The document holds both an unfinished timebox update and an unfinished meeting delete, so the
// order in which resume() takes them shows in what is left when the first step throws.
TEST(Resume, AFailedJournalRecoveryStopsBeforeTheMeetings) {
    EngineWorld world;
    CalendarFile document = EngineWorld::writingDocument();
    const MirrorValues values("2026-03-21T10:00:00Z", "2026-03-21T11:00:00Z", "Box", "busy");
    document.map["t/s"] = {"item-x", values, JournalOp{"update", values}, 0, "t", "s"};
    // meetings is an optional and must be filled before it is dereferenced below.
    document.meetings.emplace();
    (*document.meetings)["m"] = ManagedMeeting{"m",
                                               "item-y",
                                               "item:item-y",
                                               EngineWorld::writeCalendar,
                                               "M",
                                               values.start,
                                               values.end,
                                               1,
                                               MeetingMutation{"delete", {}, {}, {}, "op"}};
    world.seed(document);
    auto engine = world.open();
    // The first lookup belongs to the journal. A resume() that went on to the meetings regardless
    // would clear the pending delete checked below.
    world.store->failAt(MemoryCalendarAdapter::Operation::lookup, 1);
    EXPECT_THROW(engine->resume(), MemoryStoreError);
    EXPECT_TRUE(engine->file().meetings->at("m").pending);
    // The staged fault is spent, so this run settles the journal and then the delete, which
    // removes the meeting's record.
    engine->resume();
    EXPECT_FALSE(engine->file().map.at("t/s").op);
    EXPECT_TRUE(engine->file().meetings->empty());
}

// The process ends with a timebox batch, a meeting edit and a focus write
// half done; a new engine resumes and the page's repeats complete them.
TEST(Resume, RestartSettlesWhatACrashLeft) {
    EngineWorld world;
    auto engine = world.openWriting();
    engine->setFocusEvents(true, 0);
    const std::string meeting = makeUuid();
    engine->createEvent(meeting, "Sync", at("2026-03-21T15:00:00Z"), at("2026-03-21T16:00:00Z"), 1);
    // Copied out now, as the engine is replaced twice below and the store is later asked for this
    // item directly.
    const std::string meetingItem = engine->file().meetings->at(meeting).itemId;

    // A focus event written, its lookup failed: the attempt stays.
    world.store->failAt(MemoryCalendarAdapter::Operation::lookup, 2);
    EXPECT_THROW(engine->writeFocus("focus-1", "Deep work", at("2026-03-20T09:10:00Z"),
                                    at("2026-03-20T09:40:00Z")),
                 MemoryStoreError);

    // A meeting edit saved as pending, then the process ends.
    const std::string edit = makeUuid();
    // The first save keeps its bytes and then trips the switch, so the pending edit survives in
    // the document while the next call that checks the switch throws.
    world.files->crashAfterSave(1);
    EXPECT_THROW(engine->updateMeeting(meeting, "Sync moved", at("2026-03-21T17:00:00Z"),
                                       at("2026-03-21T18:00:00Z"), 1, 1, edit),
                 SimulatedCrash);

    engine = world.restart();
    // A timebox batch journalled, and the process ends before its commit.
    EngineWorld::sync(
        *engine, 1,
        {EngineWorld::item("t1", "s", "Box", "2026-03-21T08:00:00Z", "2026-03-21T09:00:00Z")});
    // Armed after the first sync has gone through, so "Box" is confirmed and just the move to "Box
    // moved" is left unfinished.
    world.store->crashBefore(MemoryCalendarAdapter::Operation::commit, 1);
    EXPECT_THROW(
        EngineWorld::sync(*engine, 2,
                          {EngineWorld::item("t1", "s", "Box moved", "2026-03-21T09:00:00Z",
                                             "2026-03-21T10:00:00Z")}),
        SimulatedCrash);

    engine = world.restart();
    // Proves that the op was saved; otherwise the check after resume() would pass with nothing
    // recovered.
    ASSERT_TRUE(engine->file().map.at("t1/s").op);
    engine->resume();
    const CalendarFile& f = engine->file();
    EXPECT_FALSE(f.map.at("t1/s").op);
    // The commit never ran, so resume() drops the op, keeps the values confirmed before and
    // records no change.
    EXPECT_EQ(f.map.at("t1/s").confirmed->title, "Box");
    EXPECT_TRUE(f.changes.empty());
    const ManagedMeeting& m = f.meetings->at(meeting);
    EXPECT_FALSE(m.pending);
    EXPECT_EQ(m.revision, 2);
    EXPECT_EQ(world.store->event(meetingItem)->title, "Sync moved");
    // The repeat carries the same edit id and arguments as the call that crashed. It gets revision
    // 2, not a refusal or another revision.
    EXPECT_EQ(engine->updateMeeting(meeting, "Sync moved", at("2026-03-21T17:00:00Z"),
                                    at("2026-03-21T18:00:00Z"), 1, 1, edit),
              (Json{{"ok", true}, {"meetingId", meeting}, {"revision", 2}}));

    // The page repeats the focus write: the event already there is adopted.
    EXPECT_EQ(engine->writeFocus("focus-1", "Deep work", at("2026-03-20T09:10:00Z"),
                                 at("2026-03-20T09:40:00Z")),
              (Json{{"ok", true}}));
    int focusEvents = 0;
    for (const auto& e : world.store->eventsIn(EngineWorld::writeCalendar)) {
        if (e.url && Mark::parse(*e.url)->kind == Mark::Kind::focus) ++focusEvents;
    }
    // Two here would mean that the repeat wrote a second event instead of adopting the one the
    // failed call left.
    EXPECT_EQ(focusEvents, 1);
}

}  // namespace
}  // namespace tovren
