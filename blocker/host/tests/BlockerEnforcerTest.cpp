// The enforcer's decisions on a fake desktop over a real engine.
#include <gtest/gtest.h>

#include "EngineTest.h"
#include "BlockerHostFakes.h"
#include "blocker/host/BlockerEnforcer.h"

namespace tovren {
namespace {

using blockertest::EngineTest;
using hosttest::FakeDesktop;
using Shown = FakeDesktop::Shown;

class EnforcerTest : public EngineTest {
protected:
    FakeDesktop desktop;
    BlockerFirstBlockNote note = BlockerFirstBlockNote::inMemory();
    BlockerEnforcer enforcer{*core, desktop, note};
    int stateChanges = 0;

    const BlockerFrontmost firefox{"org.mozilla.firefox", 400};
    const BlockerFrontmost chromium{"chromium", 500};
    const BlockerFrontmost editor{"org.gnome.TextEditor", 600};

    void SetUp() override {
        enforcer.onStateChange = [this] { ++stateChanges; };
    }

    BrowserTab tab(std::string url, std::int32_t pid = 500) const {
        BrowserTab t;
        t.pid = pid;
        t.windowID = 7;
        t.tabIndex = 1;
        t.url = std::move(url);
        t.bounds = {100, 50, 1200, 800};
        return t;
    }

    // Chromium in front with `t`, read twice: covered.
    void cover(const BrowserTab& t) {
        desktop.front = chromium;
        enforcer.browserTick();
        desktop.answer(t);
        desktop.answer(t);
    }

    // The schedule blocks the items from 9:00 to 12:00 (the clock is at 10:00).
    void blockUntilNoon(std::vector<BlockItem> items) {
        setList(true, std::move(items), std::vector<BlockWindow>{daily(540, 720)});
    }
};

TEST_F(EnforcerTest, BlockedAppInFrontIsHiddenAndCarded) {
    blockUntilNoon({site, app});
    desktop.front = firefox;
    enforcer.appActivated(firefox);

    EXPECT_EQ(desktop.captured, std::vector<std::string>{firefox.bundleID});
    EXPECT_EQ(desktop.hidden, std::vector<std::string>{firefox.bundleID});
    ASSERT_EQ(desktop.shows.size(), 1u);
    EXPECT_EQ(desktop.shows[0].kind, Shown::Kind::app);
    const auto& c = desktop.shows[0].content;
    EXPECT_EQ(c.itemID, app.id);
    EXPECT_EQ(c.itemName, "Firefox");
    EXPECT_FALSE(c.taskTitle);
    EXPECT_EQ(c.hoursUntil, blockertest::dateOf("2024-01-01T12:00:00Z"));
    EXPECT_FALSE(c.continuousHours);
    EXPECT_FALSE(c.restUntil);
    EXPECT_TRUE(c.firstBlockNote);
    EXPECT_EQ(enforcer.shownItemID(), app.id);
    EXPECT_TRUE(enforcer.tracker().awaitingReactivation().contains(firefox.bundleID));
}

TEST_F(EnforcerTest, StaleOrUnblockedActivationsDoNothing) {
    blockUntilNoon({site, app});
    struct Case {
        const char* name;
        std::optional<BlockerFrontmost> front;
        BlockerFrontmost notice;
    };
    for (const Case& c :
         {Case{"another app in front", editor, firefox},
          Case{"pid changed", BlockerFrontmost{firefox.bundleID, 401}, firefox},
          Case{"nothing in front", std::nullopt, firefox}, Case{"not blocked", editor, editor}}) {
        desktop.front = c.front;
        enforcer.appActivated(c.notice);
        EXPECT_TRUE(desktop.hidden.empty()) << c.name;
        EXPECT_TRUE(desktop.shows.empty()) << c.name;
    }
}

TEST_F(EnforcerTest, RefusedHideStillShowsTheCardButCountsNoHide) {
    blockUntilNoon({app});
    desktop.front = firefox;
    desktop.hideAnswer = false;
    enforcer.appActivated(firefox);
    EXPECT_EQ(desktop.shows.size(), 1u);
    EXPECT_FALSE(enforcer.tracker().awaitingReactivation().contains(firefox.bundleID));
}

TEST_F(EnforcerTest, ThirdQuickReturnGetsARestCardWithoutHidingOrConsumingTheNote) {
    blockUntilNoon({app});
    note.markShown = [] { FAIL() << "a rest card must not consume the note"; };
    note.shown = [] { return true; };  // already shown: the normal cards leave it alone
    BlockerEnforcer quiet(*core, desktop, note);
    desktop.front = firefox;
    for (int i = 0; i < 3; ++i) {
        quiet.appActivated(firefox);
        clock->advance(1);
    }
    ASSERT_EQ(desktop.hidden.size(), 3u) << "the first activation and the first two returns";
    EXPECT_TRUE(desktop.rests.empty());
    quiet.appActivated(firefox);
    ASSERT_EQ(desktop.hidden.size(), 3u) << "the third return is not hidden";
    const auto& rest = desktop.shows.back();
    ASSERT_TRUE(rest.content.restUntil);
    EXPECT_DOUBLE_EQ(*rest.content.restUntil, clock->now.wall + 300);
    EXPECT_FALSE(rest.content.firstBlockNote);
    // Told outside the card too, in the card's words.
    EXPECT_EQ(desktop.rests, std::vector<BlockerReturnContent>{rest.content});
}

TEST_F(EnforcerTest, FirstBlockNoteIsConsumedOnceAndStaysOnItsCard) {
    blockUntilNoon({app});
    desktop.front = firefox;
    enforcer.appActivated(firefox);
    EXPECT_TRUE(note.shown());
    EXPECT_TRUE(desktop.shows.back().content.firstBlockNote);
    // Its countdown keeps the note.
    enforcer.setWaitItemID(app.id);
    core->beginPassWait(app.id);
    enforcer.updateWait();
    EXPECT_TRUE(desktop.updates.back().first.firstBlockNote);
    enforcer.closeReturn();
    enforcer.appActivated(firefox);
    EXPECT_FALSE(desktop.shows.back().content.firstBlockNote);
}

TEST_F(EnforcerTest, SessionCardCarriesTheTaskTitle) {
    startArmedSession();
    desktop.front = firefox;
    enforcer.appActivated(firefox);
    ASSERT_EQ(desktop.shows.size(), 1u);
    EXPECT_EQ(desktop.shows[0].content.taskTitle, std::optional<std::string>("Focus"));
    EXPECT_FALSE(desktop.shows[0].content.hoursUntil);
}

TEST_F(EnforcerTest, BrowserBlockedAsAnAppIsHiddenAndNotRead) {
    blockUntilNoon({site, BlockItem{"app:chromium", "Chromium"}});
    desktop.front = chromium;
    enforcer.inspectFrontmost();
    EXPECT_TRUE(desktop.reads.empty());
    EXPECT_EQ(desktop.hidden, std::vector<std::string>{"chromium"});
}

TEST_F(EnforcerTest, EachBrowsersAppIDsAreReadAsThatBrowser) {
    blockUntilNoon({site});
    const std::vector<std::pair<const char*, std::optional<SupportedBrowser>>> cases = {
        {"firefox", SupportedBrowser::firefox},
        {"firefox-esr", SupportedBrowser::firefox},
        {"org.mozilla.firefox", SupportedBrowser::firefox},
        // Window classes come in either case.
        {"Firefox-esr", SupportedBrowser::firefox},
        {"chromium", SupportedBrowser::chromium},
        {"chromium-browser", SupportedBrowser::chromium},
        {"org.chromium.Chromium", SupportedBrowser::chromium},
        {"google-chrome", SupportedBrowser::chrome},
        {"com.google.Chrome", SupportedBrowser::chrome},
        {"brave-browser", SupportedBrowser::brave},
        {"com.brave.Browser", SupportedBrowser::brave},
        {"microsoft-edge", SupportedBrowser::edge},
        {"com.microsoft.Edge", SupportedBrowser::edge},
        // Browsers whose tabs are not checked are apps like any other.
        {"opera", std::nullopt},
        {"firefox-nightly", std::nullopt},
    };
    for (const auto& [appID, browser] : cases) {
        desktop.reads.clear();
        desktop.front = BlockerFrontmost{appID, 500};
        enforcer.browserTick();
        if (!browser) {
            EXPECT_TRUE(desktop.reads.empty()) << appID;
            continue;
        }
        ASSERT_EQ(desktop.reads.size(), 1u) << appID;
        EXPECT_EQ(desktop.reads[0].browser, *browser) << appID;
    }
}

TEST_F(EnforcerTest, OnlyAppsBlockedNeverReadsTheTab) {
    blockUntilNoon({app});
    desktop.front = chromium;
    enforcer.inspectFrontmost();
    enforcer.browserTick();
    EXPECT_TRUE(desktop.reads.empty());
    EXPECT_TRUE(desktop.shows.empty());
}

TEST_F(EnforcerTest, TabIsCoveredAfterTwoIdenticalReadingsAndUncoveredWhenItLeaves) {
    blockUntilNoon({site});
    desktop.front = chromium;
    enforcer.browserTick();
    ASSERT_EQ(desktop.reads.size(), 1u);
    EXPECT_EQ(desktop.reads[0].browser, SupportedBrowser(SupportedBrowser::chromium));
    // The address bar shows the address without its scheme.
    desktop.answer(tab("example.org/news"));
    ASSERT_EQ(desktop.reads.size(), 1u) << "a first sighting reads again at once";
    EXPECT_TRUE(desktop.shows.empty());
    desktop.answer(tab("example.org/news"));
    ASSERT_EQ(desktop.shows.size(), 1u);
    EXPECT_EQ(desktop.shows[0].kind, Shown::Kind::browser);
    EXPECT_EQ(desktop.shows[0].tab, tab("example.org/news"));
    EXPECT_EQ(desktop.shows[0].content.itemID, site.id);
    EXPECT_TRUE(enforcer.shownBrowser());
    EXPECT_EQ(enforcer.shownBrowserPID(), 500);

    // The same tab on the next tick leaves the cover alone.
    enforcer.browserTick();
    desktop.answer(tab("example.org/news"));
    EXPECT_EQ(desktop.closes, 0);
    // Another host: the cover goes.
    enforcer.browserTick();
    desktop.answer(tab("https://other.net/"));
    EXPECT_EQ(desktop.closes, 1);
    EXPECT_FALSE(enforcer.shownItemID());
}

TEST_F(EnforcerTest, TabReadingsThatDoNotQualifyShowNothing) {
    blockUntilNoon({site});
    desktop.front = chromium;
    struct Case {
        const char* name;
        std::optional<BrowserTab> first;
        std::optional<BrowserTab> second;
        double delay;
    };
    BrowserTab moved = tab("https://www.example.org/");
    moved.bounds.x += 30;
    BrowserTab offScreen = tab("https://example.org/");
    offScreen.bounds = {3000, 3000, 800, 600};
    const Case cases[] = {
        {"no reading", std::nullopt, std::nullopt, 0},
        {"not blocked", tab("https://example.com/"), tab("https://example.com/"), 0},
        {"bounds changed between readings", tab("https://www.example.org/"), moved, 0},
        {"another process", tab("https://example.org/", 999), tab("https://example.org/", 999), 0},
        {"off every display", offScreen, offScreen, 0},
        {"answers too late", tab("https://example.org/"), tab("https://example.org/"), 1.5},
        {"unreadable address", tab("not a url"), tab("not a url"), 0},
    };
    for (const Case& c : cases) {
        enforcer.browserTick();
        clock->advance(c.delay);
        desktop.answer(c.first);
        if (!desktop.reads.empty()) {
            clock->advance(c.delay);
            desktop.answer(c.second);
        }
        EXPECT_TRUE(desktop.shows.empty()) << c.name;
        desktop.reads.clear();
    }
}

TEST_F(EnforcerTest, AnswerToAnOlderReadingIsIgnored) {
    blockUntilNoon({site});
    desktop.front = chromium;
    enforcer.browserTick();
    enforcer.browserTick();
    ASSERT_EQ(desktop.reads.size(), 2u);
    desktop.answer(tab("https://example.org/"));  // the older one
    EXPECT_EQ(desktop.reads.size(), 1u) << "no confirming read for a stale answer";
    desktop.answer(tab("https://example.org/"));
    EXPECT_EQ(desktop.reads.size(), 1u) << "the newer one asks for confirmation";
    desktop.answer(tab("https://example.org/"));
    EXPECT_EQ(desktop.shows.size(), 1u);
}

TEST_F(EnforcerTest, AnotherAppAfterACoverClosesItAndIsJudgedOnItsOwn) {
    struct Case {
        const char* name;
        BlockerFrontmost activated;
        bool appBlocked;
        bool hideAnswer;
        bool coverStays;
    };
    // The covered browser is told of again when its window changes (made
    // full screen and back): its cover stays. A blocked app brought in
    // front of the cover is hidden at once: the cover stays over the page
    // the browser shows again, and no card of the app takes it away.
    for (const Case& c : {Case{"another app", editor, false, true, false},
                          Case{"the covered browser", chromium, false, true, true},
                          Case{"another browser", firefox, false, true, false},
                          Case{"a blocked app, hidden", firefox, true, true, true},
                          Case{"a blocked app the desktop did not hide", firefox, true, false,
                               false}}) {
        SCOPED_TRACE(c.name);
        enforcer.closeReturn();
        desktop.closes = 0;
        desktop.shows.clear();
        desktop.hidden.clear();
        desktop.hideAnswer = c.hideAnswer;
        // Each case its own first activation, not a quick return.
        clock->advance(60);
        if (c.appBlocked) {
            blockUntilNoon({site, app});
        } else {
            blockUntilNoon({site});
        }
        cover(tab("https://example.org/"));
        ASSERT_TRUE(enforcer.shownBrowser());
        desktop.front = c.activated;
        enforcer.appActivated(c.activated);
        EXPECT_EQ(desktop.closes, c.coverStays ? 0 : 1);
        EXPECT_EQ(enforcer.shownBrowser(), c.coverStays);
        EXPECT_EQ(desktop.hidden, c.appBlocked ? std::vector<std::string>{firefox.bundleID}
                                               : std::vector<std::string>{});
        ASSERT_FALSE(desktop.shows.empty());
        // The blocked app not hidden is shown its card in place of the cover.
        EXPECT_EQ(desktop.shows.back().kind,
                  c.appBlocked && !c.coverStays ? Shown::Kind::app : Shown::Kind::browser);
        EXPECT_EQ(enforcer.shownItemID().has_value(), c.coverStays || c.appBlocked);
        desktop.reads.clear();
    }
}

// A blocked app in front of a cover, about to be hidden, takes it away
// neither at the browser's next tick nor through a reading of the tab that
// was under way when it came: the browser shows its page again once the
// app is hidden.
TEST_F(EnforcerTest, ABlockedAppInFrontOfACoverLeavesItStanding) {
    blockUntilNoon({site, app});
    for (const bool readUnderWay : {false, true}) {
        SCOPED_TRACE(readUnderWay ? "a reading under way" : "the next tick");
        enforcer.closeReturn();
        desktop.closes = 0;
        desktop.reads.clear();
        cover(tab("https://example.org/"));
        ASSERT_TRUE(enforcer.shownBrowser());
        if (readUnderWay) enforcer.browserTick();
        desktop.front = firefox;
        if (readUnderWay) {
            ASSERT_EQ(desktop.reads.size(), 1u);
            desktop.answer(tab("https://example.org/"));
        } else {
            EXPECT_TRUE(enforcer.browserTick()) << "the browser is looked at again";
        }
        EXPECT_EQ(desktop.closes, 0);
        EXPECT_TRUE(enforcer.shownBrowser());
        // An app not blocked in front takes it away.
        desktop.front = editor;
        enforcer.browserTick();
        EXPECT_EQ(desktop.closes, 1);
    }
}

// The covered window moved or made full screen: the cover stays while the
// new place is read twice, then follows it.
TEST_F(EnforcerTest, ACoverFollowsItsWindowWithoutLeavingThePage) {
    blockUntilNoon({site});
    cover(tab("https://example.org/"));
    ASSERT_EQ(desktop.shows.size(), 1u);
    BrowserTab full = tab("https://example.org/");
    full.bounds = {0, 0, 1440, 900};
    enforcer.browserTick();
    desktop.answer(full);
    EXPECT_EQ(desktop.closes, 0);
    ASSERT_EQ(desktop.reads.size(), 1u) << "the new place is read again at once";
    desktop.answer(full);
    EXPECT_EQ(desktop.closes, 0);
    ASSERT_EQ(desktop.shows.size(), 2u);
    EXPECT_EQ(desktop.shows[1].tab, full);
    EXPECT_TRUE(enforcer.shownBrowser());
}

// The cover closed by going back to Tovren while the browser stays in
// front with the same tab: the next readings cover it again.
TEST_F(EnforcerTest, CoverClosedFromOutsideIsShownAgainForTheSameTab) {
    blockUntilNoon({site});
    cover(tab("https://example.org/"));
    ASSERT_EQ(desktop.shows.size(), 1u);
    enforcer.closeReturn();
    EXPECT_FALSE(enforcer.shownItemID());

    enforcer.browserTick();
    desktop.answer(tab("https://example.org/"));
    ASSERT_EQ(desktop.reads.size(), 1u) << "the same tab was taken as still covered";
    desktop.answer(tab("https://example.org/"));
    ASSERT_EQ(desktop.shows.size(), 2u);
    EXPECT_EQ(desktop.shows[1].tab, tab("https://example.org/"));
    EXPECT_TRUE(enforcer.shownBrowser());
}

// The cover's card no longer seen by the person while the tab stays the
// same (put away or closed by the desktop, or lying under the browser's own
// window brought back over it): the tab is not taken as covered; its next
// two readings cover it again, the card never closed in between. What takes
// a cover away still does.
TEST_F(EnforcerTest, ATabWhoseCardIsNoLongerSeenIsCoveredAgain) {
    blockUntilNoon({site});
    cover(tab("https://example.org/"));
    ASSERT_EQ(desktop.shows.size(), 1u);
    desktop.returnVisible = false;
    enforcer.browserTick();
    desktop.answer(tab("https://example.org/"));
    ASSERT_EQ(desktop.reads.size(), 1u) << "the tab was taken as covered after its card went";
    desktop.answer(tab("https://example.org/"));
    ASSERT_EQ(desktop.shows.size(), 2u);
    EXPECT_EQ(desktop.shows[1].tab, tab("https://example.org/"));
    EXPECT_EQ(desktop.closes, 0);
    EXPECT_TRUE(enforcer.shownBrowser());
    // Seen again over the tab: left alone.
    desktop.returnVisible = true;
    enforcer.browserTick();
    desktop.answer(tab("https://example.org/"));
    EXPECT_TRUE(desktop.reads.empty());
    EXPECT_EQ(desktop.shows.size(), 2u);

    for (const bool readOnce : {false, true}) {
        SCOPED_TRACE(readOnce ? "after a first reading" : "at once");
        desktop.closes = 0;
        desktop.returnVisible = false;
        if (readOnce) {
            enforcer.browserTick();
            desktop.answer(tab("https://example.org/"));
            ASSERT_EQ(desktop.reads.size(), 1u);
        } else {
            enforcer.browserTick();
        }
        desktop.answer(tab("https://other.net/"));
        EXPECT_EQ(desktop.closes, 1) << "the card of a tab that left stayed";
        EXPECT_FALSE(enforcer.shownItemID());
        desktop.returnVisible = true;
        cover(tab("https://example.org/"));
        ASSERT_TRUE(enforcer.shownBrowser());
    }
}

TEST_F(EnforcerTest, PassWaitCountsDownThenConfirmsAndGrantBringsTheAppBack) {
    blockUntilNoon({app});
    desktop.front = firefox;
    enforcer.appActivated(firefox);
    enforcer.setWaitItemID(app.id);
    core->beginPassWait(app.id);
    std::vector<BlockerReturnStage> stages;
    for (int i = 0; i <= 10; ++i) {
        enforcer.updateWait();
        stages.push_back(desktop.updates.back().second);
        clock->advance(1);
    }
    EXPECT_EQ(stages.front(), BlockerReturnStage::waiting(10));
    EXPECT_EQ(stages[9], BlockerReturnStage::waiting(1));
    EXPECT_EQ(stages.back(), BlockerReturnStage::confirm());

    const int changesBefore = stateChanges;
    EXPECT_TRUE(enforcer.grantPass());
    EXPECT_EQ(desktop.activated, std::vector<std::string>{firefox.bundleID});
    EXPECT_FALSE(enforcer.shownItemID());
    EXPECT_GT(stateChanges, changesBefore) << "the grant looks again";
    EXPECT_FALSE(core->evaluate(false).blockedItems.contains(app.id));
}

TEST_F(EnforcerTest, GrantBeforeTheWaitIsRefusedAndGrantForACoverActivatesNothing) {
    blockUntilNoon({site});
    EXPECT_FALSE(enforcer.grantPass()) << "no card";
    desktop.front = chromium;
    enforcer.browserTick();
    desktop.answer(tab("https://example.org/"));
    desktop.answer(tab("https://example.org/"));
    core->beginPassWait(site.id);
    clock->advance(5);
    EXPECT_FALSE(enforcer.grantPass());
    EXPECT_EQ(enforcer.shownItemID(), site.id);
    clock->advance(5);
    EXPECT_TRUE(enforcer.grantPass());
    EXPECT_TRUE(desktop.activated.empty());
}

TEST_F(EnforcerTest, CancelPassReturnsTheCardToBlocked) {
    blockUntilNoon({app});
    desktop.front = firefox;
    enforcer.appActivated(firefox);
    enforcer.setWaitItemID(app.id);
    enforcer.cancelPass();
    EXPECT_FALSE(enforcer.waitItemID());
    EXPECT_EQ(desktop.updates.back().second, BlockerReturnStage::blocked());
}

TEST_F(EnforcerTest, LookClosesACardWhoseItemIsNoLongerBlocked) {
    blockUntilNoon({site, app});
    desktop.front = firefox;
    enforcer.appActivated(firefox);
    setList(true, {site}, std::vector<BlockWindow>{daily(540, 720)});
    desktop.front = editor;
    const auto e = enforcer.look(false);
    EXPECT_FALSE(e.blockedItems.contains(app.id));
    EXPECT_EQ(desktop.closes, 1);
    EXPECT_FALSE(enforcer.shownItemID());
    EXPECT_EQ(stateChanges, 1);
}

TEST_F(EnforcerTest, ItemTheEngineNoLongerKnowsShowsNothing) {
    blockUntilNoon({app});
    desktop.front = firefox;
    enforcer.appActivated(firefox);
    enforcer.setWaitItemID(app.id);
    setList(false, {});
    const auto updates = desktop.updates.size();
    enforcer.updateWait();
    enforcer.cancelPass();
    EXPECT_EQ(desktop.updates.size(), updates);
}


// A desktop that lists its windows: every window is judged, not only the one
// in front.
class WindowsEnforcerTest : public EnforcerTest {
protected:
    static BlockerWindow window(std::uint32_t id, const BlockerFrontmost& app,
                                std::string title = "a window") {
        return BlockerWindow{id, app.pid, app.bundleID, std::move(title), 0};
    }
    // Chromium's window `id` shown beside the editor's in front, judged.
    void showBesideTheEditor(std::uint32_t id) {
        desktop.minimized.clear();
        desktop.front = editor;
        desktop.frontID = 1;
        desktop.windows = std::vector<BlockerWindow>{window(1, editor), window(id, chromium)};
        enforcer.inspectWindows();
    }
    // Answers the reads of window `id` in turn with `readings`.
    void answerReadsOf(std::uint32_t id, const std::vector<std::optional<BrowserTab>>& readings) {
        for (const auto& reading : readings) {
            ASSERT_EQ(desktop.reads.size(), 1u);
            EXPECT_EQ(desktop.reads.front().window, std::optional<std::uint32_t>(id));
            desktop.answer(reading);
        }
    }
};

TEST_F(WindowsEnforcerTest, ABlockedAppsWindowIsHiddenWhereverItShowsAndEachShowingIsOneReturn) {
    struct Case {
        const char* name;
        // Shows the window again after it was hidden, and tells the judge.
        std::function<void(FakeDesktop&, BlockerEnforcer&)> showAgain;
    };
    const Case cases[] = {
        {"brought back between two looks, as the desktop counts",
         [](FakeDesktop& d, BlockerEnforcer& judge) {
             ++d.windows->at(1).shownCount;
             judge.inspectWindows();
         }},
        {"seen hidden, then shown",
         [](FakeDesktop& d, BlockerEnforcer& judge) {
             const BlockerWindow w = d.windows->at(1);
             d.windows->pop_back();
             judge.inspectWindows();
             d.windows->push_back(w);
             judge.inspectWindows();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An engine of its own: the rest at the end is a pass it keeps.
        BlockerCore engine(clock, std::make_shared<blockertest::MemoryBlockerStore>());
        engine.setList(true, {app}, std::vector<BlockWindow>{daily(540, 720)}, engine.list().rev);
        FakeDesktop d;
        BlockerEnforcer judge{engine, d, note};
        // The editor is in front; Firefox shows a window beside it.
        d.front = editor;
        d.frontID = 1;
        d.windows = std::vector<BlockerWindow>{window(1, editor), window(2, firefox)};
        judge.inspectWindows();
        EXPECT_EQ(d.hidden, std::vector<std::string>{firefox.bundleID});
        EXPECT_EQ(d.captured, std::vector<std::string>{firefox.bundleID});
        ASSERT_EQ(d.shows.size(), 1u);
        EXPECT_EQ(d.shows[0].content.itemID, app.id);

        // Still shown while the window manager hides it: asked again, and
        // no return, nor when the desktop tells of it in front meanwhile.
        judge.inspectWindows();
        d.front = firefox;
        judge.appActivated(firefox);
        EXPECT_EQ(d.hidden.size(), 2u);
        EXPECT_EQ(d.shows.size(), 1u);
        EXPECT_TRUE(judge.tracker().hiddenAt().empty());
        // Nor when it is told in front only once hidden.
        const BlockerWindow firefoxWindow = d.windows->at(1);
        d.windows->pop_back();
        judge.appActivated(firefox);
        EXPECT_TRUE(judge.tracker().hiddenAt().empty());
        d.windows->push_back(firefoxWindow);

        // Each showing again is one return, also when the desktop tells of
        // it in front after; the third within 10 s gets a rest.
        for (std::size_t i = 1; i <= 3; ++i) {
            c.showAgain(d, judge);
            judge.appActivated(firefox);
            auto found = judge.tracker().hiddenAt().find(firefox.bundleID);
            ASSERT_NE(found, judge.tracker().hiddenAt().end());
            EXPECT_EQ(found->second.size(), i);
        }
        EXPECT_EQ(d.hidden.size(), 4u) << "the first two returns are hidden, the third rests";
        ASSERT_TRUE(d.shows.back().content.restUntil);
        EXPECT_EQ(d.rests.size(), 1u);
    }
}

TEST_F(WindowsEnforcerTest, AnAppsWindowBesideABrowsersCoverIsHiddenAndTheCoverStays) {
    blockUntilNoon({site, app});
    desktop.front = chromium;
    desktop.frontID = 5;
    enforcer.browserTick();
    desktop.answer(tab("https://example.org/"));
    desktop.answer(tab("https://example.org/"));
    ASSERT_TRUE(enforcer.shownBrowser());

    desktop.windows = std::vector<BlockerWindow>{window(5, chromium), window(2, firefox)};
    enforcer.inspectWindows();
    EXPECT_EQ(desktop.hidden, std::vector<std::string>{firefox.bundleID});
    EXPECT_EQ(desktop.shows.size(), 1u) << "no card took the cover's place";
    EXPECT_EQ(desktop.closes, 0);
    EXPECT_TRUE(enforcer.shownBrowser());
}

// The rest card shows whatever card was up: a blocked app's third return
// while a browser's cover is up gets it, whether the news of its window
// shown or of it in front comes first, and the other news, coming after,
// leaves it up.
TEST_F(WindowsEnforcerTest, ARestWhileABrowsersCoverIsUpShowsTheRestCard) {
    for (const bool windowFirst : {true, false}) {
        SCOPED_TRACE(windowFirst ? "its window shown first" : "it in front first");
        // An engine of its own: the rest at the end is a pass it keeps.
        BlockerCore engine(clock, std::make_shared<blockertest::MemoryBlockerStore>());
        engine.setList(true, {site, app}, std::vector<BlockWindow>{daily(540, 720)},
                       engine.list().rev);
        FakeDesktop d;
        BlockerEnforcer judge{engine, d, note};
        d.front = chromium;
        d.frontID = 5;
        d.windows = std::vector<BlockerWindow>{window(5, chromium)};
        judge.browserTick();
        d.answer(tab("https://example.org/"));
        d.answer(tab("https://example.org/"));
        ASSERT_TRUE(judge.shownBrowser());

        // Firefox's window shown beside the cover, hidden each time; its
        // third return within 10 s is a rest.
        d.windows->push_back(window(2, firefox));
        for (int time = 0; time <= 3; ++time) {
            ++d.windows->at(1).shownCount;
            if (time < 3) {
                judge.inspectWindows();
                ASSERT_TRUE(judge.shownBrowser()) << time << ": the cover stays over the page";
                continue;
            }
            d.front = firefox;
            d.frontID = 2;
            if (windowFirst) {
                judge.inspectWindows();
                judge.appActivated(firefox);
            } else {
                judge.appActivated(firefox);
                judge.inspectWindows();
            }
        }
        EXPECT_EQ(d.hidden.size(), 3u) << "the third return is not hidden";
        ASSERT_EQ(d.shows.size(), 2u);
        EXPECT_EQ(d.shows.back().kind, Shown::Kind::app);
        EXPECT_TRUE(d.shows.back().content.restUntil);
        EXPECT_EQ(d.rests.size(), 1u);
        EXPECT_TRUE(judge.showsRest());
        EXPECT_FALSE(judge.shownBrowser());
        EXPECT_EQ(d.closes, 1) << "the cover went for the rest card";
        EXPECT_EQ(d.minimized, std::vector<std::uint32_t>{5})
            << "the page the cover stood over, beside the rested app, went out of sight";
        // The browser's watch with the rested app in front leaves it up.
        judge.browserTick();
        EXPECT_EQ(d.closes, 1);
        EXPECT_TRUE(judge.showsRest());
    }
}

TEST_F(WindowsEnforcerTest, ABrowsersWindowBesideTheFrontOneIsMinimisedWhenTwoReadingsFindABlockedSite) {
    blockUntilNoon({site});
    struct Case {
        const char* name;
        std::vector<std::optional<BrowserTab>> readings;
        bool minimised;
    };
    const Case cases[] = {
        {"an allowed site", {tab("https://other.net/")}, false},
        {"no reading", {std::nullopt}, false},
        {"a blocked site, then another", {tab("https://example.org/"), tab("https://other.net/")},
         false},
        {"a blocked site twice", {tab("https://example.org/"), tab("https://example.org/")}, true},
    };
    std::uint32_t id = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        showBesideTheEditor(++id);
        answerReadsOf(id, c.readings);
        EXPECT_TRUE(desktop.reads.empty());
        EXPECT_EQ(desktop.minimized, c.minimised ? std::vector<std::uint32_t>{id}
                                                 : std::vector<std::uint32_t>{});
        EXPECT_TRUE(desktop.shows.empty()) << "the card covers the window in front only";
    }

    // Read again when its title changes (another page), not before.
    desktop.windows = std::vector<BlockerWindow>{window(1, editor), window(30, chromium, "one")};
    enforcer.inspectWindows();
    desktop.answer(tab("https://other.net/"));
    enforcer.inspectWindows();
    EXPECT_TRUE(desktop.reads.empty());
    desktop.windows->at(1).title = "two";
    enforcer.inspectWindows();
    EXPECT_EQ(desktop.reads.size(), 1u);
    desktop.answer(tab("https://other.net/"));

    // The window in front is read as the front tab, never as one beside it.
    desktop.front = chromium;
    desktop.frontID = 30;
    desktop.windows->at(1).title = "three";
    enforcer.inspectWindows();
    EXPECT_TRUE(desktop.reads.empty());

    // Beside the front one again, it is read anew, also under the title it
    // was last read with there: its page may have changed meanwhile.
    desktop.front = editor;
    desktop.frontID = 1;
    desktop.windows->at(1).title = "two";
    enforcer.inspectWindows();
    ASSERT_EQ(desktop.reads.size(), 1u);
    EXPECT_EQ(desktop.reads.front().window, std::optional<std::uint32_t>(30));
}

// Another app brought in front of a covered browser takes the cover away,
// and the window it stood over, beside that app, is minimised with it: its
// page, blocked at the cover's last reading, is not left readable until two
// readings of it as a window beside the front one find the site again.
TEST_F(WindowsEnforcerTest, AnAppInFrontOfACoverTakesTheCoveredWindowOutOfSightWithIt) {
    blockUntilNoon({site, app});
    struct Case {
        const char* name;
        BlockerFrontmost activated;
        // The windows shown once it is in front, the front one first.
        std::vector<BlockerWindow> shown;
        std::vector<std::uint32_t> minimised;
        bool coverStays;
    };
    const Case cases[] = {
        {"another app", editor, {window(1, editor), window(5, chromium)}, {5}, false},
        {"another app, the covered window gone meanwhile", editor, {window(1, editor)}, {},
         false},
        {"the browser's other window", chromium, {window(6, chromium), window(5, chromium)}, {},
         true},
        {"a blocked app, hidden", firefox, {window(2, firefox), window(5, chromium)}, {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        enforcer.closeReturn();
        desktop.closes = 0;
        desktop.minimized.clear();
        desktop.reads.clear();
        // Each case its own first activation, not a quick return.
        clock->advance(60);
        desktop.frontID = 5;
        desktop.windows = std::vector<BlockerWindow>{window(5, chromium)};
        cover(tab("https://example.org/"));
        ASSERT_TRUE(enforcer.shownBrowser());

        desktop.windows = c.shown;
        desktop.frontID = c.shown.front().id;
        desktop.front = c.activated;
        enforcer.appActivated(c.activated);
        EXPECT_EQ(desktop.minimized, c.minimised);
        EXPECT_EQ(enforcer.shownBrowser(), c.coverStays);
        EXPECT_EQ(desktop.closes, c.coverStays ? 0 : 1);
    }

    // Another app in front before the desktop's notice of it, found by a
    // reading of the tab that arrives then or by the browser watch's next
    // tick, takes the cover away the same way.
    for (const bool byReading : {true, false}) {
        SCOPED_TRACE(byReading ? "a reading" : "the watch's tick");
        enforcer.closeReturn();
        desktop.minimized.clear();
        desktop.reads.clear();
        desktop.frontID = 5;
        desktop.windows = std::vector<BlockerWindow>{window(5, chromium)};
        cover(tab("https://example.org/"));
        ASSERT_TRUE(enforcer.shownBrowser());
        desktop.closes = 0;
        if (byReading) {
            enforcer.browserTick();
            ASSERT_EQ(desktop.reads.size(), 1u);
        }
        desktop.front = editor;
        desktop.frontID = 1;
        desktop.windows = std::vector<BlockerWindow>{window(1, editor), window(5, chromium)};
        if (byReading)
            desktop.answer(tab("https://example.org/"));
        else
            enforcer.browserTick();
        EXPECT_EQ(desktop.minimized, std::vector<std::uint32_t>{5});
        EXPECT_FALSE(enforcer.shownBrowser());
        EXPECT_EQ(desktop.closes, 1);
    }
}

// A window beside the front one whose read finds no page (the browser slow to
// answer, a page without an address yet) is read again at the watch's next
// tick, not left as it is until the next look: at either of its two readings.
TEST_F(WindowsEnforcerTest, AWindowBesideTheFrontOneThatCouldNotBeReadIsReadAgainAtTheNextTick) {
    blockUntilNoon({site});
    int owed = 0;
    enforcer.onRereadOwed = [&] { ++owed; };
    struct Case {
        const char* name;
        std::vector<std::optional<BrowserTab>> before;
    };
    const Case cases[] = {
        {"its first reading", {std::nullopt}},
        {"its second reading", {tab("https://example.org/"), std::nullopt}},
        {"a page with no address yet", {tab("")}},
        {"a page with no address at its second reading", {tab("https://example.org/"), tab("")}},
    };
    std::uint32_t id = 40;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        owed = 0;
        showBesideTheEditor(++id);
        answerReadsOf(id, c.before);
        EXPECT_TRUE(desktop.reads.empty());
        EXPECT_EQ(owed, 1);
        enforcer.browserTick();
        answerReadsOf(id, {tab("https://example.org/"), tab("https://example.org/")});
        EXPECT_EQ(desktop.minimized, std::vector<std::uint32_t>{id});
        enforcer.browserTick();
        EXPECT_TRUE(desktop.reads.empty()) << "read again only once";
    }
}

// One read at a time: a window's read waits for the front tab's, and a
// front check asked meanwhile runs once the window's read has ended.
TEST_F(WindowsEnforcerTest, WindowReadsAndTheFrontTabsTakeTurns) {
    blockUntilNoon({site});
    desktop.front = chromium;
    desktop.frontID = 5;
    desktop.windows = std::vector<BlockerWindow>{window(5, chromium), window(6, chromium)};
    enforcer.browserTick();
    enforcer.inspectWindows();
    ASSERT_EQ(desktop.reads.size(), 1u);
    EXPECT_FALSE(desktop.reads.front().window) << "the front tab's read first";
    desktop.answer(tab("https://other.net/"));
    ASSERT_EQ(desktop.reads.size(), 1u);
    EXPECT_EQ(desktop.reads.front().window, std::optional<std::uint32_t>(6));

    enforcer.browserTick();
    EXPECT_EQ(desktop.reads.size(), 1u) << "the front check waits";
    desktop.answer(tab("https://other.net/"));
    ASSERT_EQ(desktop.reads.size(), 1u);
    EXPECT_FALSE(desktop.reads.front().window);
}

TEST_F(WindowsEnforcerTest, ADesktopThatListsNoWindowsJudgesOnlyTheFront) {
    blockUntilNoon({site, app});
    desktop.front = editor;
    enforcer.inspectWindows();
    EXPECT_TRUE(desktop.hidden.empty());
    EXPECT_TRUE(desktop.reads.empty());
}

}  // namespace
}  // namespace tovren
