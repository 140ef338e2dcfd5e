/*
 * Checks three decisions made around launch: what the first visible frame writes to the log, which
 * page bridges are registered under given launch facts, and what follows a failed main-frame load.
 * The timing tests use a fake clock and a hand-run queue, so they control both the measured time
 * and the moment of writing. The registration tests start from facts that select the whole bridge
 * table and change a few at a time, and the navigation test runs a table of addresses and errors
 * through one function.
 */
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <set>

#include "shell/AppNavigationGate.h"
#include "shell/LaunchRegistrations.h"
#include "shell/LaunchTiming.h"
#include "support/AtomicFile.h"
#include "support/SerialQueue.h"
#include "testkit/PlacesTakenTwice.h"
#include "testkit/TempFolder.h"

namespace tovren {

// Every part's rows, as the build lists them (tovren_register).
std::vector<std::span<const PageBridgeRow>> registeredPageBridges();

namespace {

namespace fs = std::filesystem;

// ---- Launch timing ------------------------------------------------------

class LaunchTimingTest : public ::testing::Test {
protected:
    // Gives an empty text until something has been logged, which the tests use to show that
    // nothing was written yet.
    std::string logText() const { return readWholeFile(log_).bytes; }

    // Members are initialised in this order, and the later ones are built from the earlier: log_
    // needs base_, base_ needs temp_, and clock_ needs start_.
    testkit::TempFolder temp_{"tovren-launch-timing-"};
    const fs::path base_ = temp_.path();
    const fs::path log_ = base_ / "logs" / "agentd.log";
    // 2026-03-01T08:05:09.000Z
    const SystemTime start_ = SystemTime{} + std::chrono::seconds(1772352309);
    FakeClock clock_{start_};
    ManualQueue background_;
};

TEST_F(LaunchTimingTest, WritesOneLineAtTheFirstVisibleFrame) {
    LaunchTiming timing(start_, log_, clock_, background_);
    // 811.6 ms separates two roundings: the time stamp cuts down to .811, while the measured
    // duration rounds to 812 ms.
    clock_.advance(std::chrono::microseconds(811'600));
    // A call with false must not use up the single record, since the later call with true still
    // has to write the line.
    timing.windowShown(false);  // shown but not yet visible: nothing
    background_.runUntilIdle();
    EXPECT_FALSE(timing.recorded());
    EXPECT_EQ(logText(), "");

    timing.windowShown(true);
    EXPECT_EQ(logText(), "");  // the file is written on the background queue
    background_.runUntilIdle();
    EXPECT_EQ(logText(), "2026-03-01T08:05:09.811Z app · first frame · 812 ms after launch\n");

    // The record is made once: showing the window again a second later leaves the log exactly as
    // it was.
    clock_.advance(std::chrono::seconds(1));
    timing.windowShown(true);
    background_.runUntilIdle();
    EXPECT_EQ(logText(), "2026-03-01T08:05:09.811Z app · first frame · 812 ms after launch\n");
}

TEST_F(LaunchTimingTest, AStartLaterThanNowWritesZero) {
    // The start lies 5 seconds after the clock's time, so the difference is negative and is
    // written as 0. The stamp still shows the clock's time and not the start.
    LaunchTiming timing(start_ + std::chrono::seconds(5), log_, clock_, background_);
    timing.windowShown(true);
    background_.runUntilIdle();
    EXPECT_EQ(logText(), "2026-03-01T08:05:09.000Z app · first frame · 0 ms after launch\n");
    // line() clamps negative values itself, and it keeps long durations in milliseconds instead of
    // turning them into seconds.
    EXPECT_EQ(LaunchTiming::line(-3), "app · first frame · 0 ms after launch");
    EXPECT_EQ(LaunchTiming::line(1500), "app · first frame · 1500 ms after launch");
}

// ---- Registrations ------------------------------------------------------

using Slots = std::vector<PageBridgeSlot>;

// Reduces a plan to its slots in order, so a failed comparison shows short lists.
Slots slotsOf(const std::vector<PageBridgeRow>& plan) {
    Slots out;
    for (const auto& entry : plan) out.push_back(entry.slot);
    return out;
}

// Every row of the table but these, in the table's order.
Slots everythingBut(std::initializer_list<PageBridgeSlot> leftOut) {
    // Built from the live table, so a newly added row is expected in each case that uses this
    // helper. If the new row has a condition that one of those cases turns off, its slot must be
    // added to that case's list. A misspelt slot leaves nothing out.
    Slots out;
    for (const auto& row : pageBridgeTable()) {
        if (std::ranges::find(leftOut, row.slot) == leftOut.end()) out.push_back(row.slot);
    }
    return out;
}

// The baseline for which the plan is the whole table. Facts not set here keep the defaults of
// LaunchFacts, and each case below changes only what it is about.
LaunchFacts ownedDefault() {
    LaunchFacts facts;
    facts.ownership = ServerOwnership::own;
    facts.port = 55180;
    facts.appURL = "http://127.0.0.1:55180";
    facts.bundleCanNotify = true;
    facts.blockerAllowed = true;
    return facts;
}

TEST(LaunchRegistrations, EverythingOnTheDefaultPortInOrder) {
    const auto plan = planRegistrations(ownedDefault());
    // Compares complete rows, not only slots, so the plan must pass the table's rows through
    // unchanged and in order.
    EXPECT_EQ(plan, std::vector<PageBridgeRow>(pageBridgeTable().begin(), pageBridgeTable().end()));
    // The rows come from the shell and the subsystems; their places give the
    // launch's order of registration, whatever others come to stand between.
    const Slots order = {"audio",
                         "focus",
                         "focusWindow",
                         "partnerCleanupScript",
                         "pageSecretScript",
                         "sky",
                         "external",
                         "notify",
                         "blocker",
                         "native",
                         "calendar"};
    // Slots outside the list are skipped, so a new bridge may stand between two known ones, but a
    // missing or swapped known slot still fails.
    Slots known;
    for (const auto& slot : slotsOf(plan))
        if (std::ranges::find(order, slot) != order.end()) known.push_back(slot);
    EXPECT_EQ(known, order);
    // The page finds a bridge by its name alone; a user script has none, and
    // only a bridge with reply can answer a refused sender.
    std::set<std::string_view> names;
    for (const auto& row : pageBridgeTable()) {
        // These two slots are the only rows allowed an empty name, and they must have one. They
        // are skipped below because two empty names would count as a duplicate.
        const bool script = row.slot == "partnerCleanupScript" || row.slot == "pageSecretScript";
        EXPECT_EQ(row.name.empty(), script) << row.name;
        if (script) continue;
        // insert() reports false in second when the name is already in the set.
        EXPECT_TRUE(names.insert(row.name).second) << row.name << " twice";
        if (row.replies) {
            EXPECT_TRUE(row.refusal == "invalid" || row.refusal == "forbidden") << row.name;
        }
    }
}

// Each part chooses its rows' places in its own folder, and a place taken
// twice stops the launch: every registered row is read here instead.
TEST(LaunchRegistrations, NoPlaceTakenTwice) {
    // Collected from the parts' own lists and not from the merged table, so a clash shows up as a
    // test failure that names the slots.
    std::vector<testkit::TakenPlace> taken;
    for (std::span<const PageBridgeRow> part : registeredPageBridges())
        for (const PageBridgeRow& row : part) taken.push_back({row.place, std::string(row.slot)});
    // Guards against passing on an empty list: at least the eleven slots named in the order test
    // above must be registered.
    EXPECT_GE(taken.size(), 11u);
    EXPECT_EQ(testkit::placesTakenTwice(taken), std::vector<std::string>{});
}

TEST(LaunchRegistrations, Conditions) {
    // One launch situation: change is applied to a fresh baseline, and expected lists the
    // surviving slots in table order.
    struct Case {
        const char* label;
        std::function<void(LaunchFacts&)> change;
        Slots expected;
    };
    // Without ownership of the server nothing is registered. The last case differs from the
    // baseline only by a trailing slash in the address: that alone removes "calendar", while
    // "external" stays.
    const std::vector<Case> cases = {
        {"another copy serves the port",
         [](LaunchFacts& f) { f.ownership = ServerOwnership::foreign; },
         {}},
        {"a development address",
         [](LaunchFacts& f) { f.ownership = ServerOwnership::failed; },
         {}},
        {"another port",
         [](LaunchFacts& f) {
             // Port and address move together, as they describe the same server. Away from the
             // default port both "external" and "calendar" go.
             f.port = 56010;
             f.appURL = "http://127.0.0.1:56010";
         },
         everythingBut({"external", "calendar"})},
        {"a stored partner session",
         [](LaunchFacts& f) { f.partnerSession = LaunchFacts::PartnerSession::stored; },
         everythingBut({"partnerCleanupScript"})},
        {"an unreadable partner store",
         [](LaunchFacts& f) { f.partnerSession = LaunchFacts::PartnerSession::unreadable; },
         everythingBut({"partnerCleanupScript"})},
        {"no notifications, no blocker",
         [](LaunchFacts& f) {
             // Two independent conditions share one case, as each removes just its own slot.
             f.bundleCanNotify = false;
             f.blockerAllowed = false;
         },
         everythingBut({"notify", "blocker"})},
        {"a test run without --qa-calendar", [](LaunchFacts& f) { f.isolated = true; },
         everythingBut({"calendar"})},
        {"a test run with --qa-calendar on its own port",
         [](LaunchFacts& f) {
             // Asking for the calendar brings it back in a test run, even on another port.
             // "external" has no such exception and stays out.
             f.isolated = true;
             f.qaCalendar = true;
             f.port = 56010;
             f.appURL = "http://127.0.0.1:56010";
         },
         everythingBut({"external"})},
        {"a development build",
         [](LaunchFacts& f) {
             // A development build keeps "calendar" on port 55190, where the "another port" case
             // loses it, but "external" is still left out.
             f.development = true;
             f.port = 55190;
             f.appURL = "http://127.0.0.1:55190";
         },
         everythingBut({"external"})},
        {"the default origin written with a slash",
         [](LaunchFacts& f) { f.appURL = "http://127.0.0.1:55180/"; }, everythingBut({"calendar"})},
    };
    for (const auto& c : cases) {
        // Starts anew for each case, so that no change leaks into the next one.
        LaunchFacts facts = ownedDefault();
        c.change(facts);
        // The comparison is ordered, so a right set of slots in the wrong order fails too.
        EXPECT_EQ(slotsOf(planRegistrations(facts)), c.expected) << c.label;
    }
}

// ---- Failed loads -------------------------------------------------------

TEST(AppNavigationGate, WhatAFailedMainFrameLoadLeadsTo) {
    using Action = AppNavigationGate::FailureAction;
    // The application's origin, without a trailing slash. Addresses under it can lead to the
    // waiting page, others can only be opened externally or dropped.
    constexpr std::string_view app = "http://127.0.0.1:55180";
    struct Case {
        const char* url;
        const char* domain;
        int code;
        Action expected;
    };
    // The outcome depends on address, domain and code together. Code 302 shows it: it leads to
    // nothing for the application's own page, to the browser for an outside https address, and to
    // nothing again for mailto. Of the other schemes listed, claude and codex are handed on, while
    // mailto and file never are.
    const std::vector<Case> cases = {
        {"http://127.0.0.1:55180/", "WebKitNetworkError", 300,
         Action::showWaitingPage},                                                // cannot connect
        {"http://127.0.0.1:55180/", "WebKitNetworkError", 302, Action::nothing},  // cancelled
        {"http://127.0.0.1:55180/", "WebKitPolicyError", 102, Action::nothing},  // our own decision
        {"claude://open/x", "WebKitPolicyError", 101, Action::openExternally},
        {"codex://x", "WebKitNetworkError", 301, Action::openExternally},
        {"mailto:a@b", "WebKitPolicyError", 101, Action::nothing},
        {"file:///etc/passwd", "WebKitNetworkError", 301, Action::nothing},
        {"http://127.0.0.1:55180/x.bin", "WebKitPolicyError", 100, Action::showWaitingPage},
        {"https://example.invalid/x", "WebKitNetworkError", 399,
         Action::openExternally},  // outside, unreachable
        {"https://example.invalid/x", "WebKitPolicyError", 102,
         Action::nothing},  // refused at its response
        // Stopped before its request left (in the web process, which may not
        // be the one that can tell the application): the browser gets it.
        {"https://example.invalid/x", "WebKitNetworkError", 302, Action::openExternally},
        {"mailto:a@b", "WebKitNetworkError", 302, Action::nothing},
    };
    for (const auto& c : cases) {
        // The message repeats all three inputs, because the same address appears in several cases
        // and would not identify the failing one.
        EXPECT_EQ(AppNavigationGate::failureAction(c.url, app, c.domain, c.code), c.expected)
            << c.url << " " << c.domain << " " << c.code;
    }
}

}  // namespace
}  // namespace tovren
