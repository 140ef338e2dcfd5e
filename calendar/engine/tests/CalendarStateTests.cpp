/*
 * Runs the calendar engine against an in-memory store, files and clock held by EngineWorld. A test
 * prepares a document, seeds it before opening the engine, and then looks at the reply, the stored
 * document, the time windows read from the store and the number of saves. The first half covers
 * what state() lists, remembers and scans, and how setShown guards its changes by revision. The
 * second half covers which calendar replaces a write calendar that has disappeared, and what is
 * cleared when that happens.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "calendar/engine/CalendarFailure.h"
#include "EngineWorld.h"

namespace tovren {
namespace {

using Calendar = MemoryCalendarAdapter::Calendar;

MirrorValues confirmedAt(const std::string& start, const std::string& end,
                         const std::string& title = "Write") {
    return MirrorValues(start, end, title, "busy");
}

TEST(CalendarState, WithoutFullAccessNothingIsListedOrRead) {
    const CalendarAccess levels[] = {CalendarAccess::notAsked, CalendarAccess::asking,
                                     CalendarAccess::writeOnly, CalendarAccess::denied,
                                     CalendarAccess::restricted};
    for (CalendarAccess level : levels) {
        SCOPED_TRACE(std::string(rawValue(level)));
        EngineWorld world;
        CalendarFile document = EngineWorld::writingDocument();
        document.lastAccess = level;
        // Without full access there is no scan, so the reply must hand back this stored mark
        // unchanged.
        document.write.foreign = std::vector<ForeignMark>{{"D", "t", "s", "a", "b"}};
        world.seed(document);
        // Asking is a condition of the engine, not of the store. The store grants full access
        // here, so the test shows that the engine's own flag wins until the question is answered.
        world.store->setAccess(level == CalendarAccess::asking ? CalendarAccess::full : level);
        auto engine = world.open();
        if (level == CalendarAccess::asking) CalendarEngineProbe::setAsking(*engine, true);
        // Taken after opening, because the start saves once by itself; the later comparison then
        // counts only what state() saved.
        std::int64_t saves = world.files->saveCount();

        CalendarState state = engine->state();
        EXPECT_EQ(state.access, level);
        EXPECT_TRUE(state.calendars.empty());
        EXPECT_TRUE(state.accounts.empty());
        ASSERT_TRUE(state.write.foreign);
        EXPECT_EQ(state.write.foreign->size(), 1u);
        EXPECT_TRUE(world.store->windowsRead().empty());
        // Unset, not empty: an empty list would mean that every calendar had been hidden on
        // purpose.
        EXPECT_FALSE(engine->file().shown);
        EXPECT_TRUE(engine->file().known.empty());
        EXPECT_EQ(world.files->saveCount(), saves);
        EXPECT_EQ(state.defaultWrite, "pending");
        EXPECT_EQ(state.epoch, engine->epoch());
    }
}

TEST(CalendarState, NewCalendarsBecomeKnownAndShownUnlessSubscribedOrBirthdays) {
    EngineWorld world;
    world.store->addCalendar({"a-birthdays", "Birthdays", "src-local", "birthdays"});
    world.store->addCalendar({"b-subscribed", "Holidays", "src-local", "subscribed"});
    auto engine = world.openWriting();

    CalendarState first = engine->state();
    // Known ids keep the store's order, while shown ids are sorted, so cal-home comes before
    // cal-tovren there. Birthdays and subscribed calendars become known too, so that they are not
    // taken for new ones later.
    EXPECT_EQ(engine->file().known,
              (std::vector<std::string>{"cal-tovren", "cal-home", "a-birthdays", "b-subscribed"}));
    EXPECT_EQ(engine->file().shown, (std::vector<std::string>{"cal-home", "cal-tovren"}));
    ASSERT_EQ(first.calendars.size(), 4u);
    EXPECT_EQ(first.calendars[0].id, "cal-tovren");  // the store's order
    EXPECT_TRUE(first.calendars[0].shown);
    EXPECT_TRUE(first.calendars[0].tovren);
    EXPECT_FALSE(first.calendars[1].tovren);
    EXPECT_FALSE(first.calendars[2].shown);
    EXPECT_EQ(first.accounts, std::vector<std::string>{"local"});

    // Hidden stays hidden; a calendar appearing later is shown at once.
    engine->setShown({"cal-tovren"}, engine->file().rev);
    world.store->addCalendar({"c-new", "New", "src-local", "local"});
    world.store->addCalendar({"d-sub", "Feed", "src-local", "subscribed"});
    // A source without calendars still adds its account to the list.
    world.store->addSource({"src-icloud", "iCloud", "icloud"});
    CalendarState later = engine->state();
    // cal-home is already known, so its absence from the list is respected. c-new is unknown and
    // gets shown; d-sub is just as new but subscribed, so it stays hidden.
    EXPECT_EQ(engine->file().shown, (std::vector<std::string>{"c-new", "cal-tovren"}));
    EXPECT_EQ(later.accounts, (std::vector<std::string>{"icloud", "local"}));
}

TEST(CalendarState, ACalendarHiddenBeforeItWasListedIsShownWhenFirstListed) {
    EngineWorld world;
    auto engine = world.openWriting();
    // cal-home is not yet known when it is left out, so the first listing treats it as new and
    // shows it after all.
    engine->setShown({"cal-tovren"}, 0);
    engine->state();
    EXPECT_EQ(engine->file().shown, (std::vector<std::string>{"cal-home", "cal-tovren"}));
}

TEST(CalendarState, SetShownChecksAndStores) {
    EngineWorld world;
    auto engine = world.openWriting();
    engine->state();
    std::int64_t rev = engine->file().rev;

    // The caller passes the revision it last saw. A match stores the list, with duplicates folded
    // into one, and raises the revision by one.
    CalendarState state = engine->setShown({"cal-home", "cal-home"}, rev);
    EXPECT_EQ(engine->file().shown, std::vector<std::string>{"cal-home"});
    EXPECT_EQ(state.rev, rev + 1);
    engine->setShown({"cal-home"}, rev + 1);  // unchanged, still counted
    engine->setShown({}, rev + 2);
    // An empty list is a valid choice that hides everything, and it is stored as such.
    EXPECT_EQ(engine->file().shown, std::vector<std::string>{});
    EXPECT_EQ(engine->file().rev, rev + 3);

    auto failure = [&](const std::vector<std::string>& ids, std::int64_t expect) {
        try {
            engine->setShown(ids, expect);
        } catch (const CalendarFailure& f) {
            return f.value();
        }
        return CalendarFailure::Case::busy;  // not thrown: fails the expectations below
    };
    // One revision behind is already stale.
    EXPECT_EQ(failure({"cal-home"}, rev + 2), CalendarFailure::staleSettings);
    // The revision is right, but one unknown id refuses the whole list, so cal-home is not stored
    // either.
    EXPECT_EQ(failure({"cal-home", "nowhere"}, rev + 3), CalendarFailure::invalid);
    EXPECT_EQ(engine->file().shown, std::vector<std::string>{});
    CalendarEngineProbe::setAsking(*engine, true);
    // The helper above cannot be used here: it returns busy when nothing was thrown, which is the
    // very value expected now.
    try {
        engine->setShown({}, rev + 3);
        ADD_FAILURE() << "accepted while asking";
    } catch (const CalendarFailure& f) {
        EXPECT_EQ(f.value(), CalendarFailure::busy);
    }
    // None of the refused calls moved the revision.
    EXPECT_EQ(engine->file().rev, rev + 3);
}

TEST(CalendarState, ForeignMarksAreScannedAfreshAndCapped) {
    EngineWorld world;
    CalendarFile document = EngineWorld::writingDocument();
    document.write.foreign = std::vector<ForeignMark>{{"D", "t", "s", "a", "b"}};
    world.seed(document);
    auto engine = world.open();
    // The calendar holds no events yet, so the scan finds nothing and its empty list replaces the
    // stored mark in the reply.
    CalendarState none = engine->state();
    ASSERT_TRUE(none.write.foreign);
    EXPECT_TRUE(none.write.foreign->empty());

    const std::string device = engine->file().deviceId;
    auto add = [&](const std::string& url, const char* start) {
        MemoryCalendarAdapter::Event e;
        e.calendarId = EngineWorld::writeCalendar;
        e.title = "x";
        e.start = at(start);
        e.end = e.start + std::chrono::minutes(30);
        e.url = url;
        world.store->addEvent(e);
    };
    // None of these three may be listed: the first carries this device's own id, the second is a
    // focus mark, and the third lacks its last part. They start a day before the others, and the
    // list must still begin with t0.
    add(Mark::timebox(device, "mine", "s"), "2026-03-21T10:00:00Z");
    add(Mark::focus("OTHER", "f"), "2026-03-21T10:00:00Z");
    add("tovren://timebox/OTHER/only-two", "2026-03-21T10:00:00Z");
    // One more than the cap of 2000, so t2000 is the one left out.
    for (int i = 0; i < 2001; ++i)
        add(Mark::timebox("OTHER", "t" + std::to_string(i), "s"), "2026-03-22T10:00:00Z");
    CalendarState state = engine->state();
    ASSERT_TRUE(state.write.foreign);
    ASSERT_EQ(state.write.foreign->size(), 2000u);
    EXPECT_EQ(state.write.foreign->front().taskId, "t0");
    EXPECT_EQ(state.write.foreign->back().taskId, "t1999");
    EXPECT_EQ(state.write.foreign->front().start, "2026-03-22T10:00:00Z");
    // Nothing of the scan is stored.
    EXPECT_EQ(engine->file().write.foreign->size(), 1u);
}

// The scan window runs from the start of the local day to 60 calendar days
// later, whatever daylight-saving change lies between.
TEST(CalendarState, TheScanWindowCountsCalendarDaysInTheZone) {
    struct Case {
        const char* zone;
        const char* now;
        const char* from;
        const char* to;
    };
    // Berlin's window starts at local midnight on 20 March and ends at local midnight on 19 May.
    // Summer time begins in between, so it is one hour shorter than 60 x 24 hours and ends at
    // 22:00Z, not 23:00Z. New York's crosses the autumn change and is one hour longer, ending at
    // 05:00Z instead of 04:00Z.
    const Case cases[] = {
        {"Europe/Berlin", "2026-03-20T09:00:00Z", "2026-03-19T23:00:00Z", "2026-05-18T22:00:00Z"},
        {"America/New_York", "2026-10-20T12:00:00Z", "2026-10-20T04:00:00Z",
         "2026-12-19T05:00:00Z"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.zone);
        EngineWorld world;
        world.zone = c.zone;
        world.clock.set(at(c.now));
        auto engine = world.openWriting();
        // Just outside the calendar-day window, inside a 60 x 24 h one (or
        // the other way round).
        MemoryCalendarAdapter::Event e;
        e.calendarId = EngineWorld::writeCalendar;
        // Starts ten minutes after the window ends. In Berlin that is 22:10Z, which a window of 60
        // x 24 hours would wrongly include.
        e.start = at(c.to) + std::chrono::minutes(10);
        e.end = e.start + std::chrono::minutes(10);
        e.url = Mark::timebox("OTHER", "late", "s");
        world.store->addEvent(e);
        // Ends ten minutes before the window does. In New York it starts at 04:40Z, which a window
        // of 60 x 24 hours would miss.
        e.start = at(c.to) - std::chrono::minutes(20);
        e.end = e.start + std::chrono::minutes(10);
        e.url = Mark::timebox("OTHER", "inside", "s");
        world.store->addEvent(e);

        CalendarState state = engine->state();
        // One call of state() reads the store once, with a single window for the whole scan.
        ASSERT_EQ(world.store->windowsRead().size(), 1u);
        EXPECT_EQ(world.store->windowsRead()[0].first, at(c.from));
        EXPECT_EQ(world.store->windowsRead()[0].second, at(c.to));
        ASSERT_EQ(state.write.foreign->size(), 1u);
        EXPECT_EQ(state.write.foreign->front().taskId, "inside");
    }
}

TEST(CalendarState, MeetingsAreListedById) {
    EngineWorld world;
    CalendarFile document = EngineWorld::writingDocument();
    // The map sorts by its key, so the order written here does not matter and the reply comes out
    // as a, b.
    document.meetings = std::map<std::string, ManagedMeeting>{
        {"b", ManagedMeeting{"b", "i2", "u2", "cal", "B", "s", "e", 1, std::nullopt}},
        {"a", ManagedMeeting{"a", "i1", "u1", "cal", "A", "s", "e", 1, std::nullopt}}};
    world.seed(document);
    auto engine = world.open();
    CalendarState state = engine->state();
    ASSERT_EQ(state.meetings.size(), 2u);
    EXPECT_EQ(state.meetings[0].id, "a");
    EXPECT_EQ(state.meetings[1].id, "b");
}

// Write calendar recovery: which calendar, if any, takes the place of a write
// calendar that disappeared.
class WriteCalendarRecovery : public ::testing::Test {
protected:
    // Takes the write calendar out of the store and gives the document something to lose: a map
    // entry, a recorded change and an acknowledged number that lags behind. Without these a reset
    // could not be told from doing nothing.
    void SetUp() override {
        world.store->removeCalendar(EngineWorld::writeCalendar);
        document.map["t/s"] = MapEntry{
            "i", confirmedAt("2026-03-21T10:00:00Z", "2026-03-21T11:00:00Z"), std::nullopt, 0, "t",
            "s"};
        // Change 3 lies above the acknowledged 2, so it is still outstanding. A reset has to lift
        // ackedSeq to changeSeq, 4, so that nothing is left waiting for an answer.
        document.changeSeq = 4;
        document.ackedSeq = 2;
        document.changes.push_back(
            MirrorChange{document.stateId, 3, "t/s", "t", "s", "removed", MirrorTime{"a", "b"}});
    }
    // Changes only the document, not the store, so it must be called before recover(), which seeds
    // it. The flag tells a calendar that was created from one that was merely adopted.
    void registerCalendar(const std::string& id, bool created) {
        document.registered.push_back(RegisteredCalendar{id, "src-local", created});
    }
    // The mark carries the document's own device id; with another id it would not count as ours.
    void markEventIn(const std::string& calendarId) {
        MemoryCalendarAdapter::Event e;
        e.calendarId = calendarId;
        e.start = at("2026-03-25T10:00:00Z");
        e.end = at("2026-03-25T11:00:00Z");
        e.url = Mark::timebox(document.deviceId, "t", "s");
        world.store->addEvent(e);
    }
    // Calls the recovery step directly through the probe, without the listing and scanning of
    // state(). The returned document is read after this call ends, which is why the engine is kept
    // in the fixture.
    const CalendarFile& recover() {
        world.seed(document);
        engine = world.open();
        CalendarEngineProbe::recoverTarget(*engine, world.store->calendars());
        return engine->file();
    }
    // ownedEventUIDs must be set as well as empty, since it is dereferenced here.
    void expectReset(const CalendarFile& f) {
        EXPECT_TRUE(f.map.empty());
        EXPECT_TRUE(f.changes.empty());
        EXPECT_EQ(f.ackedSeq, 4);
        EXPECT_TRUE(f.ownedEventUIDs->empty());
    }

    // Declared before the engine, so it is destroyed after it and outlives the engine working on
    // it.
    EngineWorld world;
    CalendarFile document = EngineWorld::writingDocument();
    std::unique_ptr<CalendarEngine> engine;
};

TEST_F(WriteCalendarRecovery, NothingHappensWhileTheWriteCalendarIsListed) {
    // Same id, new title: the write calendar is recognised by its id, so a rename does not start a
    // recovery.
    world.store->addCalendar({EngineWorld::writeCalendar, "Renamed", "src-local", "local"});
    recover();
    EXPECT_EQ(world.files->saveCount(), 1);  // only the start's save
    EXPECT_EQ(engine->file().map.size(), 1u);
    // No events are read either: the search for marks begins only once the calendar is really
    // gone.
    EXPECT_TRUE(world.store->windowsRead().empty());
}

TEST_F(WriteCalendarRecovery, NothingHappensWhileWritingIsOffOrHasNoCalendarOrSource) {
    const std::vector<std::function<void(CalendarFile&)>> cases = {
        [](CalendarFile& f) { f.write.on = false; },
        [](CalendarFile& f) { f.write.calendarId.reset(); },
        [](CalendarFile& f) { f.write.sourceId.reset(); },
    };
    world.store->addCalendar({"made", "Tovren", "src-local", "local"});
    for (const auto& change : cases) {
        document = EngineWorld::writingDocument();
        // The framework runs SetUp once per test, so the fresh document of each round has to be
        // filled again by hand.
        SetUp();
        registerCalendar("made", true);  // would be adopted otherwise
        change(document);
        // The world is shared by all rounds and its count keeps growing, so each round measures
        // from its own starting point.
        std::int64_t saves = world.files->saveCount();
        recover();
        EXPECT_EQ(world.files->saveCount(), saves + 1);  // only the start's save
        EXPECT_EQ(engine->file().map.size(), 1u);
        EXPECT_EQ(engine->file().write.problem, std::nullopt);
        EXPECT_EQ(engine->file().write.calendarId, document.write.calendarId);
    }
    EXPECT_TRUE(world.store->windowsRead().empty());
}

// Both calendars are registered as created and have the right title, and each fails on one point:
// the first belongs to another source, the second cannot be written to. The old calendar id is
// kept even though writing is turned off.
TEST_F(WriteCalendarRecovery, NoCandidateTurnsWritingOffWithCalendarMissing) {
    world.store->addCalendar({"other-src", "Tovren", "src-else", "local"});
    world.store->addCalendar({"read-only", "Tovren", "src-local", "local", "#000000", false});
    registerCalendar("other-src", true);
    registerCalendar("read-only", true);
    const CalendarFile& f = recover();
    EXPECT_FALSE(f.write.on);
    EXPECT_EQ(f.write.problem, "calendar-missing");
    EXPECT_EQ(f.write.calendarId, EngineWorld::writeCalendar);
    expectReset(f);
}

TEST_F(WriteCalendarRecovery, TheOneCreatedCalendarWithOurTitleIsAdopted) {
    world.store->addCalendar({"made", "Tovren", "src-local", "local"});
    registerCalendar("made", true);
    const CalendarFile& f = recover();
    EXPECT_TRUE(f.write.on);
    EXPECT_EQ(f.write.calendarId, "made");
    EXPECT_EQ(f.write.problem, std::nullopt);
    // Adoption clears the records as well: the entries made for the vanished calendar do not carry
    // over to the new one.
    expectReset(f);
}

// Marks count for more than the title. "titled" alone would be adopted, as in the test before, but
// the renamed calendar that holds our event wins.
TEST_F(WriteCalendarRecovery, ARenamedCreatedCalendarHoldingOurMarksIsAdopted) {
    world.store->addCalendar({"made", "Renamed", "src-local", "local"});
    world.store->addCalendar({"titled", "Tovren", "src-local", "local"});
    registerCalendar("made", true);
    registerCalendar("titled", true);
    markEventIn("made");
    EXPECT_EQ(recover().write.calendarId, "made");
}

// With two equal candidates none is picked. Writing stays on with the old id and a problem is set,
// and since nothing has been decided, the map and the changes are kept.
TEST_F(WriteCalendarRecovery, TwoCandidatesAskThePerson) {
    world.store->addCalendar({"one", "Tovren", "src-local", "local"});
    world.store->addCalendar({"two", "Tovren", "src-local", "local"});
    registerCalendar("one", true);
    registerCalendar("two", true);
    const CalendarFile& f = recover();
    EXPECT_TRUE(f.write.on);
    EXPECT_EQ(f.write.problem, "several-tovren");
    EXPECT_EQ(f.write.calendarId, EngineWorld::writeCalendar);
    EXPECT_EQ(f.map.size(), 1u);
    EXPECT_EQ(f.changes.size(), 1u);
}

// The marks point to a calendar that was not created, so it cannot be taken. The search does not
// then fall back to "made", which would have been adopted by its title if no marks had been found;
// it ends as calendar-missing.
TEST_F(WriteCalendarRecovery, AMarkedCalendarThatWasAdoptedNotCreatedIsNeverChosen) {
    world.store->addCalendar({"adopted", "Mine", "src-local", "local"});
    world.store->addCalendar({"made", "Tovren", "src-local", "local"});
    registerCalendar("adopted", false);
    registerCalendar("made", true);
    markEventIn("adopted");
    const CalendarFile& f = recover();
    EXPECT_EQ(f.write.problem, "calendar-missing");
    EXPECT_FALSE(f.write.on);
}

TEST_F(WriteCalendarRecovery, TheStateReplyCarriesTheOutcome) {
    world.store->addCalendar({"made", "Tovren", "src-local", "local"});
    registerCalendar("made", true);
    world.seed(document);
    engine = world.open();
    // Recovery runs inside state() here, without the probe, and the same reply already shows the
    // new calendar and the raised ackedSeq.
    CalendarState state = engine->state();
    EXPECT_EQ(state.write.calendarId, "made");
    EXPECT_EQ(state.ackedSeq, 4);
}

}  // namespace
}  // namespace tovren
