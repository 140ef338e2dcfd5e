/*
 * Pins down which SessionSnapshot values validate() accepts, how two snapshots compare, and how
 * modes and phases map to and from text. Two builders return fresh valid snapshots, and the rule
 * table alters one of them per case, so a failing label points at a single rule. A helper turns
 * the throw or its absence into a bool that the table can compare.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <vector>

#include "blocker/core/BlockerError.h"
#include "blocker/core/SessionSnapshot.h"

namespace tovren {
namespace {

using Mode = SessionSnapshot::Mode;
using Phase = SessionSnapshot::Phase;

// The valid baseline. The numbers agree with each other: 2500 - 1000 gives the 1500 remaining. The
// pause time, offset and work intervals are not set here, so cases that need them must add them.
SessionSnapshot solo() {
    SessionSnapshot s;
    s.sessionId = "s1";
    s.rev = 1;
    s.mode = Mode::solo;
    s.phase = Phase::work;
    s.taskTitle = "Write";
    s.startAt = 1000;
    s.endsAt = 2500;
    s.remainingSec = 1500;
    return s;
}

// Adds the offset and intervals that paired mode demands. The two intervals touch both session
// bounds, 1000 and 2500, and leave a gap from 1600 to 1900, so this baseline also shows that gaps
// are accepted.
SessionSnapshot paired() {
    SessionSnapshot s = solo();
    s.mode = Mode::paired;
    s.serverOffsetMs = -250;
    s.workIntervals = std::vector<WorkInterval>{{1000, 1600}, {1900, 2500}};
    return s;
}

// An exception of another type is not caught here and fails the test instead of counting as a
// rejection.
bool passes(const SessionSnapshot& snapshot) {
    try {
        snapshot.validate();
        return true;
    } catch (const BlockerError& error) {
        // EXPECT rather than ASSERT, because ASSERT returns without a value and would not compile
        // in a function returning bool.
        EXPECT_EQ(error.code(), BlockerError::Code::invalid);
        return false;
    }
}

TEST(SessionSnapshotTest, Rules) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* label;
        std::function<SessionSnapshot()> make;
        bool passes;
    };
    const std::vector<Case> cases{
        {"solo", solo, true},
        {"paired", paired, true},
        {"empty id",
         [] {
             auto s = solo();
             s.sessionId = "";
             return s;
         },
         false},
        {"id of 201 units",
         [] {
             auto s = solo();
             // All ASCII, so the length is 201 whether bytes, UTF-16 units or code points are
             // counted.
             s.sessionId = std::string(201, 'i');
             return s;
         },
         false},
        {"negative rev",
         [] {
             auto s = solo();
             s.rev = -1;
             return s;
         },
         false},
        {"title of 201 units",
         [] {
             auto s = solo();
             s.taskTitle = std::string(201, 't');
             return s;
         },
         false},
        {"remaining -0",
         [] {
             auto s = solo();
             // Negative zero compares equal to zero, so a check for values below zero lets it
             // through; a check of the sign bit would break this case.
             s.remainingSec = -0.0;
             return s;
         },
         true},
        {"remaining negative",
         [] {
             auto s = solo();
             s.remainingSec = -1;
             return s;
         },
         false},
        {"remaining NaN",
         [nan] {
             auto s = solo();
             // Comparisons with NaN are false, so a test for values below zero alone would accept
             // it.
             s.remainingSec = nan;
             return s;
         },
         false},
        {"remaining infinite",
         [inf] {
             auto s = solo();
             s.remainingSec = inf;
             return s;
         },
         false},
        {"start equals end",
         [] {
             auto s = solo();
             // The end must lie strictly after the start; 1000 to 1000 is refused.
             s.endsAt = s.startAt;
             return s;
         },
         false},
        {"paused without pausedAt",
         [] {
             auto s = solo();
             s.phase = Phase::paused;
             return s;
         },
         false},
        {"paused with pausedAt",
         [] {
             auto s = solo();
             s.phase = Phase::paused;
             s.pausedAt = 1200;
             return s;
         },
         true},
        {"settle without pausedAt",
         [] {
             auto s = solo();
             s.phase = Phase::settle;
             return s;
         },
         true},
        {"paired without intervals",
         [] {
             auto s = paired();
             s.workIntervals.reset();
             return s;
         },
         false},
        {"paired with empty intervals",
         [] {
             auto s = paired();
             // Unlike the reset above, this leaves the optional engaged but holding no intervals.
             // Both states must be refused.
             s.workIntervals->clear();
             return s;
         },
         false},
        {"paired without offset",
         [] {
             auto s = paired();
             s.serverOffsetMs.reset();
             return s;
         },
         false},
        {"paired with infinite offset",
         [inf] {
             auto s = paired();
             s.serverOffsetMs = -inf;
             return s;
         },
         false},
        {"paired interval spanning the session",
         [] {
             auto s = paired();
             // Both session bounds are inclusive for an interval.
             s.workIntervals = std::vector<WorkInterval>{{1000, 2500}};
             return s;
         },
         true},
        {"paired interval before the start",
         [] {
             auto s = paired();
             // One below the start of 1000, with an end that is in range, so only the lower bound
             // can refuse it.
             s.workIntervals = std::vector<WorkInterval>{{999, 1500}};
             return s;
         },
         false},
        {"paired interval past the end",
         [] {
             auto s = paired();
             s.workIntervals = std::vector<WorkInterval>{{1500, 2501}};
             return s;
         },
         false},
        {"paired empty interval",
         [] {
             auto s = paired();
             // Well inside the session, so its zero length alone is the reason for refusal.
             s.workIntervals = std::vector<WorkInterval>{{1500, 1500}};
             return s;
         },
         false},
        {"solo interval outside the session",
         [] {
             auto s = solo();
             // Lies wholly before the start of 1000, yet passes: the bounds on intervals apply in
             // paired mode and not in solo.
             s.workIntervals = std::vector<WorkInterval>{{0, 10}};
             return s;
         },
         true},
    };
    // EXPECT lets the loop go on after a failure, so one run reports every broken case by its
    // label.
    for (const auto& c : cases) EXPECT_EQ(passes(c.make()), c.passes) << c.label;
}

TEST(SessionSnapshotTest, EqualityIsMemberWise) {
    EXPECT_EQ(solo(), solo());
    auto retitled = solo();
    retitled.taskTitle = "Read";
    EXPECT_NE(solo(), retitled);
    auto offset = paired();
    offset.serverOffsetMs = -251;
    EXPECT_NE(paired(), offset);
    // Canonically equivalent titles are the same text.
    auto composed = solo();
    // C3 A9 is the single code point U+00E9, while the title below spells it as e followed by the
    // combining accent U+0301. The bytes differ, so a plain string comparison would fail here.
    composed.taskTitle = "caf\xC3\xA9";
    auto decomposed = solo();
    decomposed.taskTitle = "cafe\xCC\x81";
    EXPECT_EQ(composed, decomposed);
}

// Parsing is case-sensitive, and an unknown text gives nullopt instead of an exception.
TEST(SessionSnapshotTest, EnumerationTexts) {
    EXPECT_EQ(SessionSnapshot::phaseFromText("break"), Phase::breakPhase);
    EXPECT_EQ(SessionSnapshot::text(Phase::breakPhase), "break");
    EXPECT_EQ(SessionSnapshot::modeFromText("paired"), Mode::paired);
    EXPECT_EQ(SessionSnapshot::phaseFromText("Work"), std::nullopt);
    EXPECT_EQ(SessionSnapshot::modeFromText("group"), std::nullopt);
}

}  // namespace
}  // namespace tovren
