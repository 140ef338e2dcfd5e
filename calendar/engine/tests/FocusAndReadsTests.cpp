/*
 * Tests two parts of the engine against the in-memory store: writing finished focus sessions as
 * calendar events, and reading events back by range or by reference. A focus write first saves an
 * attempt in the state file, then creates the event, then records its identity and drops the
 * attempt. The tests break that chain at different points with injected failures and restarts, and
 * check that a later call neither repeats the event nor adopts a wrong one. The read tests use an
 * engine that has not been set up for writing.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "calendar/engine/CalendarISO.h"
#include "EngineWorld.h"

namespace tovren {
namespace {

using namespace std::chrono_literals;
using Event = MemoryCalendarAdapter::Event;

// Equal to the world's initial clock time, which is when SetUp turns the option on. The session
// times below are offsets from it.
const SystemTime enabled = at("2026-03-20T09:00:00Z");
const Json written = Json{{"ok", true}};
const Json skipped = Json{{"ok", true}, {"skipped", true}};

class FocusEvents : public ::testing::Test {
protected:
    void SetUp() override {
        engine = world.openWriting();
        // The second argument is the revision the caller expects. This call moves it from 0 to 1,
        // so tests continue with 1.
        engine->setFocusEvents(true, 0);
    }
    std::vector<Event> focusEvents(const std::string& session) {
        std::vector<Event> out;
        for (const Event& e : world.store->eventsIn(EngineWorld::writeCalendar)) {
            auto mark = e.url ? Mark::parse(*e.url) : std::nullopt;
            // In a focus mark the session id is held in taskId, so that is the field to compare.
            if (mark && mark->kind == Mark::Kind::focus && mark->taskId == session) {
                out.push_back(e);
            }
        }
        return out;
    }
    Json write(const std::string& id, SystemTime start, SystemTime end,
               const std::string& title = "Deep work") {
        return engine->writeFocus(id, title, start, end);
    }

    // The world is declared before the engine and so destroyed after it, which the engine's
    // pointer to the world's clock requires.
    EngineWorld world;
    std::unique_ptr<CalendarEngine> engine;
};

TEST_F(FocusEvents, TheOptionNeedsWritingAndKeepsItsFirstStart) {
    EXPECT_EQ(engine->file().focusEnabledAt, enabled);
    world.clock.advance(1h);
    // Turning the option on again an hour later, or off, must not move the start, since the start
    // decides which sessions are old enough to be left out.
    engine->setFocusEvents(true, 1);
    EXPECT_EQ(engine->file().focusEnabledAt, enabled);
    engine->setFocusEvents(false, 2);
    EXPECT_EQ(engine->file().focusEnabledAt, enabled);
    EXPECT_EQ(engine->file().rev, 3);

    // A write problem blocks the option even though writing is still on. The revision passed is
    // the current one, 3, so the refusal comes from the write state, and the refused calls leave
    // the revision unchanged.
    CalendarEngineProbe::file(*engine).write.problem = "mass-delete";
    EXPECT_EQ(failureCase([&] { engine->setFocusEvents(true, 3); }), CalendarFailure::needsWrite);
    CalendarEngineProbe::file(*engine).write.problem.reset();
    CalendarEngineProbe::file(*engine).write.on = false;
    EXPECT_EQ(failureCase([&] { engine->setFocusEvents(true, 3); }), CalendarFailure::needsWrite);
    EXPECT_EQ(engine->file().rev, 3);
}

// The conditions pile up: each step adds a new obstacle and keeps the earlier ones, so a changed
// answer shows which check comes first. The order is access, then writing, then the option.
TEST_F(FocusEvents, WriteChecksInOrder) {
    const SystemTime start = enabled + 10min;
    const SystemTime end = start + 25min;
    // Writing on, option off.
    CalendarEngineProbe::file(*engine).focusEvents = false;
    EXPECT_EQ(failureCase([&] { write("a", start, end); }), CalendarFailure::needsWrite);
    // Writing off answers first, whatever the option says.
    CalendarEngineProbe::file(*engine).write.on = false;
    EXPECT_EQ(failureCase([&] { write("a", start, end); }), CalendarFailure::writeOff);
    CalendarEngineProbe::setAsking(*engine, true);
    EXPECT_EQ(failureCase([&] { write("a", start, end); }), CalendarFailure::noAccess);
    EXPECT_TRUE(world.store->eventsIn(EngineWorld::writeCalendar).empty());
}

// A session is written when it ends after the moment the option went on and lasts at least 60
// seconds. It may have started earlier: the second case runs from 30 minutes before to one second
// after. The 59.9 second case shows that the length is not rounded up to 60.
TEST_F(FocusEvents, WhichSessionsAreWritten) {
    struct Case {
        const char* name;
        SystemTime start;
        SystemTime end;
        Json reply;
    };
    const std::vector<Case> cases = {
        {"ends when the option went on", enabled - 30min, enabled, skipped},
        {"ends a second later, started before", enabled - 30min, enabled + 1s, written},
        {"59.9 seconds", enabled + 1h, enabled + 1h + 59'900ms, skipped},
        {"exactly 60 seconds", enabled + 2h, enabled + 2h + 60s, written},
        {"reversed", enabled + 3h, enabled + 2h, skipped},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case needs its own session id, because a session already written is not written
        // again.
        const std::string id = "session-" + std::to_string(++n);
        EXPECT_EQ(write(id, c.start, c.end), c.reply);
        // The store is checked along with the reply, so a session reported as skipped must also
        // have left no event behind.
        EXPECT_EQ(focusEvents(id).size(), c.reply == written ? 1u : 0u);
    }
}

TEST_F(FocusEvents, ASessionIsWrittenOnce) {
    const SystemTime start = enabled + 10min;
    // Without an external identifier the identity is the item id.
    world.store->setIssueExternalIds(false);
    EXPECT_EQ(write("s1", start, start + 25min, std::string(250, 'f')), written);
    std::vector<Event> events = focusEvents("s1");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].title, std::string(200, 'f'));
    EXPECT_EQ(engine->file().focusEventUIDs->at("s1"), "item:" + events[0].itemId);
    EXPECT_EQ(engine->file().focusWritten, std::vector<std::string>{"s1"});
    // The attempt is removed once the identity is recorded. The map itself stays, now empty.
    EXPECT_TRUE(engine->file().focusWriteAttempts->empty());

    // The second call must answer from the saved state alone. An unchanged lookup count shows that
    // the store was not asked, and the new times and title are ignored.
    const int lookups = world.store->lookupCount();
    EXPECT_EQ(write("s1", start + 1h, start + 2h, "Other"), written);
    EXPECT_EQ(world.store->lookupCount(), lookups);
    EXPECT_EQ(focusEvents("s1").size(), 1u);
}

TEST_F(FocusEvents, AnAttemptThatCannotBeSavedWritesNothing) {
    // The first save of the write is the one that records the attempt. If it fails, the event must
    // not be created, because after a process end nothing would tell that it exists.
    world.files->failSaveAt(1);
    EXPECT_THROW(write("s1", enabled + 10min, enabled + 40min), CalendarFileStoreError);
    EXPECT_TRUE(focusEvents("s1").empty());
    // The map was absent before and is absent again.
    EXPECT_FALSE(engine->file().focusWriteAttempts);
}

TEST_F(FocusEvents, AnInterruptedWriteIsAdoptedNotRepeated) {
    const SystemTime start = enabled + 10min;
    // The store wrote, then the lookup of the new event failed.
    world.store->failAt(MemoryCalendarAdapter::Operation::lookup, 2);
    EXPECT_THROW(write("s1", start, start + 30min), MemoryStoreError);
    // The attempt must survive the failure, as it is what makes the next write look for an
    // existing event before creating one.
    ASSERT_TRUE(engine->file().focusWriteAttempts->contains("s1"));
    engine = world.restart();
    // A later call, even with other times, adopts the one new event.
    EXPECT_EQ(write("s1", start + 1h, start + 2h), written);
    std::vector<Event> events = focusEvents("s1");
    ASSERT_EQ(events.size(), 1u);
    // The store issues external identifiers in this test, so the identity is the plain uid,
    // without the "item:" prefix.
    EXPECT_EQ(engine->file().focusEventUIDs->at("s1"), *events[0].uid);
    EXPECT_FALSE(engine->file().focusWriteAttempts->contains("s1"));
}

// The retry has to tell events that were there before the first write from those that came later.
// With only the old event it answers problem, with a new recurring one it still does, and it
// succeeds once a new ordinary event exists.
TEST_F(FocusEvents, ARepeatedWriteAdoptsOnlyANewOrdinaryEvent) {
    const SystemTime start = enabled + 10min;
    const std::string mark = Mark::focus(engine->file().deviceId, "s1");
    auto addMarked = [&](bool recurring) {
        Event e;
        e.calendarId = EngineWorld::writeCalendar;
        e.title = "Deep work";
        e.start = start;
        e.end = start + 30min;
        e.url = mark;
        e.recurring = recurring;
        e.occurrences = recurring ? 1 : 0;
        return world.store->addEvent(e);
    };
    addMarked(false);  // there before the first write
    // The attempt is saved, then the process ends before the store is asked.
    world.files->crashAfterSave(1);
    EXPECT_THROW(write("s1", start, start + 30min), SimulatedCrash);
    engine = world.restart();
    EXPECT_EQ(failureCase([&] { write("s1", start, start + 30min); }), CalendarFailure::problem);
    addMarked(true);
    EXPECT_EQ(failureCase([&] { write("s1", start, start + 30min); }), CalendarFailure::problem);
    const std::string made = addMarked(false);
    EXPECT_EQ(write("s1", start, start + 30min), written);
    // The added events carry no uid, so the identity falls back to the item id. It must be that of
    // the last event, not of the first one with the same mark.
    EXPECT_EQ(engine->file().focusEventUIDs->at("s1"), "item:" + made);
}

TEST_F(FocusEvents, APendingWriteForAnotherCalendarIsAProblem) {
    world.files->crashAfterSave(1);
    EXPECT_THROW(write("s1", enabled + 10min, enabled + 40min), SimulatedCrash);
    engine = world.restart();
    // Changed after the restart, because the new engine reads its document from the saved bytes.
    // The attempt was saved for the Tovren calendar, so the write must not go on in another one.
    CalendarEngineProbe::file(*engine).write.calendarId = "cal-home";
    EXPECT_EQ(failureCase([&] { write("s1", enabled + 10min, enabled + 40min); }),
              CalendarFailure::problem);
}

// Event reads

class EventReads : public ::testing::Test {
protected:
    void SetUp() override {
        // The second calendar is added before state() is called, so that it is among those that
        // become shown.
        world.store->addSource({"src-work", "Work", "caldav"});
        world.store->addCalendar({"cal-work", "Work", "src-work", "caldav"});
        engine = world.open();
        engine->state();  // every calendar becomes shown
    }
    std::string add(const std::string& calendar, SystemTime start, bool recurring = false,
                    int occurrences = 0) {
        Event e;
        e.calendarId = calendar;
        // The counter gives each event its own uid, so two events share one only when a test
        // arranges it.
        e.uid = "UID-event-" + std::to_string(++added);
        e.title = "Event";
        e.start = start;
        e.end = start + 30min;
        e.recurring = recurring;
        e.occurrences = occurrences;
        return world.store->addEvent(e);
    }

    EngineWorld world;
    std::unique_ptr<CalendarEngine> engine;
    const SystemTime from = at("2026-03-20T00:00:00Z");
    int added = 0;
};

TEST_F(EventReads, RangeRules) {
    // The limit is 62 days of 86,400 seconds and is itself allowed; one second more is invalid, as
    // is an empty range.
    const auto limit = std::chrono::seconds(5'356'800);
    EXPECT_EQ(failureCase([&] { engine->events(from, from, 1); }), CalendarFailure::invalid);
    EXPECT_EQ(failureCase([&] { engine->events(from, from + limit + 1s, 1); }),
              CalendarFailure::invalid);
    EXPECT_NO_THROW(engine->events(from, from + limit, 1));
    world.store->setAccess(CalendarAccess::denied);
    // The same empty range now answers noAccess, so access is checked before the range.
    EXPECT_EQ(failureCase([&] { engine->events(from, from, 1); }), CalendarFailure::noAccess);
}

TEST_F(EventReads, OnlyShownCalendarsAreRead) {
    add("cal-home", from + 1h);
    add("cal-work", from + 2h);
    engine->setShown({"cal-work"}, 0);
    // The generation is returned as given, negative values included, so a caller can match replies
    // to requests.
    EventsReply reply = engine->events(from, from + 24h, -5);
    EXPECT_EQ(reply.calendarsRead, std::vector<std::string>{"cal-work"});
    ASSERT_EQ(reply.events.size(), 1u);
    EXPECT_EQ(reply.events[0].calendarId, "cal-work");
    EXPECT_EQ(reply.generation, -5);
    EXPECT_EQ(reply.accessGen, engine->file().accessGen);

    // A shown calendar that has disappeared is left out of the read without an error, and the
    // reply still counts as complete.
    world.store->removeCalendar("cal-work");
    reply = engine->events(from, from + 24h, 1);
    EXPECT_TRUE(reply.events.empty());
    EXPECT_TRUE(reply.calendarsRead.empty());
    EXPECT_TRUE(reply.complete);
}

TEST_F(EventReads, AtMost2000VisibleEvents) {
    // The events start at minutes 0 to 1999, the last one at 33 h 19 min, so all lie within the 48
    // hours that are read.
    for (int i = 0; i < 2000; ++i) add("cal-home", from + std::chrono::minutes(i));
    Event cancelled;
    cancelled.calendarId = "cal-home";
    cancelled.start = from;
    cancelled.end = from + 1h;
    // The cancelled event is not visible and must not use up a place: 2000 visible events plus
    // this one are still complete.
    cancelled.cancelled = true;
    world.store->addEvent(cancelled);
    EventsReply reply = engine->events(from, from + 48h, 1);
    EXPECT_EQ(reply.events.size(), 2000u);
    EXPECT_TRUE(reply.complete);

    // This event starts after all the others and is number 2001, so it is the one cut off, and
    // complete turns false.
    const std::string last = add("cal-home", from + 40h);
    reply = engine->events(from, from + 48h, 1);
    EXPECT_EQ(reply.events.size(), 2000u);
    EXPECT_FALSE(reply.complete);
    EXPECT_NE(reply.events.back().id, "mac:" + last);
}

TEST_F(EventReads, Resolve) {
    const std::string single = add("cal-work", from + 1h);
    const std::string series = add("cal-work", from + 2h, true, 3);
    world.store->personDuplicate(single, true);  // two events share the identifier
    const std::string uid = *world.store->event(single)->uid;
    auto ref = [](std::string itemId, std::optional<std::string> uid, SystemTime occurrence,
                  bool recurring, std::string account = "src-work") {
        return SourceRef{std::move(itemId),
                         "cal-work",
                         std::move(account),
                         std::move(uid),
                         CalendarISO::string(occurrence),
                         recurring};
    };
    struct Case {
        const char* name;
        SourceRef ref;
        std::string expected;  // "match:<item id>", "ambiguous", "unresolved", "none"
    };
    // The series starts at 2 h and its second instance is a day later, at 26 h; one second off
    // matches no instance. An item that is still there matches even though its reference gives
    // another time, 0 h instead of 1 h. Once the item is gone the identifier decides, and without
    // one the answer depends on whether the reference is recurring.
    const std::vector<Case> cases = {
        {"no calendar of the account", ref(single, {}, from, false, "src-none"), "unresolved"},
        {"item still there", ref(single, uid, from, false), "match:" + single},
        {"second instance", ref(series, {}, from + 26h, true), "match:" + series},
        {"a second off is no instance", ref(series, {}, from + 26h + 1s, true), "unresolved"},
        {"gone, identifier shared", ref("item-x", uid, from + 1h, false), "ambiguous"},
        {"gone, no identifier", ref("item-x", {}, from + 1h, false), "none"},
        {"gone, no identifier, recurring", ref("item-x", {}, from + 1h, true), "unresolved"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Json reply = engine->resolve(c.ref);
        if (c.expected.starts_with("match:")) {
            ASSERT_TRUE(reply.contains("match")) << reply.dump();
            // Only the beginning is compared, because the id of a recurring event goes on with "@"
            // and its time. Dropping six characters removes "match:".
            EXPECT_TRUE(
                reply["match"]["id"].get<std::string>().starts_with("mac:" + c.expected.substr(6)));
        } else {
            EXPECT_EQ(reply, (Json{{c.expected, true}}));
        }
    }
    // A non-recurring item found at once needs no readable occurrence.
    SourceRef malformed = ref(single, uid, from, false);
    malformed.occurrence = "yesterday";
    EXPECT_TRUE(engine->resolve(malformed).contains("match"));
    // With the item gone the occurrence is needed after all, so the unreadable value is now
    // reported as invalid.
    malformed.itemId = "item-x";
    EXPECT_EQ(failureCase([&] { engine->resolve(malformed); }), CalendarFailure::invalid);
}

}  // namespace
}  // namespace tovren
