/*
 * Exercises how a CalendarEngine settles writes it had journalled but not confirmed, how it finds
 * its own events in the store, and how it compares times and values. The recovery tests put events
 * into an in-memory store and entries into a document, open an engine over both, run
 * recoverJournal and inspect the engine's file. That setup has to come before open(), which hands
 * the document over. The lookup tests call find through CalendarEngineProbe and watch which route
 * leads to an event. The last two tests call the comparison functions directly, without a world.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "calendar/engine/CalendarFailure.h"
#include "EngineWorld.h"

namespace tovren {
namespace {

using Event = MemoryCalendarAdapter::Event;
using Operation = MemoryCalendarAdapter::Operation;

const MirrorValues oldValues("2026-03-21T10:00:00Z", "2026-03-21T11:00:00Z", "Old", "busy");
const MirrorValues newValues("2026-03-21T12:00:00Z", "2026-03-21T13:00:00Z", "New", "busy");

// An engine whose document holds journalled entries, over a store holding
// whatever the test puts there.
struct JournalWorld {
    // Puts an event into the store as if this device had written it for the task: the URL carries
    // the mark built from document.deviceId, the task and "s". The fixed "s" has to agree with
    // journal(), which files its entry under task + "/s". Returns the store's item id.
    std::string addMarked(const std::string& task, const MirrorValues& shown,
                          const std::string& calendar = EngineWorld::writeCalendar) {
        Event e;
        e.calendarId = calendar;
        // The counter keeps identifiers apart when one task gets several events: the first two for
        // "t" become UID-t-1 and UID-t-2.
        e.uid = "UID-" + task + "-" + std::to_string(++events);
        e.title = shown.title;
        e.start = at(shown.start.c_str());
        e.end = at(shown.end.c_str());
        e.free = shown.availability == "free";
        e.url = Mark::timebox(document.deviceId, task, "s");
        return world.store->addEvent(e);
    }
    // Leaves the entry as a stop between journalling a write and confirming it would. An empty
    // itemId stands for a write whose item is not known yet, and confirmed is empty for a
    // creation, which has no earlier state.
    void journal(const std::string& task, const std::string& itemId, JournalOp op,
                 std::optional<MirrorValues> confirmed) {
        document.map[task + "/s"] = MapEntry{itemId, confirmed, op, 0, task, "s"};
    }
    // Seeds the document and starts an engine on it, so entries added later need another open().
    // The returned reference holds until that next open() replaces the engine.
    CalendarEngine& open() {
        world.seed(document);
        engine = world.open();
        return *engine;
    }

    // Declared before engine: members are destroyed in reverse order, so the engine goes before
    // the store and files it works on.
    EngineWorld world;
    CalendarFile document = EngineWorld::writingDocument();
    std::unique_ptr<CalendarEngine> engine;
    int events = 0;
};

class Journal : public ::testing::Test, protected JournalWorld {};

// The decision table, row by row in its order.
TEST(JournalRecovery, EachJournalledWriteIsSettledByWhatTheStoreHolds) {
    enum class There { nothing, oldValues, newValues, movedByPerson, series };
    struct Case {
        const char* name;
        JournalOp op;
        std::optional<MirrorValues> confirmed;
        There there;
        bool knownItem;  // the entry holds the event's item id
        std::function<void(const CalendarFile&, const std::string& eventId)> check;
    };
    const std::string key = "t/s";
    // The usual end of a settled entry: it stays in the map without its op, so the next pass has
    // nothing to do.
    auto noOp = [&](const CalendarFile& f) {
        ASSERT_TRUE(f.map.contains(key));
        EXPECT_FALSE(f.map.at(key).op);
    };
    const std::vector<Case> cases = {
        {"1 series, any kind", JournalOp{"update", newValues}, oldValues, There::series, true,
         [&](const CalendarFile& f, const std::string&) {
             // The event does hold the target values, yet being a series decides first: the entry
             // is dropped and its key is listed as the person's.
             EXPECT_FALSE(f.map.contains(key));
             EXPECT_EQ(f.personOwnedKeys, std::vector<std::string>{key});
             EXPECT_TRUE(f.changes.empty());
         }},
        {"2 delete landed", JournalOp{"delete"}, oldValues, There::nothing, true,
         [&](const CalendarFile& f, const std::string&) {
             EXPECT_FALSE(f.map.contains(key));
             EXPECT_TRUE(f.changes.empty());
         }},
        {"3 delete did not land", JournalOp{"delete"}, oldValues, There::oldValues, true,
         [&](const CalendarFile& f, const std::string& id) {
             noOp(f);
             EXPECT_EQ(f.map.at(key).itemId, id);
             EXPECT_EQ(f.map.at(key).confirmed, oldValues);
         }},
        {"4 no target", JournalOp{"update"}, oldValues, There::newValues, true,
         [&](const CalendarFile& f, const std::string&) {
             // Without target values there is nothing to compare the store with. The op is
             // dropped, and confirmed stays old although the event shows the new values.
             noOp(f);
             EXPECT_EQ(f.map.at(key).confirmed, oldValues);
             EXPECT_TRUE(f.changes.empty());
         }},
        {"5 update of a vanished event", JournalOp{"update", newValues}, oldValues, There::nothing,
         true,
         [&](const CalendarFile& f, const std::string&) {
             noOp(f);
             // The removal is reported with what the update was writing, 12:00 to 13:00 and "New",
             // not with the confirmed 10:00 to 11:00 and "Old".
             EXPECT_FALSE(f.map.at(key).confirmed);
             ASSERT_EQ(f.changes.size(), 1u);
             EXPECT_EQ(f.changes[0].kind, "removed");
             EXPECT_EQ(f.changes[0].from, (MirrorTime{newValues.start, newValues.end}));
             EXPECT_EQ(f.changes[0].fromTitle, "New");
         }},
        {"6 create that never landed", JournalOp{"create", newValues}, std::nullopt, There::nothing,
         false,
         [&](const CalendarFile& f, const std::string&) {
             // Unlike row 5 there was no event before, so finding none is not a removal and no
             // change is reported.
             noOp(f);
             EXPECT_FALSE(f.map.at(key).confirmed);
             EXPECT_EQ(f.map.at(key).itemId, "");
             EXPECT_TRUE(f.changes.empty());
         }},
        {"7 update that did not land", JournalOp{"update", newValues}, oldValues, There::oldValues,
         true,
         [&](const CalendarFile& f, const std::string&) {
             noOp(f);
             EXPECT_EQ(f.map.at(key).confirmed, oldValues);
             EXPECT_TRUE(f.changes.empty());
         }},
        {"8 create that landed is adopted through the window", JournalOp{"create", newValues},
         std::nullopt, There::newValues, false,
         [&](const CalendarFile& f, const std::string& id) {
             // The entry starts without an item id; the event is found by its mark, and its item
             // id, values and identifier are taken over.
             noOp(f);
             EXPECT_EQ(f.map.at(key).itemId, id);
             EXPECT_EQ(f.map.at(key).confirmed, newValues);
             EXPECT_EQ(f.ownedEventUIDs->at(key).substr(0, 6), "UID-t-");
             EXPECT_TRUE(f.changes.empty());
         }},
        {"8 update that landed", JournalOp{"update", newValues}, oldValues, There::newValues, true,
         [&](const CalendarFile& f, const std::string&) {
             noOp(f);
             EXPECT_EQ(f.map.at(key).confirmed, newValues);
             EXPECT_TRUE(f.changes.empty());
         }},
        {"8 update that landed and was then moved", JournalOp{"update", newValues}, oldValues,
         There::movedByPerson, true,
         [&](const CalendarFile& f, const std::string&) {
             // 15:00 is neither the old nor the target start, so the update counts as landed and
             // the rest as a person's move from 12:00 to 15:00.
             noOp(f);
             ASSERT_EQ(f.changes.size(), 1u);
             EXPECT_EQ(f.changes[0].kind, "moved");
             EXPECT_EQ(f.changes[0].from, (MirrorTime{newValues.start, newValues.end}));
             EXPECT_EQ(f.changes[0].start, "2026-03-21T15:00:00Z");
             EXPECT_EQ(f.map.at(key).confirmed->start, "2026-03-21T15:00:00Z");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        JournalWorld j;
        std::string id;
        switch (c.there) {
            case There::nothing:
                break;
            case There::oldValues:
                id = j.addMarked("t", oldValues);
                break;
            // The series case shares this branch: it starts as the event with the new values and
            // is then made recurring.
            case There::newValues:
            case There::series:
                id = j.addMarked("t", newValues);
                if (c.there == There::series) j.world.store->personMakeRecurring(id);
                break;
            case There::movedByPerson:
                id = j.addMarked("t", MirrorValues("2026-03-21T15:00:00Z", "2026-03-21T16:00:00Z",
                                                   "New", "busy"));
                break;
        }
        // Three kinds of item id reach the entry: the real one, "gone-item" when the entry knew an
        // event that the store does not hold, and an empty one when no id was known yet.
        j.journal("t", c.knownItem ? (id.empty() ? "gone-item" : id) : "", c.op, c.confirmed);
        CalendarEngineProbe::recoverJournal(j.open());
        c.check(j.engine->file(), id);
        // Settled for good: a second pass looks nothing up.
        int lookups = j.world.store->lookupCount();
        CalendarEngineProbe::recoverJournal(*j.engine);
        EXPECT_EQ(j.world.store->lookupCount(), lookups);
        // And it is on disk.
        EXPECT_EQ(j.world.open()->file().map.contains(key), j.engine->file().map.contains(key));
    }
}

// The event matches the target in full, but the entry has neither item id nor registered
// identifier. For an update that is not enough to adopt an event by its mark, so it is reported as
// removed; a creation in the same position adopts it.
TEST_F(Journal, AnUpdateWithoutRegistrationDoesNotSearchTheWindow) {
    addMarked("t", newValues);
    journal("t", "", JournalOp{"update", newValues}, oldValues);
    CalendarEngineProbe::recoverJournal(open());
    ASSERT_EQ(engine->file().changes.size(), 1u);
    EXPECT_EQ(engine->file().changes[0].kind, "removed");
    EXPECT_TRUE(world.store->windowsRead().empty());
}

// The page may plan any day: a creation that landed is found on the days it
// was written for, also outside today and the next 61 days.
TEST_F(Journal, ACreationIsLookedForOnItsOwnDays) {
    const MirrorValues yesterday("2026-03-19T10:00:00Z", "2026-03-19T11:00:00Z", "Y", "busy");
    const MirrorValues later("2026-05-25T10:00:00Z", "2026-05-25T11:00:00Z", "L", "busy");
    const std::string y = addMarked("y", yesterday);
    const std::string l = addMarked("l", later);
    journal("y", "", JournalOp{"create", yesterday}, std::nullopt);
    journal("l", "", JournalOp{"create", later}, std::nullopt);
    CalendarEngineProbe::recoverJournal(open());
    EXPECT_EQ(engine->file().map.at("y/s").itemId, y);
    EXPECT_EQ(engine->file().map.at("y/s").confirmed, yesterday);
    EXPECT_EQ(engine->file().map.at("l/s").itemId, l);
    EXPECT_EQ(engine->file().map.at("l/s").confirmed, later);
    EXPECT_TRUE(engine->file().changes.empty());
}

TEST_F(Journal, EntriesWithoutOpsCostNothing) {
    document.map["t/s"] = MapEntry{"i", oldValues, std::nullopt, 0, "t", "s"};
    open();
    // Counted after open(), so a save made while opening does not blur the result.
    std::int64_t saves = world.files->saveCount();
    CalendarEngineProbe::recoverJournal(*engine);
    EXPECT_EQ(world.store->lookupCount(), 0);
    EXPECT_EQ(world.files->saveCount(), saves);
}

// Without a calendar to search or the access to read it, a missing event proves nothing, so the op
// stays for a later pass instead of being settled as lost.
TEST_F(Journal, NothingIsSettledWithoutFullAccessOrAWriteCalendar) {
    journal("t", "", JournalOp{"create", newValues}, std::nullopt);
    document.write.calendarId.reset();
    CalendarEngineProbe::recoverJournal(open());
    EXPECT_TRUE(engine->file().map.at("t/s").op);

    document = EngineWorld::writingDocument();
    journal("t", "", JournalOp{"create", newValues}, std::nullopt);
    world.store->setAccess(CalendarAccess::denied);
    CalendarEngineProbe::recoverJournal(open());
    EXPECT_TRUE(engine->file().map.at("t/s").op);
    EXPECT_EQ(world.store->lookupCount(), 0);
}

TEST_F(Journal, ALookupFailureKeepsTheRestForTheNextPass) {
    std::string a = addMarked("a", newValues);
    std::string c = addMarked("c", newValues);
    journal("a", a, JournalOp{"update", newValues}, oldValues);
    // The store holds no event marked for "b", so the second pass settles it as a creation that
    // never landed.
    journal("b", "", JournalOp{"create", newValues}, std::nullopt);
    journal("c", c, JournalOp{"update", newValues}, oldValues);
    open();
    // "a" resolves with one lookup; "b" fails on its first.
    world.store->failAt(Operation::lookup, 2);
    EXPECT_THROW(CalendarEngineProbe::recoverJournal(*engine), MemoryStoreError);
    // Read back from the files, which shows that the result for "a" was saved although the pass
    // ended in an exception.
    auto reopened = world.open();
    EXPECT_FALSE(reopened->file().map.at("a/s").op);
    EXPECT_TRUE(reopened->file().map.at("b/s").op);
    EXPECT_TRUE(reopened->file().map.at("c/s").op);

    CalendarEngineProbe::recoverJournal(*reopened);
    EXPECT_FALSE(reopened->file().map.at("b/s").op);
    EXPECT_FALSE(reopened->file().map.at("c/s").op);
}

// Which event counts as ours: a matching item id first, then the registered
// external identifier, then a single marked event in the window.
TEST_F(Journal, LookupPrecedence) {
    const std::string mark = Mark::timebox(document.deviceId, "t", "s");
    const std::string calendar = EngineWorld::writeCalendar;
    // Answers the item id found for the mark of "t" in the write calendar, or "-" for none. It
    // uses engine, so open() has to come first.
    auto find = [&](std::optional<std::string> itemId, bool allowUnregistered = false) {
        auto found = CalendarEngineProbe::find(*engine, itemId, mark, calendar, allowUnregistered);
        return found ? found->event.itemId : std::string("-");
    };
    auto registered = [&](std::string identity, const std::string& key = "t/s") {
        (*CalendarEngineProbe::file(*engine).ownedEventUIDs)[key] = std::move(identity);
    };

    std::string first = addMarked("t", oldValues);
    std::string elsewhere = addMarked("t", oldValues, "cal-home");
    open();
    const std::string firstUid = *world.store->event(first)->uid;

    // Item id: found and registered under the event's identity.
    EXPECT_EQ(find(first), first);
    EXPECT_EQ(engine->file().ownedEventUIDs->at("t/s"), firstUid);
    // An item id in another calendar, or under another mark, does not count.
    registered("UID-unknown");
    // The unknown identifier closes the next route as well; with the one registered before, the
    // lookup could fall back to first.
    EXPECT_EQ(find(elsewhere), "-");
    // No registration: only the window of a creation may adopt.
    CalendarEngineProbe::file(*engine).ownedEventUIDs->clear();
    EXPECT_EQ(find(std::nullopt), "-");
    EXPECT_EQ(find(std::nullopt, true), first);
    // The registered external identifier.
    registered(firstUid);
    EXPECT_EQ(find(std::nullopt), first);
    // The identifier lost: the window, filtered by the identity, finds nothing.
    world.store->dropExternalId(first);
    // The event is still in the window with the right mark, but without the registered identifier
    // nothing shows that it is the same event.
    EXPECT_EQ(find(std::nullopt), "-");
    // An "item:" identity filters the window by item id.
    registered("item:" + first);
    EXPECT_EQ(find(std::nullopt), first);
    registered("item:other");
    EXPECT_EQ(find(std::nullopt), "-");

    // Duplicates: sharing the identifier is an error; found only through the
    // window they count as not found.
    std::string second = addMarked("u", oldValues);
    // With true the copy keeps the external identifier, which now names two events, and picking
    // either would be a guess.
    world.store->personDuplicate(second, true);
    registered(*world.store->event(second)->uid, "u/s");
    try {
        CalendarEngineProbe::find(*engine, std::nullopt, Mark::timebox(document.deviceId, "u", "s"),
                                  calendar, false);
        ADD_FAILURE() << "two events with one identifier were not refused";
    } catch (const CalendarFailure& f) {
        EXPECT_EQ(f.value(), CalendarFailure::problem);
    }
    CalendarEngineProbe::file(*engine).ownedEventUIDs->clear();
    world.store->personDuplicate(first, false);
    // Two marked events now lie in the window, and even a lookup allowed to adopt takes neither.
    EXPECT_EQ(find(std::nullopt, true), "-");
    // Still, the item id wins over any number of copies.
    EXPECT_EQ(find(first), first);
    // A focus mark never names a timebox event.
    EXPECT_FALSE(CalendarEngineProbe::find(*engine, first, Mark::focus(document.deviceId, "t"),
                                           calendar, true));
}

// Adding 61 calendar days is not adding 61 times 24 hours when the clocks change in between. In
// Berlin midnight on 20 March is 23:00Z the day before, and midnight on 20 May is 22:00Z the day
// before, so the window is an hour shorter. New York likewise goes from 05:00Z to 04:00Z.
TEST(JournalLookup, TheWindowIs61CalendarDaysFromTheStartOfToday) {
    struct Case {
        const char* zone;
        const char* now;
        const char* from;
        const char* to;
    };
    const Case cases[] = {
        {"Europe/Berlin", "2026-03-20T09:00:00Z", "2026-03-19T23:00:00Z", "2026-05-19T22:00:00Z"},
        {"America/New_York", "2026-03-01T15:00:00Z", "2026-03-01T05:00:00Z",
         "2026-05-01T04:00:00Z"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.zone);
        JournalWorld j;
        j.world.zone = c.zone;
        j.world.clock.set(at(c.now));
        j.open();
        // With no item id and no registration, but with permission to adopt, the window is the
        // route left, hence one read.
        CalendarEngineProbe::find(*j.engine, std::nullopt,
                                  Mark::timebox(j.document.deviceId, "t", "s"),
                                  EngineWorld::writeCalendar, true);
        ASSERT_EQ(j.world.store->windowsRead().size(), 1u);
        EXPECT_EQ(j.world.store->windowsRead()[0].first, at(c.from));
        EXPECT_EQ(j.world.store->windowsRead()[0].second, at(c.to));
    }
}

// The limit itself is outside the tolerance: 59.999 seconds either way is equal, a full 60 seconds
// differs. Instants are compared, not text, so 11:00+01:00 equals 10:00Z. Text that is no full
// time, such as a bare date, differs.
TEST(MirrorTolerance, TimesWithinAMinuteCountAsEqual) {
    struct Case {
        const char* start;
        const char* end;
        bool differs;
    };
    const MirrorTime base{"2026-03-21T10:00:00Z", "2026-03-21T11:00:00Z"};
    const Case cases[] = {
        {"2026-03-21T10:00:59.999Z", "2026-03-21T11:00:00Z", false},
        {"2026-03-21T09:59:00.001Z", "2026-03-21T11:00:00Z", false},
        {"2026-03-21T10:01:00Z", "2026-03-21T11:00:00Z", true},
        {"2026-03-21T09:59:00Z", "2026-03-21T11:00:00Z", true},
        {"2026-03-21T10:00:00Z", "2026-03-21T11:01:00Z", true},
        {"2026-03-21T11:00:00+01:00", "2026-03-21T12:00:00+01:00", false},
        {"2026-03-21T10:00:00Z", "not a time", true},
        {"2026-03-21", "2026-03-21T11:00:00Z", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.start) + " " + c.end);
        MirrorTime other{c.start, c.end};
        EXPECT_EQ(CalendarEngine::differs(other, base), c.differs);
        EXPECT_EQ(CalendarEngine::differs(base, other), c.differs);
    }
}

TEST(MirrorTolerance, AnEventMatchesValuesByTimeTitleAvailabilityAndReminder) {
    RawCalendarEvent event;
    event.title = "Write";
    // Thirty seconds off the wanted start, which the tolerance lets pass, so the pair matches
    // before a row changes it.
    event.start = at("2026-03-21T10:00:30Z");
    event.end = at("2026-03-21T11:00:00Z");
    const MirrorValues values("2026-03-21T10:00:00Z", "2026-03-21T11:00:00Z", "Write", "busy");
    EXPECT_TRUE(CalendarEngine::matches(event, values));

    struct Case {
        const char* name;
        std::function<void(RawCalendarEvent&, MirrorValues&)> change;
        bool matches;
    };
    // The reminder counts when the wanted values name one: an event alarm of 5 with none wanted
    // still matches, while 10 wanted fails against 5 or against no reminder at all.
    const std::vector<Case> cases = {
        {"moved a minute", [](auto& e, auto&) { e.start = at("2026-03-21T10:01:00Z"); }, false},
        {"retitled", [](auto& e, auto&) { e.title = "Read"; }, false},
        {"untitled", [](auto& e, auto&) { e.title.reset(); }, false},
        {"free", [](auto& e, auto&) { e.free = true; }, false},
        {"free wanted",
         [](auto& e, auto& v) {
             e.free = true;
             v.availability = "free";
         },
         true},
        {"alarms ignored", [](auto& e, auto&) { e.reminderMin = 5; }, true},
        {"no alarm information", [](auto&, auto& v) { v.reminderMin = 10; }, false},
        {"other reminder",
         [](auto& e, auto& v) {
             e.reminderMin = 5;
             v.reminderMin = 10;
         },
         false},
        {"same reminder",
         [](auto& e, auto& v) {
             e.reminderMin = 10;
             v.reminderMin = 10;
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawCalendarEvent e = event;
        MirrorValues v = values;
        c.change(e, v);
        EXPECT_EQ(CalendarEngine::matches(e, v), c.matches);
    }
}

}  // namespace
}  // namespace tovren
