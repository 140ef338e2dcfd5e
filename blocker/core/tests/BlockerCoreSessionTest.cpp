// The page's focus session: sync checks, arming, limits, release and exits.
#include <gtest/gtest.h>

#include "blocker/core/BlockerError.h"
#include "EngineTest.h"

namespace tovren {
namespace {

using blockertest::EngineTest;
using Code = BlockerError::Code;

// Runs a call and returns the code of the BlockerError it threw, or nullopt when it went through.
// Exceptions of other types are not caught, so they still fail the test.
template <typename Fn>
std::optional<Code> errorOf(Fn&& fn) {
    try {
        fn();
        return std::nullopt;
    } catch (const BlockerError& error) {
        return error.code();
    }
}

// The order of the checks decides the answer when several apply: validity, tombstone, other
// session, then revision. Each step sends a snapshot that would fail a later check too or get
// another answer from it.
TEST_F(EngineTest, SyncChecksInOrder) {
    setList(true, {site, app});

    // Validation comes first, even for a tombstoned session.
    EXPECT_EQ(core->sync(snapshot(Phase::settle, 1, Mode::solo, "done")), SyncResult::accepted());
    // Ending the session leaves a tombstone for "done", which the next steps run into.
    EXPECT_EQ(core->sync(snapshot(Phase::ended, 2, Mode::solo, "done")), SyncResult::accepted());
    auto invalid = snapshot(Phase::work, 3, Mode::solo, "done");
    invalid.remainingSec = -1;
    // Were the tombstone looked at first, this would come back as ignored instead of an error.
    EXPECT_EQ(errorOf([&] { core->sync(invalid); }), Code::invalid);

    // A session that ended less than a day ago is ignored, whatever it says.
    EXPECT_EQ(core->sync(snapshot(Phase::work, 9, Mode::solo, "done")), SyncResult::ignored());
    EXPECT_FALSE(core->session());

    // Another session while one is stored: refused, also after a release.
    ASSERT_EQ(core->sync(snapshot(Phase::settle, 1)).kind, SyncResult::Kind::accepted);
    EXPECT_EQ(errorOf([&] { core->sync(snapshot(Phase::settle, 1, Mode::solo, "s2")); }),
              Code::otherSession);
    // A release stops the blocking but keeps the session stored, so its place is still taken.
    core->release("s1");
    EXPECT_EQ(errorOf([&] { core->sync(snapshot(Phase::settle, 1, Mode::solo, "s2")); }),
              Code::otherSession);
    // ...but a tombstoned id is ignored before that check.
    EXPECT_EQ(core->sync(snapshot(Phase::settle, 1, Mode::solo, "done")), SyncResult::ignored());

    // Revisions: lower ignored, same and equal accepted, same and changed stale.
    EXPECT_EQ(core->sync(snapshot(Phase::settle, 0)), SyncResult::ignored());
    // The save count shows that an identical resend is accepted without writing the document
    // again.
    const int saves = store->saves;
    EXPECT_EQ(core->sync(snapshot(Phase::settle, 1)), SyncResult::accepted());
    EXPECT_EQ(store->saves, saves);
    auto retitled = snapshot(Phase::settle, 1);
    retitled.taskTitle = "Other";
    // The same revision with another title is an error, not an update: a change must come with a
    // higher revision. The stored title stays as it was.
    EXPECT_EQ(errorOf([&] { core->sync(retitled); }), Code::stale);
    EXPECT_EQ(core->session()->taskTitle, "Focus");
}

TEST_F(EngineTest, FirstReportOfAnOldSessionIsIgnored) {
    auto old = snapshot(Phase::work, 1);
    // One second more than a day. The end still lies ahead, so it is the age of the start that
    // gets the report ignored.
    old.startAt = clock->now.wall - 86401;
    old.endsAt = clock->now.wall + 100;
    EXPECT_EQ(core->sync(old), SyncResult::ignored());

    // A stored session is not subject to that test.
    auto recent = snapshot(Phase::settle, 1);
    ASSERT_EQ(core->sync(recent).kind, SyncResult::Kind::accepted);
    // Two days later the start is older than a day as well, but this id is already stored, so the
    // update is accepted.
    clock->advance(2 * 86400);
    EXPECT_EQ(core->sync(snapshot(Phase::settle, 2)).kind, SyncResult::Kind::accepted);
}

TEST_F(EngineTest, ArmTokenIsOfferedOnceAndArmsOnce) {
    setList(true, {site, app});
    EXPECT_EQ(core->sync(snapshot(Phase::settle, 1)), SyncResult::accepted());
    // The first report of the work phase carries the token. The next one, revision 3, equals a
    // plain accepted result without a token.
    auto first = core->sync(snapshot(Phase::work, 2));
    ASSERT_TRUE(first.armToken);
    EXPECT_EQ(first.armToken->size(), 36u);
    EXPECT_EQ(core->sync(snapshot(Phase::work, 3)), SyncResult::accepted());

    std::string wrong = *first.armToken;
    // Changing just the last character keeps the length right, so the comparison itself is tested
    // and not a check of the size.
    wrong.back() = wrong.back() == 'A' ? 'B' : 'A';
    EXPECT_EQ(errorOf([&] { core->arm("s1", wrong); }), Code::missingToken);
    // The token is bound to its session: the right token with another id is refused too.
    EXPECT_EQ(errorOf([&] { core->arm("s2", *first.armToken); }), Code::missingToken);
    EXPECT_EQ(errorOf([&] { core->arm("s1", ""); }), Code::missingToken);
    EXPECT_FALSE(core->sessionArmed());

    // The failed tries above did not use up the token, and 1.9 s is within its two seconds. The
    // successful arming does use it up, so the repeat after it fails.
    clock->advance(1.9);
    EXPECT_EQ(errorOf([&] { core->arm("s1", *first.armToken); }), std::nullopt);
    EXPECT_TRUE(core->sessionArmed());
    EXPECT_EQ(errorOf([&] { core->arm("s1", *first.armToken); }), Code::missingToken);
}

TEST_F(EngineTest, ArmTokenLapsesAfterTwoSeconds) {
    setList(true, {site});
    auto offered = core->sync(snapshot(Phase::work, 1));
    ASSERT_TRUE(offered.armToken);
    // The limit is exclusive: at exactly 2.0 s the token no longer arms.
    clock->advance(2.0);
    EXPECT_EQ(errorOf([&] { core->arm("s1", *offered.armToken); }), Code::missingToken);
    EXPECT_FALSE(core->sessionArmed());
    // Arming is offered once per session: it is never armed now.
    EXPECT_EQ(core->sync(snapshot(Phase::work, 2)), SyncResult::accepted());
}

TEST_F(EngineTest, ArmingCopiesTheListOfThatMoment) {
    startArmedSession();
    // The list now holds a different item, yet the session goes on blocking the two it was armed
    // with, in memory and in the stored document.
    setList(true, {BlockItem{"site:other.org", "Other"}});
    auto evaluation = core->evaluate(false);
    EXPECT_EQ(evaluation.blockedItems, (std::set<std::string>{site.id, app.id}));
    EXPECT_EQ(written().session->armedItems, (std::vector<BlockItem>{site, app}));
}

TEST_F(EngineTest, SoloDeadlineOnlyMovesEarlier) {
    setList(true, {site});
    auto work = snapshot(Phase::work, 1);
    // Fifty seconds is below the usual 60 s between looks, so the deadline shows up directly in
    // nextLookIn.
    work.remainingSec = 50;
    armSession(work);
    EXPECT_EQ(core->evaluate(false).nextLookIn, 50);

    struct Step {
        double remainingSec;
        double expectedLook;
    };
    std::int64_t rev = 2;
    // The clock stands still, so each report is compared with the deadline in force. Small
    // differences are left alone: 47 against 50 and 39.5 against 44 change nothing, while 44
    // against 50 and 38.5 against 44 move it. A later time, 55 against 44, is not taken.
    for (const Step& step :
         {Step{47, 50}, Step{44, 44}, Step{55, 44}, Step{39.5, 44}, Step{38.5, 38.5}}) {
        auto next = snapshot(Phase::work, rev++);
        next.remainingSec = step.remainingSec;
        ASSERT_EQ(core->sync(next), SyncResult::accepted());
        EXPECT_EQ(core->evaluate(false).nextLookIn, step.expectedLook) << step.remainingSec;
    }
}

// While a solo session is paused its deadline is replaced by a guard, which allows a pause 1800 s
// in all, counted from pausedAt.
TEST_F(EngineTest, PausesRemoveTheSoloDeadlineAndAreCapped) {
    setList(true, {site});
    auto work = snapshot(Phase::work, 1);
    work.remainingSec = 50;
    armSession(work);

    auto pause = snapshot(Phase::paused, 2);
    // The pause began 1700 s ago, so 1800 - 1700 = 100 s of it are left.
    pause.pausedAt = clock->now.wall - 1700;  // a guard of 100 s
    ASSERT_EQ(core->sync(pause), SyncResult::accepted());
    EXPECT_EQ(core->evaluate(false).nextLookIn, 60);  // no deadline any more
    EXPECT_EQ(written().session->pauseGuard->spanMs, 100000);

    // A pause that goes on keeps its guard.
    auto still = snapshot(Phase::paused, 3);
    // Worked out afresh, this later pausedAt would give a full 1800 s. Keeping the first guard
    // stops a pause from being stretched by new reports.
    still.pausedAt = clock->now.wall;
    ASSERT_EQ(core->sync(still), SyncResult::accepted());
    EXPECT_EQ(written().session->pauseGuard->spanMs, 100000);

    auto resumed = snapshot(Phase::work, 4);
    // Work sets a new deadline from its own remainingSec and clears the guard, so a later pause
    // gets a guard of its own.
    resumed.remainingSec = 40;
    ASSERT_EQ(core->sync(resumed), SyncResult::accepted());
    EXPECT_EQ(core->evaluate(false).nextLookIn, 40);
    EXPECT_FALSE(written().session->pauseGuard);

    auto longPause = snapshot(Phase::paused, 5);
    // 2000 s is past the 1800 s cap, so nothing is left and the session stops at the first
    // evaluation.
    longPause.pausedAt = clock->now.wall - 2000;
    ASSERT_EQ(core->sync(longPause), SyncResult::accepted());
    EXPECT_FALSE(core->evaluate(false).sessionBlocking);
    EXPECT_EQ(core->stoppedBy(), "pause-cap");
}

TEST_F(EngineTest, PairedDeadlineFollowsTheServerClock) {
    setList(true, {site});
    auto work = snapshot(Phase::work, 1, Mode::paired);
    // The offset is added to the local clock to get server time: 10:00 less 60 s is 09:59.
    work.serverOffsetMs = -60000;  // the server is a minute behind
    armSession(work);
    const auto session = *written().session;
    // endsAt 10:29 server time; the server reads 09:59 now.
    EXPECT_EQ(session.deadline->spanMs, 1800 * 1000);
    EXPECT_EQ(session.pairedAnchor->serverNow, clock->now.wall - 60);

    // A paired pause keeps the deadline.
    ASSERT_EQ(core->sync(snapshot(Phase::paused, 2, Mode::paired)), SyncResult::accepted());
    EXPECT_EQ(written().session->deadline, session.deadline);
}

// The limits are spans on the monotonic clock, so only time that really passes uses them up.
TEST_F(EngineTest, LimitsCountSleepButNotWallClockChanges) {
    startArmedSession();
    clock->now.wall -= 3600;  // the user sets the clock back an hour
    EXPECT_TRUE(core->evaluate(false).sessionBlocking);
    // The wall clock is now an hour ahead of where it began, more than the session had left, and
    // it still blocks.
    clock->now.wall += 7200;
    EXPECT_TRUE(core->evaluate(false).sessionBlocking);
    clock->advance(1600);  // asleep past the deadline
    EXPECT_FALSE(core->evaluate(false).sessionBlocking);
}

// The values are chosen to be hard to store: fractions that need every digit of a double, a
// negative offset, quotes and a character of several bytes. If one came back changed, the same
// revision would look edited and be refused as stale.
TEST_F(EngineTest, IdenticalResendAfterRestartIsRecognised) {
    setList(true, {site});
    auto work = snapshot(Phase::work, 1, Mode::paired);
    work.startAt = 725846400.1234567;
    work.endsAt = work.startAt + 1800.000001;
    work.remainingSec = 1499.9999999999998;
    work.serverOffsetMs = -12.345678901234;
    work.taskTitle = "Write \"quotes\" / slashes \xE2\x9C\x8D";
    work.workIntervals = std::vector<WorkInterval>{{work.startAt, work.startAt + 0.1},
                                                   {work.startAt + 0.3, work.endsAt}};
    // The clock is moved into the session, or its first report would be judged by the age of its
    // start.
    clock->now.wall = work.startAt + 60.5;
    armSession(work);
    const auto bytes = store->document;

    restart();
    const int saves = store->saves;
    EXPECT_EQ(core->sync(work), SyncResult::accepted());
    // Being recognised as identical means no save and the same bytes, but it still counts as the
    // confirmation that lifecycleSession waits for.
    EXPECT_EQ(store->saves, saves);
    EXPECT_EQ(store->document, bytes);
    EXPECT_TRUE(core->lifecycleSession());
}

TEST_F(EngineTest, EndedSessionLeavesATombstoneForADay) {
    startArmedSession();
    EXPECT_EQ(core->sync(snapshot(Phase::ended, 2)), SyncResult::accepted());
    EXPECT_FALSE(core->session());
    EXPECT_FALSE(core->lifecycleSession());
    EXPECT_FALSE(core->evaluate(false).sessionBlocking);
    ASSERT_EQ(written().tombstones.size(), 1u);
    // The tombstone ends by the wall clock, 86400 s after the end was reported.
    EXPECT_EQ(written().tombstones[0].until, clock->now.wall + 86400);

    clock->advance(86399);
    // One second before the tombstone ends, the id is still ignored, even with a higher revision.
    EXPECT_EQ(core->sync(snapshot(Phase::work, 3)), SyncResult::ignored());
    // This id has no tombstone. It is ignored because its start, a minute before the fixture's
    // clock began, is by now more than a day old.
    EXPECT_EQ(core->sync(snapshot(Phase::work, 1, Mode::solo, "fresh")).kind,
              SyncResult::Kind::ignored);
    clock->advance(1);
    core->evaluate(false);
    // Now the tombstone has lapsed, and a list change causes the save in which it is gone.
    core->setList(true, {site}, std::nullopt, core->list().rev);
    EXPECT_TRUE(written().tombstones.empty());
}

TEST_F(EngineTest, ReleasedSessionStaysReleased) {
    startArmedSession();
    core->release("s1");
    EXPECT_FALSE(core->evaluate(false).sessionBlocking);
    EXPECT_EQ(core->stoppedBy(), "released");
    // Releasing twice is harmless: the id is listed once.
    core->release("s1");
    EXPECT_EQ(written().releasedSessionIDs, std::vector<std::string>{"s1"});

    ASSERT_EQ(core->sync(snapshot(Phase::breakPhase, 2)), SyncResult::accepted());
    // Going through a break and back to work lifts some stops, such as the one after a reboot, but
    // not a release.
    ASSERT_EQ(core->sync(snapshot(Phase::work, 3)), SyncResult::accepted());
    EXPECT_FALSE(core->evaluate(false).sessionBlocking);
    EXPECT_EQ(written().session->stoppedBy, "released");

    // Releasing another id leaves the stored session alone.
    core->release("other");
    EXPECT_EQ(written().releasedSessionIDs, (std::vector<std::string>{"s1", "other"}));
}

// An exit is prepared when the session is in its work phase and the page has reported it in this
// run. Otherwise the call does nothing, as the first three tries show with no session, a settling
// one and a restored one.
TEST_F(EngineTest, PrepareExitNeedsAnAcceptedWorkingSession) {
    setList(true, {site, app});
    core->prepareExit(clock->now.wall);
    EXPECT_FALSE(core->pendingExit());
    ASSERT_EQ(core->sync(snapshot(Phase::settle, 1)), SyncResult::accepted());
    core->prepareExit(clock->now.wall);
    EXPECT_FALSE(core->pendingExit());

    armSession(snapshot(Phase::work, 2));
    restart();
    core->prepareExit(clock->now.wall);  // nothing accepted in this run yet
    EXPECT_FALSE(core->pendingExit());

    // Sending the restored snapshot back unchanged is enough to make it accepted in this run.
    ASSERT_EQ(core->sync(*core->session()), SyncResult::accepted());
    core->grantRepeatedActivationRest(app.id);
    core->prepareExit(clock->now.wall);
    // The pending exit names the session and the time. From the same call on, the session no
    // longer blocks, and the running rest is dropped.
    EXPECT_EQ(core->pendingExit(), (PendingExit{"s1", clock->now.wall}));
    EXPECT_FALSE(core->evaluate(false).sessionBlocking);
    EXPECT_TRUE(written().passes.empty());
    EXPECT_TRUE(written().session->permanentlyOff);

    core->setPendingExit(std::nullopt);
    EXPECT_FALSE(written().pendingExit);
}

TEST_F(EngineTest, WakeSuspendsOnlyPairedSessions) {
    startArmedSession();
    // A solo session rests on its own local deadline, so waking needs no fresh report from the
    // page.
    core->markWake();
    EXPECT_TRUE(core->evaluate(false).sessionBlocking);

    // The solo session has to end first, since a second id is refused while one is stored.
    EXPECT_EQ(core->sync(snapshot(Phase::ended, 2)), SyncResult::accepted());
    auto paired = snapshot(Phase::work, 1, Mode::paired, "p1");
    armSession(paired);
    EXPECT_TRUE(core->evaluate(false).sessionBlocking);
    core->markWake();
    EXPECT_FALSE(core->evaluate(false).sessionBlocking);
    // The same snapshot with the same revision lifts the suspension: what counts is that the page
    // has reported after the wake.
    EXPECT_EQ(core->sync(paired), SyncResult::accepted());
    EXPECT_TRUE(core->evaluate(false).sessionBlocking);
}

}  // namespace
}  // namespace tovren
