/*
 * Exercises the ways in which mirrored events are given up: settling the previous calendar after a
 * switch, wiping the whole document, and answering a paused mass deletion. The tests mirror a
 * generated plan into an in-memory store, then compare the engine's document with the events left
 * in the store. Commands that change settings carry the revision the caller expects, and answers
 * to a paused deletion also carry the id of the question, so an outdated request is refused before
 * events are touched. Long deletions run in batches that the caller must continue.
 */
#include <cstdio>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "EngineWorld.h"

namespace tovren {
namespace {

// `count` timeboxes "t000/s", ... tomorrow.
std::vector<TimeboxItem> plan(int count) {
    std::vector<TimeboxItem> items;
    for (int i = 0; i < count; ++i) {
        // Zero padding makes the keys sort in plan order, "t009" before "t010". All the boxes
        // share one hour, so only their keys tell them apart.
        char task[16];
        std::snprintf(task, sizeof task, "t%03d", i);
        items.push_back(
            EngineWorld::item(task, "s", "Work", "2026-03-21T08:00:00Z", "2026-03-21T09:00:00Z"));
    }
    return items;
}

// An engine that mirrored two timeboxes into the Tovren calendar and then
// switched to "cal-b", leaving the Tovren calendar as the previous one.
struct SwitchedWorld {
    // The second calendar must be in both the store and the registered list before the engine
    // opens, because the switch at the end names it. The argument tells whether the engine counts
    // the Tovren calendar as its own creation.
    SwitchedWorld(bool previousCreated) {
        world.store->addCalendar({"cal-b", "Work", "src-local", "local"});
        CalendarFile document = EngineWorld::writingDocument();
        document.registered[0].created = previousCreated;
        document.registered.push_back({"cal-b", "src-local", false});
        world.seed(document);
        engine = world.open();
        EngineWorld::sync(*engine, 1, plan(2));
        // Expects revision 0 and raises it to 1, the number that the tests then pass to
        // cleanupPrevious.
        engine->setWrite(true, "local", std::string("cal-b"), {}, {}, 0);
    }
    bool previousCalendarListed() {
        for (const MacCalendar& c : world.store->calendars()) {
            if (c.id == EngineWorld::writeCalendar) return true;
        }
        return false;
    }
    // Declared before the engine, so it is destroyed after it.
    EngineWorld world;
    std::unique_ptr<CalendarEngine> engine;
};

TEST(PreviousCalendar, KeepingLeavesEverythingInTheStore) {
    SwitchedWorld s(true);
    // The switch has already made the revision 1, so a request based on 0 is refused and the
    // previous calendar stays open to settle.
    EXPECT_EQ(failureCase([&] { s.engine->cleanupPrevious(true, 0); }),
              CalendarFailure::staleSettings);
    s.engine->cleanupPrevious(true, 1);
    EXPECT_FALSE(s.engine->file().write.previous);
    EXPECT_EQ(s.engine->file().rev, 2);
    EXPECT_EQ(s.world.store->eventsIn(EngineWorld::writeCalendar).size(), 2u);
    // Nothing is left to settle.
    EXPECT_EQ(failureCase([&] { s.engine->cleanupPrevious(true, 2); }), CalendarFailure::invalid);
}

TEST(PreviousCalendar, RemovingDeletesTheEventsAndAnEmptyCalendarTheEngineMade) {
    // The events go in both cases. The emptied calendar is deleted only if the engine created it;
    // an adopted one stays in the store.
    for (bool created : {true, false}) {
        SCOPED_TRACE(created ? "made by the engine" : "adopted");
        SwitchedWorld s(created);
        s.engine->cleanupPrevious(false, 1);
        EXPECT_FALSE(s.engine->file().write.previous);
        EXPECT_TRUE(s.world.store->eventsIn(EngineWorld::writeCalendar).empty());
        EXPECT_EQ(s.previousCalendarListed(), !created);
    }
}

TEST(PreviousCalendar, AFailedRemovalKeepsThePreviousCalendarForARepeat) {
    SwitchedWorld s(true);
    // Deleting the first event succeeds and the lookup for the second one fails, so one event is
    // left. The previous calendar and revision 1 are kept, which lets the very same call finish
    // the work.
    s.world.store->failAt(MemoryCalendarAdapter::Operation::lookup, 2);
    EXPECT_THROW(s.engine->cleanupPrevious(false, 1), MemoryStoreError);
    EXPECT_TRUE(s.engine->file().write.previous);
    EXPECT_EQ(s.engine->file().rev, 1);
    EXPECT_EQ(s.world.store->eventsIn(EngineWorld::writeCalendar).size(), 1u);
    s.engine->cleanupPrevious(false, 1);
    EXPECT_FALSE(s.previousCalendarListed());
}

TEST(Wipe, StartsAFreshDocumentAndSaysWhetherEventsWereRemoved) {
    struct Case {
        const char* name;
        CalendarAccess access;
        bool writing;
        bool removed;
    };
    const std::vector<Case> cases = {
        {"nothing known, no access", CalendarAccess::denied, false, true},
        {"writing on, no access", CalendarAccess::denied, true, false},
        {"writing on, full access", CalendarAccess::full, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EngineWorld world;
        auto engine = c.writing ? world.openWriting() : world.open();
        if (c.writing) EngineWorld::sync(*engine, 1, plan(2));
        world.store->setAccess(c.access);
        // Makes the engine notice the new access before the copy is taken, so that lastAccess can
        // be compared across the wipe.
        engine->access();
        const CalendarFile before = engine->file();
        int pokes = 0;
        engine->onPoke = [&] { ++pokes; };

        Json reply = engine->wipe();
        EXPECT_EQ(reply, (Json{{"ok", true}, {"eventsRemoved", c.removed}}));
        const CalendarFile& f = engine->file();
        EXPECT_NE(f.stateId, before.stateId);
        EXPECT_NE(f.deviceId, before.deviceId);
        // Counts on from the old document instead of starting over, unlike the state and device
        // ids, which are replaced.
        EXPECT_EQ(f.accessGen, before.accessGen + 1);
        EXPECT_EQ(f.lastAccess, before.lastAccess);
        EXPECT_EQ(f.defaultWrite, "off");
        EXPECT_FALSE(f.write.on);
        EXPECT_TRUE(f.registered.empty());
        EXPECT_EQ(f.meetings, (std::map<std::string, ManagedMeeting>{}));
        EXPECT_EQ(pokes, 1);
        EXPECT_EQ(world.open()->file().stateId, f.stateId);
        // Two events remain only in the case that had mirrored them and then lost access.
        const std::size_t left = world.store->eventsIn(EngineWorld::writeCalendar).size();
        EXPECT_EQ(left, c.writing && !c.removed ? 2u : 0u);
    }
}

TEST(Wipe, DuringTheAccessPromptTheStoreIsLeftAlone) {
    EngineWorld world;
    auto engine = world.openWriting();
    EngineWorld::sync(*engine, 1, plan(2));
    // The store still grants full access here; the open prompt alone keeps the wipe away from the
    // events.
    CalendarEngineProbe::setAsking(*engine, true);
    EXPECT_EQ(engine->wipe()["eventsRemoved"], false);
    EXPECT_EQ(world.store->eventsIn(EngineWorld::writeCalendar).size(), 2u);
    EXPECT_EQ(engine->file().lastAccess, CalendarAccess::asking);
}

// Brings an engine to the point where a plan that would delete everything has been held back and a
// question is open. Tests answer it with guardId, which ties an answer to that one question.
class WriteProblems : public ::testing::Test {
protected:
    // Mirrors `count` timeboxes, then asks to delete them all: paused.
    void pauseMassDelete(int count) {
        engine = world.openWriting();
        EngineWorld::sync(*engine, 1, plan(count));
        while (engine->hasPendingBatch()) engine->continueBatch();
        // A failed ASSERT leaves only this helper, not the calling test. Checking the full map
        // first makes sure that the empty plan below really asks for `count` deletions.
        ASSERT_EQ(engine->file().map.size(), static_cast<std::size_t>(count));
        Json reply = EngineWorld::sync(*engine, 2, {});
        ASSERT_EQ(reply["paused"], "mass-delete");
        guardId = engine->file().write.guardQuestion->guardId;
    }
    std::int64_t rev() const { return engine->file().rev; }

    EngineWorld world;
    std::unique_ptr<CalendarEngine> engine;
    std::string guardId;
};

TEST_F(WriteProblems, RetryClearsWriteFailuresOnly) {
    pauseMassDelete(25);
    // A held mass deletion cannot be retried, only kept or removed.
    EXPECT_EQ(failureCase([&] { engine->answerProblem("write-failed", "retry", {}, rev()); }),
              CalendarFailure::invalid);

    // Refers to the engine's live document, so the checks after the retry see its effect. The
    // write failure is set up by hand in place of the open question.
    CalendarFile& f = CalendarEngineProbe::file(*engine);
    f.write.guardQuestion.reset();
    f.write.problem = "write-failed";
    f.write.problemCount = 1;
    f.map.begin()->second.failures = 3;
    int pokes = 0;
    engine->onPoke = [&] { ++pokes; };
    engine->answerProblem("write-failed", "retry", {}, rev());
    EXPECT_FALSE(f.write.problem);
    EXPECT_FALSE(f.write.problemCount);
    for (const auto& [key, entry] : f.map) EXPECT_EQ(entry.failures, 0) << key;
    EXPECT_EQ(rev(), 1);
    EXPECT_EQ(pokes, 1);
}

TEST_F(WriteProblems, AnswersNeedTheQuestionsGuardAndAnUnchangedFeed) {
    pauseMassDelete(25);
    // Another question's id, no id at all and the wrong problem name are all refused as stale, and
    // the question stays open after each.
    EXPECT_EQ(failureCase([&] {
                  engine->answerProblem("mass-delete", "remove", std::string("other"), rev());
              }),
              CalendarFailure::staleGuard);
    EXPECT_EQ(failureCase([&] { engine->answerProblem("mass-delete", "keep", {}, rev()); }),
              CalendarFailure::staleGuard);
    EXPECT_EQ(failureCase([&] { engine->answerProblem("write-failed", "keep", guardId, rev()); }),
              CalendarFailure::staleGuard);
    EXPECT_TRUE(engine->file().write.guardQuestion);

    // A person's edit recorded since the pause (detection pauses with the
    // problem; a journal recovery can still record one) makes it stale.
    const auto& [key, entry] = *engine->file().map.begin();
    // Passing neither time nor title records a removal. That raises the change number past the one
    // the question was asked at, so even the right guard id no longer fits.
    CalendarEngineProbe::recordChange(*engine, key, entry, std::nullopt, std::nullopt);
    ASSERT_EQ(engine->file().changeSeq, 1);
    EXPECT_EQ(failureCase([&] { engine->answerProblem("mass-delete", "remove", guardId, rev()); }),
              CalendarFailure::staleGuard);
    EXPECT_EQ(world.store->eventsIn(EngineWorld::writeCalendar).size(), 25u);
}

TEST_F(WriteProblems, KeepTurnsWritingOffAndLeavesTheEvents) {
    pauseMassDelete(25);
    CalendarState state = engine->answerProblem("mass-delete", "keep", guardId, rev());
    EXPECT_FALSE(state.write.on);
    EXPECT_FALSE(engine->file().write.problem);
    // Keeping clears the problem and stops writing, but the question and its count of 25 stay in
    // the document.
    EXPECT_TRUE(engine->file().write.guardQuestion);
    EXPECT_EQ(engine->file().write.problemCount, 25);
    EXPECT_EQ(world.store->eventsIn(EngineWorld::writeCalendar).size(), 25u);
}

TEST_F(WriteProblems, RemoveRunsTheHeldDeletionsInBatches) {
    for (int count : {25, 250}) {
        SCOPED_TRACE(count);
        // Each round starts from nothing: no saved document and a new store that needs its clock,
        // source and calendar again. Otherwise the second round would open what the first one
        // left.
        world.files->setBytes(std::nullopt);
        world.store = std::make_shared<MemoryCalendarAdapter>("Tovren", world.crash);
        world.store->setClock(&world.clock);
        world.store->addSource({"src-local", "On My Mac", "local"});
        world.store->addCalendar({EngineWorld::writeCalendar, "Tovren", "src-local", "local"});
        pauseMassDelete(count);
        CalendarState state = engine->answerProblem("mass-delete", "remove", guardId, rev());
        EXPECT_FALSE(state.write.problem);
        EXPECT_FALSE(engine->file().write.guardQuestion);
        const std::size_t left = world.store->eventsIn(EngineWorld::writeCalendar).size();
        if (count <= static_cast<int>(CalendarEngine::batchLimit)) {
            EXPECT_EQ(left, 0u);
            EXPECT_FALSE(engine->hasPendingBatch());
        } else {
            // The answer itself runs the first batch, so 250 minus the batch limit remain. A
            // single continueBatch must clear them, so 250 has to stay within twice the limit.
            EXPECT_EQ(left, count - CalendarEngine::batchLimit);
            EXPECT_TRUE(engine->hasPendingBatch());
            engine->continueBatch();
            EXPECT_TRUE(world.store->eventsIn(EngineWorld::writeCalendar).empty());
            EXPECT_FALSE(engine->hasPendingBatch());
        }
        EXPECT_TRUE(engine->file().map.empty());
    }
}

}  // namespace
}  // namespace tovren
