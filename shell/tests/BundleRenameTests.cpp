/*
 * Tests the bundle rename at two levels: the plain decision made from a Launch record, and the run
 * that carries the decision out through the System interface. The decision tests take a launch
 * that would be renamed and change it case by case. The run tests share a fixture whose FakeSystem
 * keeps a set of paths in place of a disk and records moves and relaunches, while a log sink
 * collects the lines written. In the results of run, 0 means the relaunched bundle takes over, 1
 * means the bundle was left at the new name with no copy started, and nullopt lets the current
 * process go on.
 */
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "shell/BundleRename.h"
#include "support/Log.h"

namespace tovren {
namespace {

namespace fs = std::filesystem;
using namespace BundleRename;

// The baseline for the decision tests: unchanged, it leads to a rename, so a refusal seen in a
// case comes from what that case changed. Fields not set here keep their defaults. The argument
// stays under /Applications even when another bundle path is passed.
Launch releaseLaunch(fs::path bundle = "/Applications/TovrenWeb.app") {
    Launch launch;
    launch.bundle = std::move(bundle);
    launch.homeDirectory = "/home/ada";
    launch.arguments = {"/Applications/TovrenWeb.app/Contents/MacOS/Tovren"};
    return launch;
}

// Gives nullopt for a decision that is not a Keep. The destination of a rename is lost here, which
// is why the decision test compares two whole Decision values at its end.
std::optional<Refusal> refusalOf(const Launch& launch) {
    const Decision decision = decide(launch);
    if (const auto* keep = std::get_if<Keep>(&decision)) return keep->refusal;
    return std::nullopt;
}

TEST(BundleRename, RefusalTextsAndBack) {
    const std::vector<std::pair<Refusal, std::string>> table = {
        {Refusal::notLegacyName, "the bundle is not named TovrenWeb.app"},
        {Refusal::debugBuild, "debug build"},
        {Refusal::qaIsolated, "QA launch"},
        {Refusal::qaOnlyBundle, "QA-only bundle"},
        {Refusal::selfcheck, "selfcheck launch"},
        {Refusal::notInApplications, "the bundle is not in /Applications or ~/Applications"},
        {Refusal::destinationExists, "Tovren.app already exists there"},
        {Refusal::otherInstanceRunning, "another Tovren process is running"},
    };
    // The words are checked in both directions, so two refusals can't share a text without one of
    // the lookups failing.
    for (const auto& [refusal, words] : table) {
        EXPECT_EQ(text(refusal), words);
        EXPECT_EQ(refusalFromText(words), refusal);
    }
    // The lookup is exact: one trailing space is enough to give nullopt.
    EXPECT_EQ(refusalFromText("QA launch "), std::nullopt);
    EXPECT_EQ(refusalFromText(""), std::nullopt);
}

TEST(BundleRename, DecisionsInTheirOrder) {
    struct Case {
        std::string name;
        std::function<void(Launch&)> change;
        std::optional<Refusal> refusal;  // nullopt: rename
    };
    // Most rows set a single reason to refuse. The rows that set two fix which one is reported, so
    // reordering the checks in decide shows up here.
    const std::vector<Case> cases = {
        {"system applications folder", [](Launch&) {}, std::nullopt},
        {"user applications folder",
         [](Launch& l) { l.bundle = "/home/ada/Applications/TovrenWeb.app"; }, std::nullopt},
        {"trailing slash and dot components",
         [](Launch& l) { l.bundle = "/Applications/./x/../TovrenWeb.app/"; }, std::nullopt},
        {"home with a trailing slash",
         [](Launch& l) {
             // The bundle path is clean and the home folder carries the extra slash, so this row
             // tests the normalising of the home folder alone.
             l.bundle = "/home/ada/Applications/TovrenWeb.app";
             l.homeDirectory = "/home/ada/";
         },
         std::nullopt},
        {"final name", [](Launch& l) { l.bundle = "/Applications/Tovren.app"; },
         Refusal::notLegacyName},
        {"name differs in case", [](Launch& l) { l.bundle = "/Applications/tovrenweb.app"; },
         Refusal::notLegacyName},
        {"debug build", [](Launch& l) { l.isDebugBuild = true; }, Refusal::debugBuild},
        {"any --qa- argument", [](Launch& l) { l.arguments.push_back("--qa-nothing-reads-this"); },
         Refusal::qaIsolated},
        {"test-only bundle started as a test run",
         [](Launch& l) {
             // Two reasons apply at once, and the launch argument is reported ahead of the
             // bundle's own mark.
             l.qaOnly = true;
             l.arguments.push_back("--qa-isolated");
         },
         Refusal::qaIsolated},
        {"test-only bundle", [](Launch& l) { l.qaOnly = true; }, Refusal::qaOnlyBundle},
        {"calendar self-check bundle", [](Launch& l) { l.calendarSelfcheckBundle = true; },
         Refusal::selfcheck},
        {"weather self-check", [](Launch& l) { l.arguments.push_back("--sky-selfcheck"); },
         Refusal::selfcheck},
        {"calendar self-check", [](Launch& l) { l.arguments.push_back("--calendar-selfcheck"); },
         Refusal::selfcheck},
        {"self-check flag as part of an argument",
         [](Launch& l) { l.arguments.push_back("--sky-selfcheck=1"); }, std::nullopt},
        {"sub-folder of an applications folder",
         [](Launch& l) { l.bundle = "/Applications/Utilities/TovrenWeb.app"; },
         Refusal::notInApplications},
        {"elsewhere", [](Launch& l) { l.bundle = "/home/ada/Downloads/TovrenWeb.app"; },
         Refusal::notInApplications},
        {"another user's applications folder",
         [](Launch& l) { l.bundle = "/home/bob/Applications/TovrenWeb.app"; },
         Refusal::notInApplications},
        {"destination taken", [](Launch& l) { l.destinationExists = true; },
         Refusal::destinationExists},
        {"another copy runs", [](Launch& l) { l.otherInstanceRunning = true; },
         Refusal::otherInstanceRunning},
        {"destination taken and another copy runs",
         [](Launch& l) {
             // Both reasons hold; the taken destination is the one reported.
             l.destinationExists = true;
             l.otherInstanceRunning = true;
         },
         Refusal::destinationExists},
    };
    for (const auto& c : cases) {
        // A fresh launch per row keeps one row's change from leaking into the next.
        Launch launch = releaseLaunch();
        c.change(launch);
        EXPECT_EQ(refusalOf(launch), c.refusal) << c.name;
    }
    // The new name goes into the folder the bundle is already in. For the user's folder the source
    // ends in a slash, and the destination must still come out as
    // /home/ada/Applications/Tovren.app.
    EXPECT_EQ(decide(releaseLaunch()), Decision(Rename{"/Applications/Tovren.app"}));
    Launch user = releaseLaunch("/home/ada/Applications/TovrenWeb.app/");
    EXPECT_EQ(decide(user), Decision(Rename{"/home/ada/Applications/Tovren.app"}));
}

// Records every effect; each answer is set by the test.
struct FakeSystem final : System {
    // Stands in for the disk. Lookups compare whole paths without normalising, so a path with a
    // trailing slash would not match one without.
    std::set<fs::path> existing;
    bool otherRunning = false;
    bool loginOn = false;
    // The direction is part of the key, so the way out can succeed while the way back fails.
    std::vector<std::string> failingMoves;  // "from>to" pairs that fail
    bool relaunchStarts = true;
    // Lets a move report an error although the bundle has arrived at its new place.
    bool moveHappensDespiteFailure = false;

    int reRegistered = 0;
    std::vector<std::pair<fs::path, fs::path>> moves;
    std::vector<std::pair<fs::path, bool>> relaunches;

    bool pathExists(const fs::path& path) override { return existing.count(path) > 0; }
    bool otherInstanceRunning() override { return otherRunning; }
    bool loginItemEnabled() override { return loginOn; }
    void reRegisterLogin() override { ++reRegistered; }
    std::optional<std::string> move(const fs::path& from, const fs::path& to) override {
        // Recorded before the outcome is known, so failed attempts count as moves too.
        moves.emplace_back(from, to);
        const bool fails = std::find(failingMoves.begin(), failingMoves.end(),
                                     from.string() + ">" + to.string()) != failingMoves.end();
        if (!fails || moveHappensDespiteFailure) {
            existing.erase(from);
            existing.insert(to);
        }
        // This text comes back at the end of the log lines for a failed move and a failed move
        // back.
        if (fails) return "File exists";
        return std::nullopt;
    }
    bool relaunch(const fs::path& bundle, bool loginOn) override {
        relaunches.emplace_back(bundle, loginOn);
        return relaunchStarts;
    }
};

class BundleRenameRun : public ::testing::Test {
protected:
    void SetUp() override {
        // The sink captures the fixture, so TearDown has to replace it before the fixture is
        // destroyed; a later log line would otherwise write into a dead object.
        setLogSink([this](std::string_view line) { log.emplace_back(line); });
        system.existing = {legacy};
    }
    void TearDown() override { setLogSink({}); }

    // Runs the legacy bundle against the fixture's one FakeSystem. Its paths, moves and relaunches
    // carry over from call to call, so a test that runs twice resets what it needs first.
    std::optional<int> runWith(std::vector<std::string> extra = {},
                               BundleInfo info = BundleInfo()) {
        std::vector<std::string> arguments = {(legacy / "Contents/MacOS/Tovren").string()};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        return run(legacy, "/home/ada", arguments, info, system);
    }

    const fs::path legacy = "/home/ada/Applications/TovrenWeb.app";
    const fs::path final = "/home/ada/Applications/Tovren.app";
    FakeSystem system;
    std::vector<std::string> log;
};

TEST_F(BundleRenameRun, MovesAndRelaunchesCarryingTheLoginItem) {
    for (const bool loginOn : {true, false}) {
        // The previous round left the bundle at the final name. Without a new system the second
        // round would start with the destination taken and be refused.
        system = FakeSystem();
        system.existing = {legacy};
        system.loginOn = loginOn;
        log.clear();
        EXPECT_EQ(runWith(), 0);
        // The size is asserted first because the next line indexes the vector.
        ASSERT_EQ(system.moves.size(), 1u);
        EXPECT_EQ(system.moves[0], std::make_pair(legacy, final));
        ASSERT_EQ(system.relaunches.size(), 1u);
        // The login state read before the move travels with the relaunch, as true in the first
        // round and false in the second.
        EXPECT_EQ(system.relaunches[0], std::make_pair(final, loginOn));
        EXPECT_EQ(log, std::vector<std::string>{"[tovren] renamed " + legacy.string() + " to " +
                                                final.string()});
        // The old process does not register the login item again; that is left to the copy started
        // under the new name.
        EXPECT_EQ(system.reRegistered, 0);
    }
}

TEST_F(BundleRenameRun, ARefusalIsLoggedAndTheLaunchGoesOn) {
    system.otherRunning = true;
    EXPECT_EQ(runWith(), std::nullopt);
    EXPECT_TRUE(system.moves.empty());
    EXPECT_EQ(log, std::vector<std::string>{
                       "[tovren] rename to Tovren.app skipped: another Tovren process is running"});

    log.clear();
    // Cleared so that the QA-only mark is the sole reason left to refuse.
    system.otherRunning = false;
    Json plist = Json::object();
    plist["TovrenQAOnly"] = true;
    EXPECT_EQ(runWith({}, BundleInfo(plist)), std::nullopt);
    EXPECT_EQ(log,
              std::vector<std::string>{"[tovren] rename to Tovren.app skipped: QA-only bundle"});

    log.clear();
    // Both bundles now exist side by side, and the run must not move one over the other.
    system.existing.insert(final);
    EXPECT_EQ(runWith(), std::nullopt);
    EXPECT_EQ(log, std::vector<std::string>{
                       "[tovren] rename to Tovren.app skipped: Tovren.app already exists there"});
    // Nothing clears the relaunches in this test, so this covers all three refusals above.
    EXPECT_TRUE(system.relaunches.empty());
}

TEST_F(BundleRenameRun, TheFinalNameReturnsAtOnceButStillReRegistersTheLoginItem) {
    // The flag in the second argument is what a renamed copy receives when the login item was on
    // before the move.
    const std::vector<std::string> arguments = {(final / "Contents/MacOS/Tovren").string(),
                                                "--tovren-renamed-login-on"};
    EXPECT_EQ(run(final, "/home/ada", arguments, BundleInfo(), system), std::nullopt);
    EXPECT_EQ(system.reRegistered, 1);
    // A bundle that already has its final name is the normal case, so unlike the refusals above it
    // leaves no log line.
    EXPECT_TRUE(log.empty());
    // The same launch without the flag: the count stays at 1.
    EXPECT_EQ(run(final, "/home/ada", {arguments[0]}, BundleInfo(), system), std::nullopt);
    EXPECT_EQ(system.reRegistered, 1);
}

TEST_F(BundleRenameRun, AFailedMoveKeepsTheOldPlaceUnlessTheBundleMovedAnyway) {
    system.failingMoves = {legacy.string() + ">" + final.string()};
    // Turned on so that the false expected in the relaunch below can't simply be the fake's
    // default.
    system.loginOn = true;
    EXPECT_EQ(runWith(), std::nullopt);
    EXPECT_TRUE(system.relaunches.empty());
    EXPECT_EQ(log, std::vector<std::string>{
                       "[tovren] rename to Tovren.app failed, keeping TovrenWeb.app: File exists"});

    // The bundle sits at the final name all the same: that copy starts,
    // without the login flag.
    system.existing = {legacy};
    // The move still reports its error, but the fake now shifts the path from the old name to the
    // new one.
    system.moveHappensDespiteFailure = true;
    EXPECT_EQ(runWith(), 0);
    // Also proves that the first run, where the bundle stayed in place, added no relaunch.
    ASSERT_EQ(system.relaunches.size(), 1u);
    EXPECT_EQ(system.relaunches[0], std::make_pair(final, false));

    // ... unless that relaunch does not start either.
    system.existing = {legacy};
    // With no copy started from the new place, the current process is the one left running and has
    // to go on.
    system.relaunchStarts = false;
    EXPECT_EQ(runWith(), std::nullopt);
}

TEST_F(BundleRenameRun, AFailedRelaunchMovesTheBundleBackOrEndsWithStatusOne) {
    system.relaunchStarts = false;
    EXPECT_EQ(runWith(), std::nullopt);
    // Two moves: the rename, then its reversal once the relaunch has failed.
    ASSERT_EQ(system.moves.size(), 2u);
    EXPECT_EQ(system.moves[1], std::make_pair(final, legacy));
    EXPECT_EQ(system.existing, std::set<fs::path>{legacy});
    EXPECT_EQ(log.back(), "[tovren] relaunch failed; moved the bundle back to TovrenWeb.app");

    log.clear();
    // The first run put the bundle back, so this one starts from the same state. Now only the way
    // back fails.
    system.failingMoves = {final.string() + ">" + legacy.string()};
    // The bundle stays at the final name and no new copy runs, so the launch ends with an error
    // status instead of going on.
    EXPECT_EQ(runWith(), 1);
    EXPECT_EQ(log.back(),
              "[tovren] relaunch failed and the bundle could not be moved back: File exists");
    EXPECT_EQ(system.existing, std::set<fs::path>{final});
}

}  // namespace
}  // namespace tovren
