/*
 * Runs an in-memory calendar store through reads, writes, refusals and injected faults, starting
 * each test from the same three sources and three calendars. upsert and remove only stage their
 * work: commit makes it visible and reset drops it. The focus, takeover, delete-own and meeting
 * calls show their result at once, without a commit. Calls on an existing event name it by item id
 * plus the mark it should carry or an identity such as "item:" and the id, and a mismatch is
 * refused.
 */
#include "calendar/engine/MemoryCalendarAdapter.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "calendar/engine/CalendarFailure.h"
#include "EngineWorld.h"

namespace tovren {
namespace {

using Event = MemoryCalendarAdapter::Event;
using Operation = MemoryCalendarAdapter::Operation;

// Returns the case of the failure the call throws. If nothing is thrown, it records a test failure
// and returns busy, which no expectation here asks for, so the comparison at the caller fails too.
// Exceptions of another type pass through and fail the test.
CalendarFailure::Case failureOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const CalendarFailure& failure) {
        return failure.value();
    }
    ADD_FAILURE() << "no CalendarFailure thrown";
    return CalendarFailure::busy;
}

// Sets up one calendar with the adapter's own title, one ordinary calendar and one read-only one,
// all in the local source. The other two sources start with no calendar, which the test of
// calendarForWriting depends on.
class MemoryCalendarAdapterTest : public ::testing::Test {
protected:
    MemoryCalendarAdapterTest() {
        store.addSource({"src-local", "On My Mac", "local"});
        store.addSource({"src-caldav", "icloud", "caldav"});
        store.addSource({"src-work", "Work", "exchange"});
        store.addCalendar({"own", "Tovren", "src-local", "local"});
        store.addCalendar({"home", "Home", "src-local", "local"});
        store.addCalendar({"holidays", "Holidays", "src-local", "subscribed", "#FF0000", false});
    }

    std::string mark(const std::string& device = "DEV", const std::string& task = "t",
                     const std::string& session = "s") {
        return Mark::timebox(device, task, session);
    }
    MirrorValues values(const std::string& title = "Write",
                        std::optional<std::int64_t> reminder = std::nullopt) {
        return MirrorValues("2026-03-21T10:00:00Z", "2026-03-21T11:00:00Z", title, "busy",
                            reminder);
    }
    // Creates an event by passing no item id, and commits, so the returned id can be looked up at
    // once. The commit also takes in whatever a test had staged before.
    std::string written(const std::optional<std::int64_t>& reminder = std::nullopt) {
        std::string id =
            store.upsert(std::nullopt, "own", mark(), "DEV", values("Write", reminder));
        store.commit();
        return id;
    }

    // Constructed before the fixture's constructor body runs, so addSource can use it there. The
    // title given here is the one that makes a calendar count as own.
    MemoryCalendarAdapter store{"Tovren"};
};

TEST_F(MemoryCalendarAdapterTest, EventWindowsAreLimitedTo124Days) {
    SystemTime from = at("2026-03-01T00:00:00Z");
    // 124 days of 86,400 seconds. From 1 March the widest window ends on 3 July; one second more
    // is refused, as is an empty or backward one.
    const auto limit = std::chrono::seconds(10'713'600);
    EXPECT_EQ(failureOf([&] { store.events(from, from, {"own"}); }), CalendarFailure::invalid);
    EXPECT_EQ(failureOf([&] { store.events(from, from - std::chrono::seconds(1), {"own"}); }),
              CalendarFailure::invalid);
    EXPECT_EQ(
        failureOf([&] { store.events(from, from + limit + std::chrono::seconds(1), {"own"}); }),
        CalendarFailure::invalid);
    written();
    EXPECT_EQ(store.events(from, from + limit, {"own"}).size(), 1u);
    EXPECT_TRUE(store.events(from, from + limit, {"nowhere"}).empty());
}

TEST_F(MemoryCalendarAdapterTest, StagedWritesShowOnlyAfterCommitAndResetDropsThem) {
    std::string id = store.upsert(std::nullopt, "own", mark(), "DEV", values());
    EXPECT_EQ(store.resolveItem(id), std::nullopt);
    store.reset();
    // Committing after the reset shows that the staged write was dropped and not just delayed.
    store.commit();
    EXPECT_EQ(store.resolveItem(id), std::nullopt);

    id = written();
    auto record = store.resolveItem(id);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->event.mark, Mark::parse(mark()));
    EXPECT_EQ(record->calendarTitle, "Tovren");
    EXPECT_EQ(record->event.accountId, "src-local");
    EXPECT_TRUE(record->event.uid);
    EXPECT_EQ(store.events(*record->event.uid).size(), 1u);
}

TEST_F(MemoryCalendarAdapterTest, UpsertRefusesForeignMarksAndEventsThatChanged) {
    // One refused upsert. prepare may be empty, but withItem needs a value in each row because the
    // loop dereferences it.
    struct Case {
        const char* name;
        std::function<void(MemoryCalendarAdapter&, const std::string& id)> prepare;
        std::optional<bool> withItem;  // upsert with the existing item id
        std::string calendar;
        std::string mark;
        CalendarFailure::Case expected;
    };
    const std::string ours = mark();
    // The first four requests are wrong in themselves and give invalid, with no existing event
    // named. In the last four the request is sound but the event was changed by a person after it
    // was written, which gives stale.
    const std::vector<Case> cases = {
        {"another device's mark", {}, false, "own", mark("OTHER"), CalendarFailure::invalid},
        {"a focus mark", {}, false, "own", Mark::focus("DEV", "f"), CalendarFailure::invalid},
        {"read-only calendar", {}, false, "holidays", ours, CalendarFailure::invalid},
        {"unknown calendar", {}, false, "gone", ours, CalendarFailure::invalid},
        {"event lost its link",
         [](MemoryCalendarAdapter& s, const std::string& id) { s.personStripMark(id); }, true,
         "own", ours, CalendarFailure::stale},
        {"event moved to another calendar",
         [](MemoryCalendarAdapter& s, const std::string& id) {
             s.personMoveToCalendar(id, "home");
         },
         true, "own", ours, CalendarFailure::stale},
        {"event became recurring",
         [](MemoryCalendarAdapter& s, const std::string& id) { s.personMakeRecurring(id); }, true,
         "own", ours, CalendarFailure::stale},
        {"event deleted",
         [](MemoryCalendarAdapter& s, const std::string& id) { s.personDelete(id); }, true, "own",
         ours, CalendarFailure::stale},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string id = written();
        if (c.prepare) c.prepare(store, id);
        std::optional<std::string> target;
        if (*c.withItem) target = id;
        EXPECT_EQ(failureOf([&] { store.upsert(target, c.calendar, c.mark, "DEV", values()); }),
                  c.expected);
    }
    // Each written() commits its own upsert, so a count above zero would mean that a refused call
    // had staged something.
    EXPECT_EQ(store.stagedCount(), 0u);
    MirrorValues backwards("2026-03-21T11:00:00Z", "2026-03-21T10:00:00Z", "x", "busy");
    EXPECT_EQ(failureOf([&] { store.upsert(std::nullopt, "own", ours, "DEV", backwards); }),
              CalendarFailure::invalid);
}

TEST_F(MemoryCalendarAdapterTest, UpsertWritesTitleAvailabilityAndAlarms) {
    std::string id = written(15);
    EXPECT_EQ(store.resolveItem(id)->event.reminderMin, 15);

    // Absent keeps the alarms, 0 removes them.
    store.upsert(id, "own", mark(), "DEV", values("Write", std::nullopt));
    store.commit();
    EXPECT_EQ(store.resolveItem(id)->event.reminderMin, 15);
    store.upsert(id, "own", mark(), "DEV", values("Write", 0));
    store.commit();
    // Zero here means that the alarms were removed, unlike the missing value below for an event
    // that had none to begin with.
    EXPECT_EQ(store.resolveItem(id)->event.reminderMin, 0);

    MirrorValues free("2026-03-21T10:00:00Z", "2026-03-21T11:00:00Z", std::string(250, 'a'),
                      "free");
    store.upsert(id, "own", mark(), "DEV", free);
    store.commit();
    auto record = store.resolveItem(id);
    EXPECT_EQ(record->event.title, std::string(200, 'a'));
    EXPECT_TRUE(record->event.free);

    // An event that never had alarms reports none.
    std::string plain =
        store.createEvent("own", "Meeting", at("2026-03-21T10:00:00Z"), at("2026-03-21T11:00:00Z"));
    EXPECT_EQ(store.resolveItem(plain)->event.reminderMin, std::nullopt);
}

TEST_F(MemoryCalendarAdapterTest, RemoveOfAGoneEventSucceedsAndOtherMarksAreStale) {
    // The event being gone already is the result remove wants, so it neither throws nor stages.
    store.remove("no-such-item", "own", mark(), "DEV");
    EXPECT_EQ(store.stagedCount(), 0u);

    std::string other = store.upsert(std::nullopt, "own", mark("OTHER"), "OTHER", values());
    store.commit();
    // The two refusals differ: here the mark fits the caller's device but not the event, which is
    // stale. In the next the mark fits the event but names a device other than the caller's, which
    // is invalid.
    EXPECT_EQ(failureOf([&] { store.remove(other, "own", mark(), "DEV"); }),
              CalendarFailure::stale);
    EXPECT_EQ(failureOf([&] { store.remove(other, "own", mark("OTHER"), "DEV"); }),
              CalendarFailure::invalid);

    std::string id = written();
    store.remove(id, "own", mark(), "DEV");
    EXPECT_TRUE(store.resolveItem(id));
    store.commit();
    EXPECT_FALSE(store.resolveItem(id));
}

TEST_F(MemoryCalendarAdapterTest, CalendarForWriting) {
    std::string own = store.calendarForWriting("src-local", std::nullopt, false);
    EXPECT_EQ(own, "own");
    EXPECT_EQ(failureOf([&] { store.calendarForWriting("src-work", std::nullopt, false); }),
              CalendarFailure::invalid);
    // The last argument decides whether a calendar without the own title may be used: "home" is
    // refused with false and accepted with true. It doesn't lift the read-only rule, so "holidays"
    // is refused even then.
    EXPECT_EQ(failureOf([&] { store.calendarForWriting("src-local", "home", false); }),
              CalendarFailure::invalid);
    EXPECT_EQ(store.calendarForWriting("src-local", "home", true), "home");
    EXPECT_EQ(failureOf([&] { store.calendarForWriting("src-local", "holidays", true); }),
              CalendarFailure::invalid);

    // A CalDAV account titled "iCloud" in any case counts as iCloud; without
    // an own calendar one is made, once.
    std::string made = store.calendarForWriting("src-caldav", std::nullopt, false);
    EXPECT_EQ(store.calendarForWriting("src-caldav", std::nullopt, false), made);
    EXPECT_EQ(store.sourcesForWriting(), (std::map<std::string, std::string>{
                                             {"icloud", "src-caldav"}, {"local", "src-local"}}));

    // A second calendar with the own title in the same source leaves the choice open, and the
    // adapter reports a problem instead of picking one.
    store.addCalendar({"own2", "Tovren", "src-local", "local"});
    EXPECT_EQ(failureOf([&] { store.calendarForWriting("src-local", std::nullopt, false); }),
              CalendarFailure::problem);
}

TEST_F(MemoryCalendarAdapterTest, OwnMarkedIdsNeedAListedMatchingIdentity) {
    std::string id = written();
    std::string other = store.upsert(std::nullopt, "own", mark("OTHER"), "OTHER", values());
    store.commit();
    const std::string uid = *store.resolveItem(id)->event.uid;
    // Carrying this device's mark is not enough: the event must also be listed under its key,
    // either by item id or by its external uid. With an empty list nothing is returned.
    EXPECT_TRUE(store.ownMarkedIDs("own", "DEV", {}).empty());
    EXPECT_EQ(store.ownMarkedIDs("own", "DEV", {{"timebox:t/s", "item:" + id}}),
              std::vector<std::string>{id});
    EXPECT_EQ(store.ownMarkedIDs("own", "DEV", {{"timebox:t/s", uid}}),
              std::vector<std::string>{id});
    EXPECT_TRUE(store.ownMarkedIDs("own", "DEV", {{"timebox:t/s", "item:" + other}}).empty());
    EXPECT_TRUE(store.ownMarkedIDs("own", "DEV", {{"timebox:t/s", "UID-nope"}}).empty());
    EXPECT_TRUE(store.ownMarkedIDs("gone", "DEV", {{"timebox:t/s", uid}}).empty());
}

TEST_F(MemoryCalendarAdapterTest, FocusWritesOncePerMarkForTheAdaptersLife) {
    std::string focusMark = Mark::focus("DEV", "f1");
    std::string first = store.focus("own", focusMark, "DEV", "Focus", at("2026-03-21T10:00:00Z"),
                                    at("2026-03-21T11:00:00Z"));
    std::string second = store.focus("own", focusMark, "DEV", "Other title",
                                     at("2026-03-21T12:00:00Z"), at("2026-03-21T13:00:00Z"));
    EXPECT_EQ(first, second);
    EXPECT_EQ(store.eventsIn("own").size(), 1u);
    EXPECT_EQ(store.event(first)->title, "Focus");
    EXPECT_EQ(failureOf([&] {
                  store.focus("own", mark(), "DEV", "x", at("2026-03-21T10:00:00Z"),
                              at("2026-03-21T11:00:00Z"));
              }),
              CalendarFailure::invalid);
}

TEST_F(MemoryCalendarAdapterTest, TakeOverNeedsTheSameTimeboxAndTheCurrentMark) {
    std::string id = store.upsert(std::nullopt, "own", mark("OTHER"), "OTHER", values());
    store.commit();
    Mark from{Mark::Kind::timebox, "OTHER", "t", "s"};
    Mark otherSession{Mark::Kind::timebox, "DEV", "t", "s2"};
    // A takeover may change the device but not the session: "s" against "s2" is refused.
    EXPECT_EQ(failureOf([&] { store.takeOver(id, "own", "item:" + id, from, otherSession); }),
              CalendarFailure::stale);
    EXPECT_EQ(failureOf([&] { store.takeOver(id, "own", "item:wrong", from, from); }),
              CalendarFailure::stale);
    store.takeOver(id, "own", "item:" + id, from, Mark{Mark::Kind::timebox, "DEV", "t", "s"});
    EXPECT_EQ(store.event(id)->url, mark());
}

TEST_F(MemoryCalendarAdapterTest, DeleteOwnAndRemoveCalendarIfEmptyRefuseSilently) {
    std::string id = written();
    // These refusals don't throw, so the event still being there is how the test sees them. The
    // first names the wrong device, the second the wrong identity.
    store.deleteOwn(id, "own", "OTHER", "item:" + id);
    store.deleteOwn(id, "own", "DEV", "item:wrong");
    EXPECT_TRUE(store.event(id));
    // The calendar still holds the event, so it stays. Once that is deleted, the same call takes
    // the calendars from three to two.
    store.removeCalendarIfEmpty("own");
    store.removeCalendarIfEmpty("home");  // not the own title
    EXPECT_EQ(store.calendars().size(), 3u);
    store.deleteOwn(id, "own", "DEV", "item:" + id);
    EXPECT_FALSE(store.event(id));
    store.removeCalendarIfEmpty("own");
    EXPECT_EQ(store.calendars().size(), 2u);
}

TEST_F(MemoryCalendarAdapterTest, MeetingEventsRefuseMarkedAndChangedEvents) {
    SystemTime start = at("2026-03-21T10:00:00Z");
    // A 25-hour meeting is invalid on creation, while the same length on an update is reported as
    // stale.
    EXPECT_EQ(
        failureOf([&] { store.createEvent("own", "x", start, start + std::chrono::hours(25)); }),
        CalendarFailure::invalid);
    std::string meeting = store.createEvent("own", "Meeting", start, start + std::chrono::hours(1));
    std::string timebox = written();
    EXPECT_EQ(failureOf([&] {
                  store.updateEvent(timebox, "own", "item:" + timebox, "x", start,
                                    start + std::chrono::hours(1));
              }),
              CalendarFailure::stale);
    EXPECT_EQ(failureOf([&] {
                  store.updateEvent(meeting, "own", "item:" + meeting, "x", start,
                                    start + std::chrono::hours(25));
              }),
              CalendarFailure::stale);
    store.updateEvent(meeting, "own", "item:" + meeting, "Renamed", start,
                      start + std::chrono::hours(2));
    EXPECT_EQ(store.event(meeting)->title, "Renamed");
    store.personMakeAllDay(meeting);
    // An event turned all-day after it was created no longer qualifies as a meeting, even for
    // deletion.
    EXPECT_EQ(failureOf([&] { store.deleteEvent(meeting, "own", "item:" + meeting); }),
              CalendarFailure::stale);
}

TEST_F(MemoryCalendarAdapterTest, AccessIsNeverAskingAndARequestCompletesOnce) {
    store.setAccess(CalendarAccess::asking);
    EXPECT_NE(store.access(), CalendarAccess::asking);
    int completions = 0;
    store.requestAccess([&] { ++completions; });
    EXPECT_TRUE(store.accessRequestOpen());
    store.answerAccessRequest(CalendarAccess::full);
    // The second answer finds no open request, so the callback does not run again.
    store.answerAccessRequest(CalendarAccess::full);
    EXPECT_EQ(completions, 1);
    EXPECT_EQ(store.access(), CalendarAccess::full);
}

TEST_F(MemoryCalendarAdapterTest, SeriesAreReadOnePerOccurrence) {
    std::string id = written();
    store.personMakeRecurring(id, 3);
    auto records = store.events(at("2026-03-01T00:00:00Z"), at("2026-04-01T00:00:00Z"), {"own"});
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[1].event.occurrence, at("2026-03-22T10:00:00Z"));
    EXPECT_TRUE(records[2].event.recurring);
}

TEST_F(MemoryCalendarAdapterTest, RecordsCarryStatusAndAlarmInformation) {
    Event e;
    e.calendarId = "home";
    e.start = at("2026-03-21T10:00:00Z");
    e.end = at("2026-03-21T11:00:00Z");
    e.cancelled = true;
    e.declined = true;
    e.alarms = std::vector<std::int64_t>{};
    e.url = "https://example.com/not-a-mark";
    std::string id = store.addEvent(e);
    auto record = store.resolveItem(id);
    ASSERT_TRUE(record);
    EXPECT_TRUE(record->event.cancelled);
    EXPECT_TRUE(record->event.declined);
    EXPECT_EQ(record->event.reminderMin, 0);  // an empty alarm list
    EXPECT_FALSE(record->event.mark);
    EXPECT_EQ(record->event.title, std::nullopt);
    EXPECT_EQ(record->calendarTitle, "Home");
}

TEST_F(MemoryCalendarAdapterTest, StagedFaults) {
    // Counts from here: the second upsert throws and the third goes through, so the fault strikes
    // once. The first and third are the two left staged further down.
    store.failAt(Operation::upsert, 2);
    store.upsert(std::nullopt, "own", mark(), "DEV", values());
    EXPECT_THROW(store.upsert(std::nullopt, "own", mark(), "DEV", values()), MemoryStoreError);
    store.upsert(std::nullopt, "own", mark(), "DEV", values());
    store.failAt(Operation::commit, 1);
    EXPECT_THROW(store.commit(), MemoryStoreError);
    EXPECT_EQ(store.stagedCount(), 2u);  // left for reset()
    // Without this the two staged events would be committed by written() below, and the own
    // calendar would hold three events instead of one.
    store.reset();

    std::string id = written();
    store.setRenewItemIdOnUpdate(true);
    // The upsert still returns the old id, but after the commit the event lives under a new one. A
    // caller can't count on a returned id outliving the commit.
    EXPECT_EQ(store.upsert(id, "own", mark(), "DEV", values("New")), id);
    store.commit();
    EXPECT_FALSE(store.event(id));
    ASSERT_EQ(store.eventsIn("own").size(), 1u);
    EXPECT_EQ(store.eventsIn("own").front().title, "New");

    store.failAt(Operation::lookup, 1);
    EXPECT_THROW(store.resolveItem(id), MemoryStoreError);

    // The commit itself finishes; the next call on the store throws. restart() ends that state and
    // keeps the calendars.
    store.crashAfter(Operation::commit, 1);
    store.commit();
    EXPECT_THROW(store.calendars(), SimulatedCrash);
    store.restart();
    EXPECT_EQ(store.calendars().size(), 3u);
}

}  // namespace
}  // namespace tovren
