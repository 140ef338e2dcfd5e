/*
 * Drives the engine's commands for managed meetings, createEvent, updateMeeting and deleteMeeting,
 * and the pass that takes over edits people make in the store. A command carries an operation id,
 * and the receipt saved under it lets a repeat get the first reply instead of writing again.
 * Commands also name the settings revision they expect, and edits name the meeting's revision.
 * Several tests make a chosen save fail or stop the engine after one, then repeat the command or
 * restart and resume to see how the unfinished work is settled.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "EngineWorld.h"
#include "support/Crypto.h"
#include "support/Log.h"

namespace tovren {
namespace {

const SystemTime ten = at("2026-03-21T10:00:00Z");
const SystemTime eleven = at("2026-03-21T11:00:00Z");
const SystemTime noon = at("2026-03-21T12:00:00Z");

class Meetings : public ::testing::Test {
protected:
    void SetUp() override {
        engine = world.openWriting();
        // Counts the pokes of this engine alone. A test that replaces engine gets one without this
        // callback, and pokes then stands still.
        engine->onPoke = [this] { ++pokes; };
    }
    // A meeting made through the engine; answers its id.
    std::string create(const std::string& title = "Planning") {
        std::string opId = makeUuid();
        // Passes the current settings revision, so the creation is not refused as stale. The
        // operation id doubles as the meeting id.
        Json reply = engine->createEvent(opId, title, ten, eleven, engine->file().rev);
        EXPECT_EQ(reply["ok"], true) << reply.dump();
        return opId;
    }
    // The reference points into the engine's file, so it ends with the meeting's removal or the
    // engine's replacement. An unknown id throws.
    const ManagedMeeting& meeting(const std::string& id) { return engine->file().meetings->at(id); }
    Json update(const std::string& id, const std::string& opId, std::int64_t revision,
                const std::string& title = "Moved") {
        return engine->updateMeeting(id, title, eleven, noon, revision, engine->file().rev, opId);
    }

    EngineWorld world;
    std::unique_ptr<CalendarEngine> engine;
    int pokes = 0;
};

TEST_F(Meetings, CreationRecordsTheMeetingAndReplaysItsReply) {
    const std::string opId = makeUuid();
    Json reply =
        engine->createEvent(opId, "  Planning \n", ten + std::chrono::milliseconds(900), eleven, 0);
    const ManagedMeeting& m = meeting(opId);
    EXPECT_EQ(reply, (Json{{"ok", true}, {"eventId", m.itemId}, {"meetingId", opId}}));
    EXPECT_EQ(m.title, "Planning");
    // Sub-second parts are floored away.
    EXPECT_EQ(m.start, "2026-03-21T10:00:00Z");
    EXPECT_EQ(m.revision, 1);
    EXPECT_EQ(m.uid, *world.store->event(m.itemId)->uid);
    EXPECT_EQ(m.calendarId, EngineWorld::writeCalendar);
    EXPECT_EQ(pokes, 1);

    // The same operation again writes nothing, whatever has changed since.
    engine->setWrite(false, {}, {}, {}, true, 0);
    world.store->setAccess(CalendarAccess::denied);
    // Writing is off, access is denied, the title and end differ and the revision is wrong, yet
    // the receipt for opId answers before these are looked at.
    EXPECT_EQ(engine->createEvent(opId, "Other", ten, noon, 99), reply);
    EXPECT_EQ(world.store->eventsIn(EngineWorld::writeCalendar).size(), 1u);
    // The argument checks still come first.
    EXPECT_EQ(failureCase([&] { engine->createEvent(opId, "   ", ten, eleven, 0); }),
              CalendarFailure::invalid);
}

TEST_F(Meetings, TitleAndSpanRules) {
    struct Case {
        const char* name;
        std::string title;
        SystemTime end;
        bool accepted;
    };
    const std::string t198(198, 'x');
    // The rows fit a limit of 200 counted before trimming: 1 + 198 + 1 is 200 and passes, 1 + 200
    // is 201 and fails although trimming would leave 200. The span must be above zero and at most
    // 24 hours, so 86,400 seconds pass and 86,401 do not.
    const std::vector<Case> cases = {
        {"198 characters between two spaces", " " + t198 + " ", eleven, true},
        {"200 characters after a space", " " + std::string(200, 'x'), eleven, false},
        {"only spaces", "   ", eleven, false},
        {"exactly one day", "Day", ten + std::chrono::hours(24), true},
        {"a second more than a day", "Day", ten + std::chrono::seconds(86'401), false},
        {"end at the start", "Zero", ten, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string opId = makeUuid();
        auto failure = failureCase([&] { engine->createEvent(opId, c.title, ten, c.end, 0); });
        EXPECT_EQ(failure, c.accepted
                               ? std::nullopt
                               : std::optional<CalendarFailure::Case>(CalendarFailure::invalid));
        if (c.accepted) {
            EXPECT_EQ(meeting(opId).title.size(), c.title == "Day" ? 3u : 198u);
        }
    }
    EXPECT_EQ(failureCase([&] { engine->createEvent("not-a-uuid", "Title", ten, eleven, 0); }),
              CalendarFailure::invalid);
}

TEST_F(Meetings, CreationFailuresInOrder) {
    struct Case {
        const char* name;
        std::function<void(EngineWorld&, CalendarEngine&)> arrange;
        std::int64_t expectRev;
        CalendarFailure::Case expected;
    };
    // The first row also passes the wrong revision 99 and still gets noAccess, which puts the
    // access check before the revision check. The other rows each break one condition.
    const std::vector<Case> cases = {
        {"access prompt open",
         [](EngineWorld&, CalendarEngine& e) { CalendarEngineProbe::setAsking(e, true); }, 99,
         CalendarFailure::noAccess},
        {"stale revision", {}, 99, CalendarFailure::staleSettings},
        {"writing off",
         [](EngineWorld&, CalendarEngine& e) { CalendarEngineProbe::file(e).write.on = false; }, 0,
         CalendarFailure::writeOff},
        {"a write problem",
         [](EngineWorld&, CalendarEngine& e) {
             CalendarEngineProbe::file(e).write.problem = "write-failed";
         },
         0, CalendarFailure::problem},
        {"write calendar gone",
         [](EngineWorld& w, CalendarEngine&) {
             w.store->removeCalendar(EngineWorld::writeCalendar);
         },
         0, CalendarFailure::problem},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EngineWorld w;
        auto e = w.openWriting();
        // The stale revision row has an empty function, and calling one would throw
        // std::bad_function_call.
        if (c.arrange) c.arrange(w, *e);
        const std::string opId = makeUuid();
        EXPECT_EQ(failureCase([&] { e->createEvent(opId, "Title", ten, eleven, c.expectRev); }),
                  c.expected);
        // A refused creation leaves neither a meeting nor a receipt, so its operation id is not
        // used up.
        EXPECT_TRUE(e->file().meetings->empty());
        EXPECT_FALSE(e->file().eventCreationReceipts);
    }
}

TEST_F(Meetings, AnUnrecordedCreationStaysUncertain) {
    // The first receipt cannot be saved: nothing is written, the receipt map
    // is absent again.
    world.files->failSaveAt(2);  // the state reply saves first
    const std::string first = makeUuid();
    EXPECT_THROW(engine->createEvent(first, "Title", ten, eleven, 0), CalendarFileStoreError);
    EXPECT_FALSE(engine->file().eventCreationReceipts);
    EXPECT_TRUE(world.store->eventsIn(EngineWorld::writeCalendar).empty());

    // The event is written but the meeting cannot be recorded.
    world.files->failSaveAt(3);
    const std::string second = makeUuid();
    // Counted from the call above, the first save is the state reply, the second the receipt and
    // the third, after the store write, the meeting.
    const Json uncertain = Json{{"error", "create-uncertain"}};
    // The earlier failure came before the store was touched and was thrown. Here the event exists,
    // so the caller gets a reply saying that the outcome is unknown.
    EXPECT_EQ(engine->createEvent(second, "Title", ten, eleven, 0), uncertain);
    EXPECT_EQ(world.store->eventsIn(EngineWorld::writeCalendar).size(), 1u);
    EXPECT_TRUE(engine->file().meetings->empty());
    EXPECT_EQ(pokes, 0);
    // The page must use a new operation id: this one stays uncertain, also
    // after a restart, and writes nothing more.
    engine = world.open();
    // The receipt was saved before the write, which is why a new engine still knows of the
    // attempt.
    EXPECT_EQ(engine->createEvent(second, "Title", ten, eleven, 0), uncertain);
    EXPECT_EQ(world.store->eventsIn(EngineWorld::writeCalendar).size(), 1u);
}

TEST_F(Meetings, UpdatesAndDeletionsNameTheRevision) {
    const std::string id = create();
    const std::string op = makeUuid();
    // The meeting is at revision 1. The refusal leaves no pending change and no receipt, so the
    // same op is accepted below with the right revision.
    EXPECT_EQ(failureCase([&] { update(id, op, 2); }), CalendarFailure::stale);
    EXPECT_FALSE(meeting(id).pending);

    Json reply = update(id, op, 1);
    EXPECT_EQ(reply, (Json{{"ok", true}, {"meetingId", id}, {"revision", 2}}));
    const ManagedMeeting& m = meeting(id);
    EXPECT_EQ(m.title, "Moved");
    EXPECT_EQ(m.start, "2026-03-21T11:00:00Z");
    EXPECT_EQ(world.store->event(m.itemId)->title, "Moved");
    // Replay looks at the operation id only.
    EXPECT_EQ(engine->deleteMeeting(makeUuid(), 7, 99, op), reply);
    EXPECT_TRUE(world.store->event(m.itemId));

    const std::string gone = makeUuid();
    EXPECT_EQ(engine->deleteMeeting(id, 2, engine->file().rev, gone), (Json{{"ok", true}}));
    EXPECT_FALSE(engine->file().meetings->contains(id));
    EXPECT_TRUE(world.store->eventsIn(EngineWorld::writeCalendar).empty());
    EXPECT_EQ(failureCase([&] { engine->deleteMeeting(id, 2, engine->file().rev, makeUuid()); }),
              CalendarFailure::stale);
}

TEST_F(Meetings, AnUpdatedEventsNewItemIdIsFollowed) {
    const std::string id = create();
    const std::string before = meeting(id).itemId;
    world.store->setRenewItemIdOnUpdate(true);
    update(id, makeUuid(), 1);
    const std::string after = meeting(id).itemId;
    EXPECT_NE(after, before);
    EXPECT_TRUE(world.store->event(after));
    // The next change finds it by that id at once.
    const int lookups = world.store->lookupCount();
    engine->deleteMeeting(id, 2, engine->file().rev, makeUuid());
    EXPECT_FALSE(world.store->event(after));
    EXPECT_EQ(world.store->lookupCount(), lookups + 1);
}

TEST_F(Meetings, EditChecksInOrder) {
    const std::string id = create();
    // Revision 99 is wrong as well, so busy shows that an open prompt is checked before the
    // settings revision; once it closes, the same deletion gets staleSettings.
    CalendarEngineProbe::setAsking(*engine, true);
    EXPECT_EQ(failureCase([&] { update(id, makeUuid(), 1); }), CalendarFailure::busy);
    EXPECT_EQ(failureCase([&] { engine->deleteMeeting(id, 1, 99, makeUuid()); }),
              CalendarFailure::busy);
    CalendarEngineProbe::setAsking(*engine, false);
    EXPECT_EQ(failureCase([&] { engine->deleteMeeting(id, 1, 99, makeUuid()); }),
              CalendarFailure::staleSettings);
    // Edits answer a write problem with writeOff, where a creation answers problem. It stays set
    // for the last call, so a malformed id is refused before writing is looked at.
    CalendarEngineProbe::file(*engine).write.problem = "write-failed";
    EXPECT_EQ(failureCase([&] { update(id, makeUuid(), 1); }), CalendarFailure::writeOff);
    EXPECT_EQ(failureCase([&] { engine->deleteMeeting("bad", 1, 0, makeUuid()); }),
              CalendarFailure::invalid);
}

TEST_F(Meetings, AnInterruptedEditIsSettledByTheSameCommandOnly) {
    const std::string id = create();
    const std::string op = makeUuid();
    // The pending change is saved, the store changes, the receipt fails.
    world.files->failSaveAt(2);
    EXPECT_THROW(update(id, op, 1), CalendarFileStoreError);
    ASSERT_TRUE(meeting(id).pending);
    EXPECT_EQ(meeting(id).revision, 1);
    EXPECT_FALSE(engine->file().meetingMutationReceipts);
    // Another operation is refused even with the right revision 1, since the pending change
    // belongs to op.
    EXPECT_EQ(failureCase([&] { update(id, makeUuid(), 1, "Other"); }), CalendarFailure::stale);

    // The store was already changed; repeating the command finishes the bookkeeping, so the
    // pending change goes and the revision moves from 1 to 2 once.
    EXPECT_EQ(update(id, op, 1), (Json{{"ok", true}, {"meetingId", id}, {"revision", 2}}));
    EXPECT_FALSE(meeting(id).pending);
    EXPECT_EQ(meeting(id).title, "Moved");
}

TEST_F(Meetings, DeletingAMeetingWhoseEventIsGone) {
    const std::string id = create();
    world.store->personDelete(meeting(id).itemId);
    // The wanted end, no event, is already reached, so the deletion succeeds and drops the record.
    EXPECT_EQ(engine->deleteMeeting(id, 1, engine->file().rev, makeUuid()), (Json{{"ok", true}}));
    EXPECT_TRUE(engine->file().meetings->empty());
}

// An update whose event a person deleted, or whose calendar went away, used to
// stay pending for ever: every recovery failed, and so did every resume.
TEST_F(Meetings, AnUpdateWithNothingLeftToChangeSettlesAsADeletion) {
    for (bool calendarGone : {false, true}) {
        SCOPED_TRACE(calendarGone ? "calendar gone" : "event deleted");
        EngineWorld w;
        w.store->addCalendar({"cal-meetings", "Meetings", "src-local", "local"});
        auto e = w.openWriting();
        const std::string id = makeUuid();
        const std::string later = makeUuid();
        e->createEvent(id, "Planning", ten, eleven, 0);
        const std::string itemId = e->file().meetings->at(id).itemId;
        // Interrupted after its pending change was saved.
        w.files->crashAfterSave(1);
        // The stop comes once the pending change is on disk but before a reply, so the meeting is
        // left for recovery to settle.
        EXPECT_ANY_THROW(e->updateMeeting(id, "Moved", eleven, noon, 1, 0, later));
        if (calendarGone) {
            w.store->removeCalendar(EngineWorld::writeCalendar);
        } else {
            w.store->personDelete(itemId);
        }
        e = w.restart();
        EXPECT_NO_THROW(e->resume());
        EXPECT_FALSE(e->file().meetings->contains(id));
        // The page reads the outcome under the command's operation id.
        EXPECT_EQ(e->updateMeeting(id, "Moved", eleven, noon, 1, 0, later),
                  (Json{{"error", "stale"}, {"meetingId", id}}));
        EXPECT_EQ(e->state().meetings.size(), 0u);
    }
}

TEST_F(Meetings, APendingDeletionSettlesOnResume) {
    const std::string id = create();
    const std::string op = makeUuid();
    const std::string itemId = meeting(id).itemId;
    world.files->crashAfterSave(1);
    EXPECT_ANY_THROW(engine->deleteMeeting(id, 1, 0, op));
    engine = world.restart();
    // Resume finishes the deletion from the saved pending change and leaves a receipt, which is
    // why the same op then gets ok.
    engine->resume();
    EXPECT_TRUE(engine->file().meetings->empty());
    EXPECT_FALSE(world.store->event(itemId));
    EXPECT_EQ(engine->deleteMeeting(id, 1, 0, op), (Json{{"ok", true}}));
}

TEST_F(Meetings, APersonsEditsAreTakenIntoTheRecord) {
    const std::string id = create();
    const std::string itemId = meeting(id).itemId;
    auto detect = [&] { CalendarEngineProbe::detectMeetings(*engine); };

    world.store->personMove(itemId, ten + std::chrono::milliseconds(400), eleven);
    detect();
    EXPECT_EQ(meeting(id).revision, 1);  // whole seconds are compared
    world.store->personRetitle(itemId, std::string("Planning   "));
    detect();
    EXPECT_EQ(meeting(id).revision, 1);  // trailing spaces are trimmed

    world.store->personRetitle(itemId, std::string(250, 'y'));
    world.store->personMove(itemId, eleven, noon);
    const int before = pokes;
    detect();
    // Title and time changed together count once: one revision and one poke. The 250 characters
    // are cut to 200 rather than refused, unlike an overlong title given to createEvent.
    EXPECT_EQ(meeting(id).revision, 2);
    EXPECT_EQ(meeting(id).title, std::string(200, 'y'));
    EXPECT_EQ(meeting(id).start, "2026-03-21T11:00:00Z");
    EXPECT_EQ(pokes, before + 1);
    EXPECT_EQ(world.open()->file().meetings->at(id).revision, 2);

    // Moved to another calendar: no longer the meeting's event.
    world.store->personMoveToCalendar(itemId, "cal-home");
    detect();
    EXPECT_FALSE(engine->file().meetings->contains(id));
}

TEST_F(Meetings, TheEventIsFoundByIdentifierAndByWindow) {
    const std::string id = create();
    const ManagedMeeting m = meeting(id);
    // A copy keeps the identifier; the original goes: found by identifier.
    const std::string copy = world.store->personDuplicate(m.itemId, true);
    world.store->personDelete(m.itemId);
    CalendarEngineProbe::detectMeetings(*engine);
    // The recorded item id is gone, and the identifier now names one event, the copy. Taking over
    // its item id raises the revision, so an edit still naming revision 1 would be stale.
    EXPECT_EQ(meeting(id).itemId, copy);
    EXPECT_EQ(meeting(id).revision, 2);

    // Events without an identifier are found by item id only.
    world.store->setIssueExternalIds(false);
    const std::string plain = create("Plain");
    // With the item id inside uid there is no second way to find the event, so once that item is
    // gone the meeting is dropped.
    EXPECT_EQ(meeting(plain).uid, "item:" + meeting(plain).itemId);
    world.store->personDelete(meeting(plain).itemId);
    CalendarEngineProbe::detectMeetings(*engine);
    EXPECT_FALSE(engine->file().meetings->contains(plain));

    // A meeting in a calendar the store no longer lists stays as it is.
    CalendarEngineProbe::file(*engine).meetings->at(id).calendarId = "cal-gone";
    CalendarEngineProbe::detectMeetings(*engine);
    // The calendar cannot be searched, so not finding the event does not prove that it was
    // deleted.
    EXPECT_TRUE(engine->file().meetings->contains(id));
}

TEST_F(Meetings, AnAmbiguousMeetingIsSkippedAndReportedAlone) {
    const std::string copied = create("Copied");
    const std::string renamed = create("Renamed");
    const std::string original = meeting(copied).itemId;
    world.store->personDuplicate(original, true);
    world.store->personDuplicate(original, true);
    // Deleting the original closes the item id route; the shared identifier then names two copies,
    // and nothing tells which one is the meeting.
    world.store->personDelete(original);
    world.store->personRetitle(meeting(renamed).itemId, std::string("Renamed twice"));

    std::vector<std::string> lines;
    setLogSink([&](std::string_view line) { lines.emplace_back(line); });
    CalendarEngineProbe::detectMeetings(*engine);
    setLogSink({});
    EXPECT_EQ(meeting(renamed).title, "Renamed twice");
    EXPECT_EQ(meeting(copied).revision, 1);
    // One line for the ambiguous meeting, whose record stays at revision 1, while the renamed one
    // is still taken in: the problem does not end the pass.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(copied), std::string::npos);
    // Changing that one meeting answers the problem.
    EXPECT_EQ(failureCase([&] { update(copied, makeUuid(), 1); }), CalendarFailure::problem);
}

}  // namespace
}  // namespace tovren
