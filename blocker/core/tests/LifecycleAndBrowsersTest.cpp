// Lifecycle policies, the clock style, supported browsers and tab checks.
#include <gtest/gtest.h>

#include <list>

#include <cstdlib>
#include <functional>

#include "blocker/core/BlockerInstallPolicy.h"
#include "blocker/core/BlockerLifecycle.h"
#include "blocker/core/BrowserChecks.h"
#include "blocker/core/SupportedBrowser.h"
#include "BlockerTestSupport.h"
#include "testkit/ScopedVariable.h"

namespace tovren {
namespace {

using blockertest::dateOf;

TEST(BlockerInstallPolicyTest, Bridge) {
    struct Case {
        bool entitled;
        ServerOwnership ownership;
        const char* url;
        int port;
        bool allowed;
    };
    const std::vector<Case> cases{
        {true, ServerOwnership::own, "http://127.0.0.1:55180", 55180, true},
        {true, ServerOwnership::own, "http://127.0.0.1:55180/", 55180, true},
        {false, ServerOwnership::own, "http://127.0.0.1:55180", 55180, false},
        {true, ServerOwnership::foreign, "http://127.0.0.1:55180", 55180, false},
        {true, ServerOwnership::failed, "http://127.0.0.1:55180", 55180, false},
        {true, ServerOwnership::own, "http://127.0.0.1", 55180, false},
        {true, ServerOwnership::own, "http://127.0.0.1:55181", 55180, false},
        {true, ServerOwnership::own, "http://localhost:55180", 55180, false},
        {true, ServerOwnership::own, "https://127.0.0.1:55180", 55180, false},
        {true, ServerOwnership::own, "HTTP://127.0.0.1:55180", 55180, false},
        {true, ServerOwnership::own, "http://localhost:5180", 5180, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(BlockerInstallPolicy::allowsBridge(c.entitled, c.ownership, c.url, c.port),
                  c.allowed)
            << c.url;
    }
    // In these calls the first and last flags decide. With the last one off the answer is no even
    // if the other three are on, and with both on it is yes although the two middle flags are off.
    EXPECT_FALSE(BlockerInstallPolicy::allowsEnforcement(true, true, true, false));
    EXPECT_FALSE(BlockerInstallPolicy::allowsEnforcement(true, false, false, false));
    EXPECT_FALSE(BlockerInstallPolicy::allowsEnforcement(false, false, true, true));
    EXPECT_TRUE(BlockerInstallPolicy::allowsEnforcement(true, false, false, true));
}

TEST(BlockerLifecycleTest, KeepRunningAndQuitting) {
    // Left at its defaults, since what these checks vary is whether a session is present at all,
    // not its phase or times.
    SessionSnapshot session;
    EXPECT_TRUE(BlockerLifecycle::keepRunningAfterWindowClose(std::nullopt, true));
    // Either reason is enough to keep running: a session, or the flag. Only the case with neither
    // lets the program end with its window.
    EXPECT_TRUE(BlockerLifecycle::keepRunningAfterWindowClose(session, false));
    EXPECT_FALSE(BlockerLifecycle::keepRunningAfterWindowClose(std::nullopt, false));
    EXPECT_TRUE(BlockerLifecycle::askBeforeQuit(session, false));
    // The flag silences the question even while a session is present.
    EXPECT_FALSE(BlockerLifecycle::askBeforeQuit(session, true));
    EXPECT_FALSE(BlockerLifecycle::askBeforeQuit(std::nullopt, false));
}

TEST(BlockerLifecycleTest, StopMenuTitles) {
    const BlockerDate now = dateOf("2024-01-01T20:00:00Z");
    // Ends exactly at midnight UTC, to show how that moment is written in both formats: 0:00 and
    // 12:00 am.
    const ScheduleStretch toMidnight{dateOf("2024-01-01T18:00:00Z"), dateOf("2024-01-02T00:00:00Z"),
                                     false};
    const ScheduleStretch evening{dateOf("2024-01-01T18:00:00Z"), dateOf("2024-01-01T21:30:00Z"),
                                  false};
    // A stretch without an end, marked by the last field. The title then names midnight in the
    // given zone, which is why the Tokyo row expects 0:00 although no end is stored.
    const ScheduleStretch always{dateOf("2024-01-01T00:00:00Z"), std::nullopt, true};
    // Sets just the three fields the cases vary; everything else in the evaluation keeps its
    // default.
    auto evaluation = [](bool session, bool schedule, std::optional<ScheduleStretch> stretch) {
        BlockerEvaluation e;
        e.sessionBlocking = session;
        e.scheduleBlocking = schedule;
        e.scheduleStretch = stretch;
        return e;
    };
    const BlockerTimeFormat h24 = BlockerTimeFormat::twentyFour;
    const BlockerTimeFormat h12 = BlockerTimeFormat::twelve;
    struct Case {
        BlockerEvaluation evaluation;
        BlockerTimeFormat format;
        const char* zone;
        std::optional<std::string> title;
    };
    // Each blocking reason adds its own part to the title, and with no part left there is no
    // title. A schedule that blocks without a known stretch adds nothing, so alone it gives none
    // and beside a session it leaves the session's text. Times are shown in the given zone: 21:30
    // UTC is 3:00 in Kolkata, five and a half hours ahead.
    const std::vector<Case> cases{
        {evaluation(false, false, evening), h24, "UTC", std::nullopt},
        {evaluation(true, false, std::nullopt), h24, "UTC", "Stop blocking for this session"},
        {evaluation(true, true, evening), h24, "UTC",
         "Stop blocking for this session and until 21:30"},
        {evaluation(false, true, evening), h12, "UTC", "Stop blocking until 9:30 pm"},
        {evaluation(false, true, toMidnight), h24, "UTC", "Stop blocking until 0:00"},
        {evaluation(false, true, toMidnight), h12, "UTC", "Stop blocking until 12:00 am"},
        {evaluation(false, true, always), h24, "Asia/Tokyo", "Stop blocking until 0:00"},
        {evaluation(false, true, evening), h24, "Asia/Kolkata", "Stop blocking until 3:00"},
        {evaluation(true, true, std::nullopt), h24, "UTC", "Stop blocking for this session"},
        {evaluation(false, true, std::nullopt), h24, "UTC", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(BlockerLifecycle::stopMenuTitle(c.evaluation, now, c.zone, c.format), c.title)
            << c.title.value_or("(none)");
    }
}

TEST(BlockerTimeFormatTest, LabelsAndLocales) {
    struct Case {
        const char* at;
        const char* h24;
        const char* h12;
    };
    // The hour has no leading zero, and seconds are cut off, not rounded: 23:59:59 stays 23:59. On
    // the twelve-hour clock both midnight and noon are written as 12, so 0:15 becomes 12:15 am.
    for (const Case& c : {Case{"2024-01-01T09:05:00Z", "9:05", "9:05 am"},
                          Case{"2024-01-01T12:00:00Z", "12:00", "12:00 pm"},
                          Case{"2024-01-01T00:15:00Z", "0:15", "12:15 am"},
                          Case{"2024-01-01T23:59:59Z", "23:59", "11:59 pm"}}) {
        EXPECT_EQ(BlockerTimeFormat(BlockerTimeFormat::twentyFour).label(dateOf(c.at), "UTC"),
                  c.h24);
        EXPECT_EQ(BlockerTimeFormat(BlockerTimeFormat::twelve).label(dateOf(c.at), "UTC"), c.h12);
    }
    EXPECT_EQ(BlockerTimeFormat::device("de_DE"), BlockerTimeFormat::twentyFour);
    EXPECT_EQ(BlockerTimeFormat::device("en_GB"), BlockerTimeFormat::twentyFour);
    EXPECT_EQ(BlockerTimeFormat::device("en_US"), BlockerTimeFormat::twelve);
    EXPECT_EQ(BlockerTimeFormat::fromRawValue("12h"), BlockerTimeFormat::twelve);
    EXPECT_EQ(BlockerTimeFormat::fromRawValue("24h"), BlockerTimeFormat::twentyFour);
    // Raw values are matched with their case, so a capital H is unknown and gives no format
    // instead of a default.
    EXPECT_EQ(BlockerTimeFormat::fromRawValue("12H"), std::nullopt);
    EXPECT_EQ(BlockerTimeFormat(BlockerTimeFormat::twelve).rawValue(), "12h");
}

TEST(BlockerTimeFormatTest, DeviceFollowsTheTimeLocale) {
    // A list builds each guard in place and never moves it, so the guard type need not be movable.
    // The guards live until the test ends, around all the direct changes to the environment below.
    std::list<testkit::ScopedVariable> cleared;
    for (const char* name : {"LC_ALL", "LC_TIME", "LANG"}) cleared.emplace_back(name, std::nullopt);
    struct Case {
        const char* lcAll;
        const char* lcTime;
        const char* lang;
        BlockerTimeFormat expected;
    };
    // LC_ALL wins over LC_TIME, and LC_TIME over LANG. In the last row "C" counts as a set value,
    // so the en_US in LANG is not consulted and the result is the 24-hour clock. An encoding or
    // modifier after the region, as in de_AT.UTF-8@euro, does not disturb the reading.
    for (const Case& c :
         {Case{nullptr, "en_US.UTF-8", "de_DE.UTF-8", BlockerTimeFormat::twelve},
          Case{nullptr, nullptr, "de_DE.UTF-8", BlockerTimeFormat::twentyFour},
          Case{"de_AT.UTF-8@euro", "en_US.UTF-8", nullptr, BlockerTimeFormat::twentyFour},
          Case{nullptr, "C", "en_US.UTF-8", BlockerTimeFormat::twentyFour}}) {
        // A null value removes the variable, which is not the same as setting it to empty text.
        // The 1 makes setenv replace what the row before left behind.
        auto set = [](const char* name, const char* value) {
            value ? setenv(name, value, 1) : unsetenv(name);
        };
        set("LC_ALL", c.lcAll);
        set("LC_TIME", c.lcTime);
        set("LANG", c.lang);
        EXPECT_EQ(BlockerTimeFormat::device(), c.expected);
    }
}

TEST(SupportedBrowserTest, Identities) {
    EXPECT_EQ(SupportedBrowser::fromBundleID("com.google.Chrome"), SupportedBrowser::chrome);
    // Bundle ids are compared with their case: one small letter in place of the capital C and the
    // browser is not recognised.
    EXPECT_EQ(SupportedBrowser::fromBundleID("com.google.chrome"), std::nullopt);
    EXPECT_EQ(SupportedBrowser::fromBundleID("org.mozilla.firefox"), SupportedBrowser::firefox);
    EXPECT_EQ(SupportedBrowser::fromBundleID("org.mozilla.Thunderbird"), std::nullopt);
    EXPECT_EQ(SupportedBrowser::fromRawValue("safari"), SupportedBrowser::safari);
    EXPECT_EQ(SupportedBrowser::fromRawValue("Safari"), std::nullopt);
    ASSERT_EQ(SupportedBrowser::allCases().size(), 8u);
    // The order of allCases() is fixed as well as its size, so a browser inserted before this
    // place breaks the test.
    EXPECT_EQ(SupportedBrowser::allCases()[2].rawValue(), "arc");
    EXPECT_EQ(SupportedBrowser(SupportedBrowser::edge).displayName(), "Edge");
    EXPECT_EQ(SupportedBrowser(SupportedBrowser::dia).dictionary(),
              SupportedBrowser::Dictionary::browserCompany);
    // Arc's script returns a window id, a tab id and a URL but no bounds, so its window's place
    // has to come from elsewhere.
    EXPECT_FALSE(SupportedBrowser(SupportedBrowser::arc).reportsBounds());
    EXPECT_TRUE(SupportedBrowser(SupportedBrowser::brave).reportsBounds());
}

TEST(SupportedBrowserTest, EveryBrowserInOrderWithItsNames) {
    struct Row {
        SupportedBrowser::Kind kind;
        const char* raw;
        const char* display;
        const char* bundleID;
    };
    // The rows stand in the order of allCases() and are compared by position. A new browser needs
    // a row at the same place here, and the count in the test above must change with it.
    const std::vector<Row> rows = {
        {SupportedBrowser::safari, "safari", "Safari", "com.apple.Safari"},
        {SupportedBrowser::chrome, "chrome", "Chrome", "com.google.Chrome"},
        {SupportedBrowser::arc, "arc", "Arc", "company.thebrowser.Browser"},
        {SupportedBrowser::brave, "brave", "Brave", "com.brave.Browser"},
        {SupportedBrowser::edge, "edge", "Edge", "com.microsoft.edgemac"},
        {SupportedBrowser::dia, "dia", "Dia", "company.thebrowser.dia"},
        {SupportedBrowser::firefox, "firefox", "Firefox", "org.mozilla.firefox"},
        {SupportedBrowser::chromium, "chromium", "Chromium", "org.chromium.Chromium"},
    };
    // This has to stop the test, since the loop below indexes allCases() by row number and would
    // read past its end if it were shorter.
    ASSERT_EQ(SupportedBrowser::allCases().size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        const SupportedBrowser browser = SupportedBrowser::allCases()[i];
        EXPECT_EQ(browser, SupportedBrowser(row.kind)) << row.raw;
        EXPECT_EQ(browser.rawValue(), row.raw);
        EXPECT_EQ(browser.displayName(), row.display) << row.raw;
        EXPECT_EQ(browser.bundleID(), row.bundleID) << row.raw;
        // Each name leads back to its own browser, and only in its own case.
        EXPECT_EQ(SupportedBrowser::fromRawValue(row.raw), browser) << row.raw;
        EXPECT_EQ(SupportedBrowser::fromRawValue(row.display), std::nullopt) << row.raw;
        EXPECT_EQ(SupportedBrowser::fromBundleID(row.bundleID), browser) << row.raw;
    }
}

TEST(SupportedBrowserTest, FirefoxHasNoScriptAndChromiumSharesChromesScript) {
    const SupportedBrowser firefox = SupportedBrowser::firefox;
    // Without a scripting dictionary there are no bounds and no script text, so the three answers
    // belong together.
    EXPECT_EQ(firefox.dictionary(), SupportedBrowser::Dictionary::none);
    EXPECT_FALSE(firefox.reportsBounds());
    EXPECT_EQ(firefox.frontTabScript(), "");
    const SupportedBrowser chromium = SupportedBrowser::chromium;
    EXPECT_EQ(chromium.dictionary(), SupportedBrowser::Dictionary::chromium);
    EXPECT_TRUE(chromium.reportsBounds());
    // Chrome's script with Chromium's id in both places.
    std::string expected = SupportedBrowser(SupportedBrowser::chrome).frontTabScript();
    // The search resumes where the replacement begins. That cannot loop for ever, because the new
    // id does not contain the old one.
    for (std::size_t at = expected.find("com.google.Chrome"); at != std::string::npos;
         at = expected.find("com.google.Chrome", at)) {
        expected.replace(at, std::string_view("com.google.Chrome").size(), "org.chromium.Chromium");
    }
    EXPECT_EQ(chromium.frontTabScript(), expected);
}

TEST(SupportedBrowserTest, FrontTabScripts) {
    // The running check comes first because telling an application that is not running would
    // launch it. The window count is checked before the front window is asked for, as there may be
    // none. The values come back in a fixed order: window id, tab index, URL, bounds.
    EXPECT_EQ(SupportedBrowser(SupportedBrowser::safari).frontTabScript(),
              "if application id \"com.apple.Safari\" is running then\n"
              "    tell application id \"com.apple.Safari\"\n"
              "        if (count of windows) is 0 then return missing value\n"
              "        set frontWindow to front window\n"
              "        set frontTab to current tab of frontWindow\n"
              "        return {id of frontWindow, index of frontTab, URL of frontTab, bounds of "
              "frontWindow}\n"
              "    end tell\n"
              "end if\n"
              "return missing value");
    // Here the window itself gives the active tab's index, so no separate tab variable is set as
    // in Safari's script. The four values keep the same order.
    EXPECT_EQ(SupportedBrowser(SupportedBrowser::edge).frontTabScript(),
              "if application id \"com.microsoft.edgemac\" is running then\n"
              "    tell application id \"com.microsoft.edgemac\"\n"
              "        if (count of windows) is 0 then return missing value\n"
              "        set frontWindow to front window\n"
              "        return {id of frontWindow, active tab index of frontWindow, URL of active "
              "tab of frontWindow, "
              "bounds of frontWindow}\n"
              "    end tell\n"
              "end if\n"
              "return missing value");
    // Only the part that differs is compared: Arc's tab is named by its id instead of an index,
    // and the list ends after the URL.
    const std::string arc = SupportedBrowser(SupportedBrowser::arc).frontTabScript();
    EXPECT_NE(arc.find("set frontTab to active tab of frontWindow\n        return {id of "
                       "frontWindow, id of frontTab, URL of frontTab}"),
              std::string::npos);
}

TEST(SupportedBrowserTest, StableIDs) {
    EXPECT_EQ(SupportedBrowser::stableID(""), 5472609002491880229LL);
    // FNV-1a 64 of "a" is 0xaf63dc4c8601ec8c; its top bit cleared:
    EXPECT_EQ(SupportedBrowser::stableID("a"), 0x2f63dc4c8601ec8cLL);
    for (const char* text : {"window-1", "B1A2C3", "\xF0\x9F\x98\x80"}) {
        // Clearing the top bit, which turned 0xaf into 0x2f above, keeps the signed 64-bit result
        // from being negative. The next check makes sure that a C string and a std::string with
        // the same text give the same id.
        EXPECT_GE(SupportedBrowser::stableID(text), 0);
        EXPECT_EQ(SupportedBrowser::stableID(text), SupportedBrowser::stableID(std::string(text)));
    }
}

TEST(BrowserBoundsTest, GeometryAndIdentity) {
    const BrowserBounds window{0, 0, 100, 100};
    // Windows that merely touch do not intersect: the first ends at x = 100, where the second
    // begins. Starting at 99 overlaps by one unit and counts.
    EXPECT_FALSE(window.intersects({100, 0, 100, 100}));
    EXPECT_TRUE(window.intersects({99, 0, 100, 100}));
    // The y axis is turned over, so the result measures from the bottom of a screen of the given
    // height to the window's lower edge: 900 - 20 - 200 = 680. The x position and the size stay as
    // they are.
    EXPECT_EQ((BrowserBounds{10, 20, 300, 200}.appKitFrame(900)),
              (BrowserBounds{10, 680, 300, 200}));

    BrowserTab a{10, 1, 2, "https://example.org/", {0, 0, 100, 100}, false, true};
    BrowserTab moved = a;
    moved.bounds.x = 50;
    moved.isMinimized = true;
    // Place and minimised state are not part of a tab's identity, but the URL is. That lets a
    // moved window keep its cover while a page change ends it.
    EXPECT_TRUE(a.sameIdentity(moved));
    moved.url = "https://example.org/other";
    EXPECT_FALSE(a.sameIdentity(moved));
}

class BrowserChecksTest : public ::testing::Test {
public:
    // Public, not protected, because the case lambdas in the tests reach these members through a
    // BrowserChecksTest reference, which a derived test class may not do with protected ones.
    BrowserChecks checks;
    const std::vector<BrowserBounds> displays{{0, 0, 1440, 900}};
    // The first field, 42, is the process id. It equals the default frontmost process in read(),
    // so this tab qualifies unless a test changes something.
    const BrowserTab tab{42, 7, 1, "https://example.org/", {100, 100, 800, 600}, false, true};

    // Plays one complete look: begin() hands out a generation, and receive() judges the reading
    // that belongs to it. The look starts at 10 and ends at 10 + took, so took is the delay being
    // judged. The defaults describe a reading that qualifies, and each test changes the one thing
    // it is about.
    BrowserCheckAction read(const BrowserTab& reading, double took = 0.2, bool blocked = true,
                            std::optional<std::int32_t> frontmost = 42) {
        auto generation = checks.begin();
        return checks.receive(generation, 10, 10 + took, frontmost, reading, blocked, displays);
    }
};

TEST_F(BrowserChecksTest, TwoIdenticalReadingsCover) {
    EXPECT_EQ(read(tab), BrowserCheckAction::confirm());
    // The second equal reading puts the cover up. After that the same reading asks for nothing, so
    // the cover is not shown again on every look.
    EXPECT_EQ(read(tab), BrowserCheckAction::show(tab));
    EXPECT_EQ(checks.covered(), tab);
    EXPECT_EQ(read(tab), BrowserCheckAction::none());
}

TEST_F(BrowserChecksTest, AMovedWindowIsConfirmedAgain) {
    EXPECT_EQ(read(tab), BrowserCheckAction::confirm());
    BrowserTab moved = tab;
    moved.bounds.x += 10;
    // The moved reading does not confirm the first one but takes its place as the candidate, so it
    // needs an equal reading of its own.
    EXPECT_EQ(read(moved), BrowserCheckAction::confirm());
    EXPECT_EQ(read(moved), BrowserCheckAction::show(moved));
}

// A covered window made full screen, then put back: the cover stays all
// along, follows the window once its new place is read twice, and a reading
// back in the old place confirms nothing left over.
TEST_F(BrowserChecksTest, ACoveredWindowThatMovesKeepsItsCover) {
    read(tab);
    read(tab);
    BrowserTab full = tab;
    full.bounds = {0, 0, 1440, 900};
    EXPECT_EQ(read(full), BrowserCheckAction::confirm());
    EXPECT_EQ(checks.covered(), tab);
    // Matches the standing cover, so there is nothing to do, and the full-screen candidate is
    // dropped. That is why the next full-screen reading has to be confirmed from the start.
    EXPECT_EQ(read(tab), BrowserCheckAction::none());
    EXPECT_EQ(read(full), BrowserCheckAction::confirm());
    EXPECT_EQ(read(full), BrowserCheckAction::show(full));
    EXPECT_EQ(checks.covered(), full);
    EXPECT_EQ(read(full), BrowserCheckAction::none());
    // Its page leaving still takes the cover away.
    EXPECT_EQ(read(tab, 0.2, false), BrowserCheckAction::remove());
}

// The covered tab's card no longer seen over it (put away, or lying under
// the browser's window brought back): the same reading is not taken as
// covered but as a new sighting, covered again once the next agrees; what
// takes a cover away still does, before and after that first reading.
TEST_F(BrowserChecksTest, ATabWhoseCardWentIsCoveredAgain) {
    read(tab);
    read(tab);
    // From here the tab still counts as covered for removal, but no longer as a reason to answer
    // none to the same reading.
    checks.coverGone();
    EXPECT_EQ(read(tab), BrowserCheckAction::confirm());
    EXPECT_EQ(read(tab), BrowserCheckAction::show(tab));
    EXPECT_EQ(read(tab), BrowserCheckAction::none()) << "covered again as before";

    BrowserTab other = tab;
    other.url = "https://example.org/b";
    struct Case {
        const char* label;
        std::function<BrowserCheckAction(BrowserChecksTest&)> read;
    };
    const std::vector<Case> cases{
        {"not blocked", [](BrowserChecksTest& t) { return t.read(t.tab, 0.2, false); }},
        {"another process in front",
         [](BrowserChecksTest& t) { return t.read(t.tab, 0.2, true, 43); }},
        {"another tab", [other](BrowserChecksTest& t) { return t.read(other); }},
    };
    for (const auto& c : cases) {
        // Runs each case in both states after the card went: with no new sighting yet, and with
        // one waiting for its second reading. Both must answer remove, since a cover was put up
        // and not yet taken back.
        for (const bool readOnce : {false, true}) {
            checks = BrowserChecks();
            read(tab);
            ASSERT_EQ(read(tab), BrowserCheckAction::show(tab));
            checks.coverGone();
            if (readOnce) {
                ASSERT_EQ(read(tab), BrowserCheckAction::confirm()) << c.label;
            }
            EXPECT_EQ(c.read(*this), BrowserCheckAction::remove()) << c.label << ", " << readOnce;
            EXPECT_FALSE(checks.covered()) << c.label;
        }
    }
    // With nothing covered there is no card to go.
    checks = BrowserChecks();
    // Must leave no mark behind: the usual confirm, show, none has to follow, as on a fresh
    // object.
    checks.coverGone();
    EXPECT_EQ(read(tab), BrowserCheckAction::confirm());
    EXPECT_EQ(read(tab), BrowserCheckAction::show(tab));
    EXPECT_EQ(read(tab), BrowserCheckAction::none());
}

TEST_F(BrowserChecksTest, SwitchingToAnotherBlockedTab) {
    read(tab);
    read(tab);
    BrowserTab other = tab;
    other.tabIndex = 2;
    other.url = "https://example.org/b";
    // Unlike a moved window, another tab takes the old cover away at once. The same reading also
    // becomes the candidate, so the next equal one shows the new cover without a further confirm.
    EXPECT_EQ(read(other), BrowserCheckAction::remove());
    EXPECT_FALSE(checks.covered());
    EXPECT_EQ(read(other), BrowserCheckAction::show(other));  // it was already pending
}

TEST_F(BrowserChecksTest, ReadingsThatDoNotQualify) {
    BrowserTab minimized = tab;
    minimized.isMinimized = true;
    BrowserTab elsewhere = tab;
    elsewhere.isOnCurrentSpace = false;
    BrowserTab flat = tab;
    flat.bounds.width = 0;
    BrowserTab offscreen = tab;
    // Begins at x = 2000, beyond the right edge of the only display at 1440.
    offscreen.bounds = {2000, 0, 300, 300};
    struct Case {
        const char* label;
        std::function<BrowserCheckAction(BrowserChecksTest&)> read;
    };
    const std::vector<Case> cases{
        {"not blocked", [](BrowserChecksTest& t) { return t.read(t.tab, 0.2, false); }},
        {"unknown frontmost",
         [](BrowserChecksTest& t) { return t.read(t.tab, 0.2, true, std::nullopt); }},
        {"other process in front",
         [](BrowserChecksTest& t) { return t.read(t.tab, 0.2, true, 43); }},
        {"minimised", [minimized](BrowserChecksTest& t) { return t.read(minimized); }},
        {"other space", [elsewhere](BrowserChecksTest& t) { return t.read(elsewhere); }},
        {"zero width", [flat](BrowserChecksTest& t) { return t.read(flat); }},
        {"off every display", [offscreen](BrowserChecksTest& t) { return t.read(offscreen); }},
        {"no displays",
         [](BrowserChecksTest& t) {
             // Goes round read(), which passes the fixture's display, to hand over an empty list
             // of displays.
             auto generation = t.checks.begin();
             return t.checks.receive(generation, 10, 10.1, 42, t.tab, true, {});
         }},
    };
    for (const auto& c : cases) {
        BrowserChecksTest& self = *this;
        // While pending: forgotten quietly.
        checks = BrowserChecks();
        ASSERT_EQ(read(tab), BrowserCheckAction::confirm());
        EXPECT_EQ(c.read(self), BrowserCheckAction::none()) << c.label;
        // It also serves as the first of the two equal readings that put the cover up just below.
        EXPECT_EQ(read(tab), BrowserCheckAction::confirm())
            << c.label;  // nothing was pending any more
        // While covered: the cover goes.
        ASSERT_EQ(read(tab), BrowserCheckAction::show(tab));
        // The same reading that was dropped without a sign while pending must now be answered,
        // because a cover is on the screen.
        EXPECT_EQ(c.read(self), BrowserCheckAction::remove()) << c.label;
        EXPECT_FALSE(checks.covered()) << c.label;
    }
}

// A reading that did not come, or came more than a second late, tells
// nothing: it drops a candidate, and a cover stays standing (a busy browser
// or machine does not uncover a blocked page).
TEST_F(BrowserChecksTest, ReadingsThatTellNothing) {
    struct Case {
        const char* label;
        std::function<BrowserCheckAction(BrowserChecksTest&)> read;
    };
    const std::vector<Case> cases{
        {"slow read", [](BrowserChecksTest& t) { return t.read(t.tab, 1.001); }},
        {"no reading",
         [](BrowserChecksTest& t) {
             // Goes round read(), which has no way to leave the reading out, and keeps the time
             // short so that only its absence is tested.
             auto generation = t.checks.begin();
             return t.checks.receive(generation, 10, 10.1, 42, std::nullopt, true, t.displays);
         }},
    };
    for (const auto& c : cases) {
        checks = BrowserChecks();
        ASSERT_EQ(read(tab), BrowserCheckAction::confirm());
        EXPECT_EQ(c.read(*this), BrowserCheckAction::none()) << c.label;
        // The candidate was dropped, so the count of equal readings starts again instead of
        // reaching show.
        EXPECT_EQ(read(tab), BrowserCheckAction::confirm()) << c.label;
        ASSERT_EQ(read(tab), BrowserCheckAction::show(tab));
        EXPECT_EQ(c.read(*this), BrowserCheckAction::none()) << c.label;
        EXPECT_EQ(checks.covered(), tab) << c.label;
        // The cover was kept in the state too, so the next good reading finds it standing and asks
        // for nothing.
        EXPECT_EQ(read(tab), BrowserCheckAction::none()) << c.label;
    }
    // A read that took exactly one second still counts.
    checks = BrowserChecks();
    // The limit is inclusive: 1.0 second is judged as usual, while 1.001 above tells nothing.
    EXPECT_EQ(read(tab, 1.0), BrowserCheckAction::confirm());
}

TEST_F(BrowserChecksTest, LateResultsAndClearing) {
    auto early = checks.begin();
    auto late = checks.begin();
    // A later begin() has already replaced this generation, so its result is ignored although it
    // arrives first and would qualify. The confirm that follows shows that it left no candidate
    // behind.
    EXPECT_EQ(checks.receive(early, 10, 10.1, 42, tab, true, displays), BrowserCheckAction::none());
    EXPECT_EQ(checks.receive(late, 10, 10.1, 42, tab, true, displays),
              BrowserCheckAction::confirm());
    auto superseded = checks.begin();
    checks.begin();
    // Would have agreed with the candidate from the late reading and shown a cover if its
    // generation still counted.
    EXPECT_EQ(checks.receive(superseded, 10, 10.1, 42, tab, true, displays),
              BrowserCheckAction::none());

    // There is a candidate at most and no cover, so there is nothing to take off the screen.
    EXPECT_EQ(checks.clear(), BrowserCheckAction::none());
    read(tab);
    read(tab);
    EXPECT_EQ(checks.clear(), BrowserCheckAction::remove());
    // The removal is reported once; clearing again finds nothing covered.
    EXPECT_EQ(checks.clear(), BrowserCheckAction::none());
    // A read started before clear() and delivered after it is judged normally.
    auto started = checks.begin();
    // Clearing does not replace the generation as begin() does, so the read under way still
    // counts. It starts from an empty state and therefore has to be confirmed.
    checks.clear();
    EXPECT_EQ(checks.receive(started, 10, 10.1, 42, tab, true, displays),
              BrowserCheckAction::confirm());
}

}  // namespace
}  // namespace tovren
