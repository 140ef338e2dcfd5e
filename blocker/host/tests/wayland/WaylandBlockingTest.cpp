// The blocker's runtime over the Wayland back-end of this run's compositor
// (DesktopOfThisRun), as the app runs it: a blocked app brought to the front
// is hidden under the card, which is active over it, and hidden again when
// brought back; a blocked site in Firefox ESR and in Chromium under Wayland
// is covered, and the cover goes when the tab leaves the host; the card
// stays above another app taking the front, says so when a rest is given,
// and comes back when put away from outside. The card is this process's
// GTK window on the compositor's own display, so that the compositor places
// it as it would the app's; the address bar is read over the accessibility
// bus of the compositor's session.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <future>
#include <sstream>

#include "BlockerHostFakes.h"
#include "DesktopOfThisRun.h"
#include "EngineTest.h"
#include "LoopbackPages.h"
#include "TestBrowser.h"
#include "WaylandCardTest.h"
#include "WaylandProbe.h"
#include "blocker/desktop/DesktopBlockerSystem.h"
#include "blocker/desktop/KeyValueSettings.h"
#include "blocker/desktop/LoginItemService.h"
#include "blocker/host/AtspiBrowserLookup.h"
#include "blocker/host/BlockerReturnText.h"
#include "blocker/host/BlockerReturnWindow.h"
#include "blocker/host/BlockerRuntime.h"
#include "blocker/host/BrowserTabReader.h"
#include "blocker/host/DesktopBlockerEnvironment.h"
#include "blocker/host/GLibBlockerWaits.h"
#include "platform/ChildProcess.h"
#include "platform/GLibMainQueue.h"
#include "support/SerialQueue.h"
#include "testkit/TempFolder.h"
#include "testkit/desktop/PrivateDesktop.h"

namespace tovren {
namespace {

using hosttest::desktopOfThisRun;
using hosttest::LoopbackPages;
using hosttest::TestBrowser;
using testkit::runUntil;

// The waits are bounds only: a probe's window and Firefox's first page come
// late on a machine busy with other desktops.

// The runtime's looks wait on it and never come: after the look at its
// start, what the runtime does follows the desktop's own news.
class WaylandBlockingNoLooks final : public BlockerWaitSource {
public:
    std::unique_ptr<BlockerWaitToken> wait(double, std::function<void()>) override {
        return std::make_unique<Never>();
    }

private:
    struct Never final : BlockerWaitToken {
        void cancel() override {}
    };
};

std::string describeFrame(const std::optional<BlockerReturnPlacement::Window>& w) {
    if (!w) return "none";
    return std::to_string(w->bounds.x) + "," + std::to_string(w->bounds.y) + " " +
           std::to_string(w->bounds.width) + "x" + std::to_string(w->bounds.height);
}

// The name a way ("next workspace") gives a property of the test's record.
std::string recordName(std::string way, const char* what) {
    std::replace(way.begin(), way.end(), ' ', '_');
    return way + what;
}

// Every window the desktop lists, for a failure's message.
std::string describeWindows(DesktopSession& desktop) {
    std::string all;
    for (const auto& w : desktop.windows())
        all += "\n  " + std::to_string(w.id) + " of " + std::to_string(w.pid) + " \"" +
               desktop.titleOf(w.id) + "\" " + describeFrame(w) +
               (w.ordinary ? "" : " (not ordinary)") + (w.minimized ? " (minimised)" : "");
    return all.empty() ? " none" : all;
}

class WaylandBlockingTest : public hosttest::WaylandCardTest {
protected:
    void SetUp() override {
        const auto& run = desktopOfThisRun();
        ASSERT_TRUE(run.failure.empty()) << run.failure;
        connectTo(*run.compositor);
    }

    // The card's window as the compositor lists it, shown.
    std::optional<BlockerReturnPlacement::Window> cardWindow() {
        const auto isCard = [](const std::string& title) {
            return title == BlockerReturnText::cardLabel;
        };
        for (const auto& w : hosttest::windowsOfProcess(*desktop, getpid(), isCard))
            if (isCard(desktop->titleOf(w.id)) && !w.minimized) return w;
        return std::nullopt;
    }
    bool cardActive() {
        const auto card = cardWindow();
        return card && desktop->activeWindow() == card->id;
    }
    // The card is shown where it was placed, and the person sees it there.
    bool cardInPlace() {
        const auto shown = cardWindow();
        const auto& frame = card.frame();
        return shown && frame && card.isVisible() && compositor->shows(shown->id).value_or(true) &&
               std::abs(shown->bounds.x - frame->x) <= 2 &&
               std::abs(shown->bounds.y - frame->y) <= 2 &&
               std::abs(shown->bounds.width - frame->width) <= 2 &&
               std::abs(shown->bounds.height - frame->height) <= 2;
    }
    // The windows of the probe started as process `pid`, all minimised.
    bool probeHidden(pid_t pid) {
        const auto windows = hosttest::windowsOfProcess(
            *desktop, static_cast<std::int32_t>(pid),
            [](const std::string& title) { return title == "Blocked probe"; });
        return !windows.empty() &&
               std::all_of(windows.begin(), windows.end(), [](const auto& w) { return w.minimized; });
    }
    // Starts the blocked probe and waits until it is hidden under the card,
    // which is the active window.
    std::shared_ptr<ChildProcess> launchHiddenProbe(const std::filesystem::path& runtimeFolder,
                                                    bool tellsFocus = false) {
        auto app = hosttest::launchWaylandProbe(compositor->socket(), runtimeFolder,
                                                "org.tovren.BlockedProbe", tellsFocus);
        EXPECT_TRUE(runUntil([&] { return probeHidden(app->pid()); }, std::chrono::seconds(60)))
            << "the blocked app was not hidden";
        EXPECT_TRUE(runUntil([&] { return card.isVisible(); })) << "no card";
        EXPECT_TRUE(runUntil([&] {
            return cardActive() && compositor->holdsHidden("org.tovren.BlockedProbe").value_or(true);
        })) << "the card is not the active window over the hidden app; active "
            << desktop->titleOf(desktop->activeWindow().value_or(0));
        return app;
    }
    // Brings the probe back as from a dock until `done` holds; it must be
    // told of as the front app, or found shown, on the way (it may be
    // quicker than either).
    bool bringBackUntil(pid_t pid, const std::function<bool()>& done) {
        const BlockerFrontmost back{"org.tovren.BlockedProbe", static_cast<std::int32_t>(pid)};
        bool cameBack = false;
        toldInFront.clear();
        auto watch = desktop->observeActivation([&](BlockerFrontmost f) {
            cameBack |= f == back;
            toldInFront += f.bundleID + " ";
        });
        if (!desktop->activate(back.bundleID)) return false;
        return runUntil(
            [&] {
                cameBack = cameBack || !probeHidden(pid);
                return cameBack && done();
            },
            std::chrono::seconds(60));
    }

    // The apps the desktop told in front during the last bringBackUntil().
    std::string toldInFront;

    // Brings another app (not blocked) to the front as from a dock until
    // its window is the active one; that window, or none.
    std::optional<std::uint32_t> otherTakesTheFront(ChildProcess& other) {
        return hosttest::bringToTheFront(*desktop, static_cast<std::int32_t>(other.pid()),
                                         "org.tovren.OtherProbe");
    }

};

// The runtime blocking the probe app, its looks never coming after the one
// at its start: what it does follows the desktop's own news of the app in
// front.
class WaylandAppBlockingTest : public WaylandBlockingTest {
protected:
    void SetUp() override {
        WaylandBlockingTest::SetUp();
        if (HasFatalFailure()) return;
        std::filesystem::permissions(probeRuntime.path(), std::filesystem::perms::owner_all);
        environment = std::make_unique<DesktopBlockerEnvironment>(*desktop, card, tabs, waiter);
        runtime = std::make_unique<BlockerRuntime>(
            *core, *environment, BlockerRuntimeServices{noLooks, timers, clockEvents},
            BlockerFirstBlockNote::inMemory(), [] {});
    }
    void TearDown() override {
        if (runtime) runtime->stop();
    }
    // Blocks the probe, starts the runtime and the probe (telling its focus
    // with `tellsFocus`), and waits until it is hidden under the card.
    std::shared_ptr<ChildProcess> startBlockedProbe(bool tellsFocus = false) {
        setList(true, {probe}, std::vector<BlockWindow>{daily(540, 720)});
        runtime->start();
        return launchHiddenProbe(probeRuntime.path(), tellsFocus);
    }

    // Starts the probe of another app, not blocked, and waits for its
    // window (none when it showed none).
    std::pair<std::shared_ptr<ChildProcess>, std::optional<std::uint32_t>> startOtherProbe() {
        auto other = hosttest::launchWaylandProbe(compositor->socket(), probeRuntime.path(),
                                                  "org.tovren.OtherProbe");
        std::optional<std::uint32_t> window;
        EXPECT_TRUE(runUntil([&] {
            for (const auto& w : desktop->windowsOf(static_cast<std::int32_t>(other->pid())))
                window = w.id;
            return window.has_value();
        })) << "the other app showed no window";
        return {other, window};
    }

    const BlockItem probe{"app:org.tovren.BlockedProbe", "Blocked Probe"};
    testkit::TempFolder probeRuntime{"tovren-probe-runtime-"};
    hosttest::NoTabs tabs;
    WaylandBlockingNoLooks noLooks;
    std::unique_ptr<DesktopBlockerEnvironment> environment;
    std::unique_ptr<BlockerRuntime> runtime;
};

TEST_F(WaylandAppBlockingTest, BlockedAppIsHiddenUnderTheActiveCardAndAgainWhenBroughtBack) {
    auto app = startBlockedProbe();
    ASSERT_FALSE(HasFailure());
    const auto probeHidden = [&] { return this->probeHidden(app->pid()); };
    EXPECT_EQ(runtime->enforcer().shownItemID(), probe.id);

    // Brought back as from a dock: it comes to the front, and is hidden
    // again under the card.
    EXPECT_TRUE(bringBackUntil(app->pid(), [&] {
        return probeHidden() && card.isVisible() && cardActive();
    })) << "the app brought back was not hidden again under the card: hidden "
        << probeHidden() << " (by the compositor "
        << compositor->holdsHidden("org.tovren.BlockedProbe").value_or(true) << "), card shown "
        << card.isVisible() << ", active "
        << desktop->titleOf(desktop->activeWindow().value_or(0));

    // Another app taking the front leaves the card above it.
    auto other = hosttest::launchWaylandProbe(compositor->socket(), probeRuntime.path(),
                                              "org.tovren.OtherProbe");
    const auto otherWindow = otherTakesTheFront(*other);
    ASSERT_TRUE(otherWindow) << "the other app never took the front";
    EXPECT_TRUE(card.isVisible());
    const auto shown = cardWindow();
    ASSERT_TRUE(shown);
    if (const auto above = compositor->stacksAbove(*desktop, shown->id, *otherWindow)) {
        EXPECT_TRUE(*above) << "the card went under the app in front";
    }
    runtime->stop();
    EXPECT_FALSE(card.isVisible());
    // The runtime and its environment go before the desktop they ask: the
    // card holds the desktop through the environment, and a wait of theirs
    // may still be under way.
    runtime.reset();
    environment.reset();
    compositor->expectLetGo(std::move(desktop));
}

// Brought forward three times within ten seconds, the blocked app gets a
// five-minute rest: it stays usable, and the card over it says so.
TEST_F(WaylandAppBlockingTest, BlockedAppBroughtBackThreeTimesIsToldOfItsRest) {
    auto app = startBlockedProbe();
    ASSERT_FALSE(HasFailure());

    // The returns the host counted: each round ends on its own return, not
    // on the app still hidden from the last one.
    const auto returns = [&] {
        const auto& counted = runtime->enforcer().tracker().hiddenAt();
        const auto found = counted.find("org.tovren.BlockedProbe");
        return found == counted.end() ? std::size_t{0} : found->second.size();
    };
    for (std::size_t back = 1; back <= 2; ++back) {
        ASSERT_TRUE(bringBackUntil(app->pid(), [&] {
            return returns() == back && probeHidden(app->pid()) && cardActive();
        })) << "brought back " << back << " times (returns counted: " << returns()
            << "), it was not hidden again under the active card: hidden "
            << probeHidden(app->pid()) << ", card shown " << card.isVisible() << ", active "
            << desktop->titleOf(desktop->activeWindow().value_or(0)) << ", front "
            << desktop->titleOf(desktop->frontWindow().value_or(0)) << ", card for "
            << runtime->enforcer().shownItemID().value_or("nothing")
            << (runtime->enforcer().showsRest() ? " (a rest)" : "") << "; told in front: "
            << toldInFront;
    }
    const auto rested = [&] {
        return card.content() && card.content()->restUntil && card.stage() == BlockerReturnStage::rest();
    };
    const auto restTold = [&] {
        return rested() && !probeHidden(app->pid()) && cardInPlace() && cardActive();
    };
    // The third return gives the rest, also one that comes while the host
    // still asks a second time for the last hide (a window manager may pass
    // over the first ask): each return is counted once. The app still hidden
    // under the card tells nothing: the news of it in front may come before
    // the window shows again, and a second ask may hide it for a moment.
    ASSERT_TRUE(bringBackUntil(app->pid(), restTold))
        << "brought back 3 times, it was not shown with the rest card: rest card " << rested()
        << ", app hidden " << probeHidden(app->pid()) << ", card in place " << cardInPlace()
        << ", active " << desktop->titleOf(desktop->activeWindow().value_or(0))
        << "; told in front: " << toldInFront;
    const auto shown = cardWindow();
    ASSERT_TRUE(shown);
    for (const auto& w : desktop->windowsOf(static_cast<std::int32_t>(app->pid()))) {
        if (const auto above = compositor->stacksAbove(*desktop, shown->id, w.id)) {
            EXPECT_TRUE(*above) << "the rest card lies under the app";
        }
    }
    runtime->stop();
}

// Brought forward while the desktop is too busy to answer (held still for
// longer than the back-end waits on a call), the blocked app is hidden under
// the card once the desktop answers again: the news of it, handled while
// every call timed out, is not lost.
TEST_F(WaylandAppBlockingTest, BlockedAppBroughtForwardWhileTheDesktopHangsIsHiddenOnceItAnswers) {
    if (!compositor->canHoldStill())
        GTEST_SKIP() << "the test holds only GNOME Shell still, whose back-end waits on its answers";
    auto app = startBlockedProbe();
    ASSERT_FALSE(HasFailure());
    const BlockerFrontmost back{"org.tovren.BlockedProbe", static_cast<std::int32_t>(app->pid())};
    // Told after the runtime, which watches from its start: once both are
    // told, the runtime has handled the same news.
    bool backTold = false;
    bool windowsTold = false;
    auto inFront = desktop->observeActivation([&](BlockerFrontmost f) { backTold |= f == back; });
    auto windows = desktop->observeWindows([&] { windowsTold = true; });
    ASSERT_TRUE(compositor->bringForwardHeldStill(
        *desktop, back.bundleID, [&] { return backTold && windowsTold; }, std::chrono::seconds(60)))
        << "the news of the app brought forward was not handled while the desktop was held: in "
           "front "
        << backTold << ", windows " << windowsTold;
    EXPECT_TRUE(runUntil([&] { return probeHidden(app->pid()) && card.isVisible() && cardActive(); }))
        << "the app brought forward was not hidden under the card once the desktop answered: "
           "hidden "
        << probeHidden(app->pid()) << ", card shown " << card.isVisible() << ", active "
        << desktop->titleOf(desktop->activeWindow().value_or(0));
    runtime->stop();
}

// The hidden app brought back by the person with the compositor's own means
// into a container beside another app's window (sway's tabbed and stacked
// containers) is hidden again under the card, from the desktop's own news
// (the runtime's looks never come here). Two ways at most: a third return
// within ten seconds would give the app its rest. (The card need not take
// the focus: a return within moments of the last hiding is hidden again by
// the second ask of that hiding.)
TEST_F(WaylandAppBlockingTest, BlockedAppBroughtIntoAContainerIsHiddenAgain) {
    const auto ways = compositor->waysToBringBack();
    if (ways.empty()) GTEST_SKIP() << "the desktop has no containers to bring an app back into";
    auto app = startBlockedProbe();
    ASSERT_FALSE(HasFailure());
    const auto other = startOtherProbe();
    ASSERT_TRUE(other.second);

    const std::string appID = probe.id.substr(std::string("app:").size());
    for (const auto& way : ways) {
        ASSERT_TRUE(runUntil([&] { return compositor->holdsHidden(appID).value_or(true); }));
        const auto broughtBack = std::chrono::steady_clock::now();
        compositor->bringBack(appID, way);
        ASSERT_FALSE(HasFailure()) << way;
        ASSERT_EQ(compositor->holdsHidden(appID), false) << way << ": the app was not brought back";
        EXPECT_TRUE(runUntil([&] {
            return compositor->holdsHidden(appID).value_or(true) && probeHidden(app->pid()) &&
                   cardInPlace();
        })) << "brought back ("
            << way << "), the app was not hidden under the card: hidden " << probeHidden(app->pid())
            << ", active " << desktop->titleOf(desktop->activeWindow().value_or(0));
        RecordProperty(way + "_hidden_after_ms",
                       std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now() - broughtBack)
                                          .count()));
    }
    runtime->stop();
}

// The card put away from outside the app with the compositor's own means
// (sway's scratchpad, floated off the screen, closed; GNOME's workspaces and
// window menu) is back in its place within a look; what the compositor tells
// at once puts it back sooner, with no look at all (the runtime's looks never
// come here), and how long that took is kept in the test's record.
TEST_F(WaylandAppBlockingTest, CardPutAwayIsBackWithinALook) {
    const auto ways = compositor->waysToPutAway();
    if (ways.empty()) GTEST_SKIP() << "the desktop offers no way to put a window away from outside";
    auto app = startBlockedProbe();
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(runUntil([&] { return cardInPlace(); })) << "card at " << describeFrame(cardWindow());

    for (const auto& way : ways) {
        const auto shown = cardWindow();
        ASSERT_TRUE(shown) << way;
        compositor->putAway(shown->id, way);
        ASSERT_FALSE(HasFatalFailure()) << way;
        const auto putAway = std::chrono::steady_clock::now();
        const bool atOnce = compositor->putsBackAtOnce(way);
        if (!atOnce) {
            // The next look, after what the loop has to do meanwhile.
            while (g_main_context_iteration(nullptr, FALSE)) {
            }
            runtime->scheduler().trigger();
        }
        EXPECT_TRUE(runUntil([&] { return cardInPlace(); }))
            << "put away (" << way << "), the card stayed away"
            << (atOnce ? " with no look" : "") << ": at " << describeFrame(cardWindow())
            << ", shown " << compositor->shows(cardWindow() ? cardWindow()->id : 0).value_or(true);
        if (atOnce)
            RecordProperty(recordName(way, "_back_after_ms"),
                           std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::chrono::steady_clock::now() - putAway)
                                              .count()));
    }
    EXPECT_TRUE(probeHidden(app->pid()));
    runtime->stop();
}

// The card of a blocked app that went while hidden (killed) goes within a
// look, where the desktop tells whether an app still has windows.
TEST_F(WaylandAppBlockingTest, CardOfAnAppThatWentGoesWithinALook) {
    if (!compositor->tellsWhetherAppsHaveWindows())
        GTEST_SKIP() << "the desktop does not tell whether an app still has windows";
    auto app = startBlockedProbe();
    ASSERT_FALSE(HasFailure());
    app->stop(std::chrono::milliseconds(0));
    EXPECT_TRUE(runUntil([&] { return !card.isVisible() && !cardWindow(); }))
        << "the card stayed after its app went";
    EXPECT_FALSE(runtime->enforcer().shownItemID().has_value());
    runtime->stop();
}

// A blocked app's window shown without the focus is hidden from the
// desktop's own news (the runtime's looks never come). How long it stayed
// shown is kept in the test's record.
class WaylandUnfocusedTest : public WaylandAppBlockingTest {
protected:
    bool hiddenWithin(const std::function<bool()>& hidden, const std::string& property) {
        const auto started = std::chrono::steady_clock::now();
        const bool done = runUntil(hidden, std::chrono::seconds(30));
        if (done)
            RecordProperty(property,
                           std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::chrono::steady_clock::now() - started)
                                              .count()));
        return done;
    }
};

// Started while the card has the focus: its window maps beside the card.
TEST_F(WaylandUnfocusedTest, BlockedAppStartedWhileTheCardHasTheFocusIsHidden) {
    setList(true, {probe, BlockItem{"app:org.tovren.BesideProbe", "Beside Probe"}},
            std::vector<BlockWindow>{daily(540, 720)});
    runtime->start();
    auto app = launchHiddenProbe(probeRuntime.path());
    ASSERT_FALSE(HasFailure());
    auto beside = hosttest::launchWaylandProbe(compositor->socket(), probeRuntime.path(),
                                               "org.tovren.BesideProbe");
    EXPECT_TRUE(hiddenWithin([&] { return probeHidden(beside->pid()); },
                             "started_beside_the_card_hidden_ms"))
        << "the blocked app started while the card had the focus stayed shown; active "
        << desktop->titleOf(desktop->activeWindow().value_or(0));
    EXPECT_TRUE(probeHidden(app->pid()));
    EXPECT_TRUE(card.isVisible());
    runtime->stop();
}

// Mapped shown without the focus, which an allowed app's window keeps, by a
// person's own means (sway: a `no_focus` rule, or assigned to the workspace
// in view of another output; GNOME: under the focused window kept above
// the others): the blocked app never comes in front itself.
TEST_F(WaylandUnfocusedTest, BlockedAppMappedWithoutTheFocusIsHidden) {
    const auto ways = compositor->waysToMapWithoutFocus();
    if (ways.empty()) GTEST_SKIP() << "the desktop offers a person no way to map a window unfocused";
    // An app of its own for each way: what is set may stay for the desktop's
    // life.
    std::vector<BlockItem> items;
    for (std::size_t i = 0; i < ways.size(); ++i)
        items.push_back(BlockItem{"app:org.tovren.UnfocusedProbe" + std::to_string(i),
                                  "Unfocused Probe"});
    setList(true, items, std::vector<BlockWindow>{daily(540, 720)});
    runtime->start();
    const auto [other, otherWindow] = startOtherProbe();
    ASSERT_TRUE(otherWindow);
    ASSERT_TRUE(otherTakesTheFront(*other)) << "the other app never took the front";
    struct Undo {
        hosttest::CompositorUnderTest& compositor;
        ~Undo() { compositor.mapWithTheFocusAgain(); }
    } undo{*compositor};

    for (std::size_t i = 0; i < ways.size(); ++i) {
        const std::string appID = items[i].id.substr(std::string("app:").size());
        bool toldInFront = false;
        auto watch = desktop->observeActivation(
            [&](BlockerFrontmost f) { toldInFront |= f.bundleID == appID; });
        auto app = compositor->launchWithoutFocus(*desktop, probeRuntime.path(), appID, ways[i]);
        ASSERT_FALSE(HasFatalFailure()) << ways[i];
        ASSERT_TRUE(app) << ways[i];
        std::string property = "mapped_unfocused_" + ways[i] + "_hidden_ms";
        std::replace(property.begin(), property.end(), ' ', '_');
        EXPECT_TRUE(hiddenWithin(
            [&] {
                return probeHidden(app->pid()) && compositor->holdsHidden(appID).value_or(true) &&
                       card.isVisible() && runtime->enforcer().shownItemID() == items[i].id;
            },
            property))
            << "mapped without the focus (" << ways[i]
            << "), the blocked app was not hidden: hidden " << probeHidden(app->pid())
            << ", card for " << runtime->enforcer().shownItemID().value_or("nothing")
            << ", active " << desktop->titleOf(desktop->activeWindow().value_or(0));
        EXPECT_FALSE(toldInFront) << ways[i] << ": the app came in front, so the test proves nothing";
        // What the probe said of its focus, all written before its window was
        // seen hidden.
        std::string said;
        char bytes[256];
        for (pollfd readable{app->outputFd(), POLLIN, 0}; poll(&readable, 1, 0) > 0;) {
            const ssize_t got = read(app->outputFd(), bytes, sizeof bytes);
            if (got <= 0) break;
            said.append(bytes, static_cast<std::size_t>(got));
        }
        EXPECT_EQ(("\n" + said).find("\nactive\n"), std::string::npos)
            << ways[i] << ": the window took the focus, so the test proves nothing";
    }
    runtime->stop();
}

// A window the person puts over the others with the desktop's own means,
// kept above them or full screen, does not stand over the card: the card is
// over it again, from the desktop's own news (the runtime's looks never come
// here), or the window is taken out of the way.
class WaylandOverCardTest : public WaylandAppBlockingTest,
                            public testing::WithParamInterface<hosttest::OverOthers> {};

TEST_P(WaylandOverCardTest, WindowPutOverTheOthersDoesNotStandOverTheCard) {
    const auto ways = compositor->waysToStandOver();
    if (std::find(ways.begin(), ways.end(), GetParam()) == ways.end())
        GTEST_SKIP() << "the desktop offers a person no such means";
    auto app = startBlockedProbe();
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(runUntil([&] { return cardInPlace(); }))
        << "card at " << describeFrame(cardWindow());
    const auto [other, shownWindow] = startOtherProbe();
    ASSERT_TRUE(shownWindow);
    const auto otherWindow = otherTakesTheFront(*other);
    ASSERT_TRUE(otherWindow) << "the other app never took the front";
    compositor->standOver(*desktop, *otherWindow, GetParam());
    ASSERT_FALSE(HasFailure());
    EXPECT_TRUE(runUntil([&] {
        const auto shown = cardWindow();
        return cardInPlace() && compositor->stacksAbove(*desktop, shown->id, *otherWindow) == true;
    })) << "put over the others (" << hosttest::describe(GetParam())
        << "), the other app's window stands over the card: card at "
        << describeFrame(cardWindow()) << ", active "
        << desktop->titleOf(desktop->activeWindow().value_or(0));
    EXPECT_TRUE(probeHidden(app->pid()));
    runtime->stop();
}

INSTANTIATE_TEST_SUITE_P(Ways, WaylandOverCardTest,
                         testing::Values(hosttest::OverOthers::keptAbove,
                                         hosttest::OverOthers::fullScreen),
                         [](const auto& info) {
                             return std::string(info.param == hosttest::OverOthers::keptAbove
                                                    ? "KeptAbove"
                                                    : "FullScreen");
                         });

// Our helper inside the desktop turned off by the person while a blocked
// app is hidden under the card, and the app brought forward while it is off
// (before the app has turned it back on): once the helper is back, the app
// is hidden again under the card, with nothing else happening on the desktop
// (the runtime's looks never come). How long that took is kept in the
// test's record.
class WaylandHelperOffTest : public WaylandAppBlockingTest,
                             public testing::WithParamInterface<hosttest::HelperOff> {};

TEST_P(WaylandHelperOffTest, BlockedAppBroughtForwardMeanwhileIsHiddenOnTheHelpersReturn) {
    auto app = startBlockedProbe(true);
    ASSERT_FALSE(HasFailure());
    if (!compositor->turnHelperOffAndBringForward(GetParam(), *app))
        GTEST_SKIP() << "a person cannot turn our helper off so on this desktop";
    ASSERT_FALSE(HasFailure());
    std::optional<std::chrono::steady_clock::time_point> back;
    EXPECT_TRUE(runUntil([&] {
        if (!back && desktop->abilities().hidesApps) back = std::chrono::steady_clock::now();
        return back && probeHidden(app->pid()) && cardActive();
    })) << "the app brought forward while the helper was off was not hidden on its return: "
        << (back ? "back" : "not back") << ", hidden " << probeHidden(app->pid())
        << ", active " << desktop->titleOf(desktop->activeWindow().value_or(0));
    if (back)
        RecordProperty("helper_back_to_hidden_ms",
                       std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now() - *back)
                                          .count()));
    runtime->stop();
}

INSTANTIATE_TEST_SUITE_P(Ways, WaylandHelperOffTest,
                         testing::Values(hosttest::HelperOff::itsOwnSwitch,
                                         hosttest::HelperOff::everyOne),
                         [](const auto& info) {
                             return std::string(info.param == hosttest::HelperOff::itsOwnSwitch
                                                    ? "ItsOwnSwitch"
                                                    : "EveryOne");
                         });

struct WaylandBrowserCase {
    const char* name;
    TestBrowser::Kind kind;
    SupportedBrowser browser;
    // The ids the desktops give the browser's windows.
    std::vector<std::string> appIDs;
    // What its accessibility needs beside what TestBrowser gives it.
    std::vector<std::string> environment;
    // The end of its windows' titles.
    const char* titled;
};

const WaylandBrowserCase waylandBrowserCases[] = {
    {"Firefox", TestBrowser::Kind::firefox, SupportedBrowser::firefox, {"firefox-esr"},
     {"GNOME_ACCESSIBILITY=1"}, "Mozilla Firefox"},
    {"Chromium", TestBrowser::Kind::chromium, SupportedBrowser::chromium,
     {"chromium", "chromium-browser"}, {}, "Chromium"},
};

class WaylandBrowserCoverTest : public WaylandBlockingTest,
                                public testing::WithParamInterface<WaylandBrowserCase> {
protected:
    // What Tovren does when its page lists the browsers, access to
    // `browser` granted before. (The word it answers depends on other
    // processes of this user, such as other tests' browsers.)
    void grantedBefore(SupportedBrowser browser) {
        testkit::TempFolder folder("tovren-wayland-settings-");
        auto settings = std::make_shared<KeyValueSettings>(folder.path() / "settings.ini");
        settings->set("blocker.permission." + std::string(browser.rawValue()), "granted");
        DesktopBlockerSystem system(DesktopBlockerSystem::systemDesktop(), settings,
                                    std::make_shared<QALoginItem>());
        std::promise<void> listed;
        system.browsers([&](std::vector<BrowserPermission>) { listed.set_value(); });
        listed.get_future().wait();
    }

    // The runtime blocking `site`, reading tabs over the accessibility bus.
    void SetUp() override {
        WaylandBlockingTest::SetUp();
        if (HasFatalFailure()) return;
        tabs = std::make_unique<BrowserTabReader>(
            GLibMainQueue::main(), worker, waiter,
            [this](SupportedBrowser browser, std::int32_t pid,
                   std::optional<BrowserFrontWindow> window) {
                return lookup.read(browser, pid, window);
            });
        environment = std::make_unique<DesktopBlockerEnvironment>(*desktop, card, *tabs, waiter);
        runtime = std::make_unique<BlockerRuntime>(
            *core, *environment, BlockerRuntimeServices{waiter, timers, clockEvents},
            BlockerFirstBlockNote::inMemory(), [] {});
        setList(true, {site}, std::vector<BlockWindow>{daily(540, 720)});
    }

    std::string url(const char* host, const char* path) const {
        return std::string("http://") + host + ":" + std::to_string(pages.port()) + path;
    }

    // Starts the browser of `c` on `firstURL`, its accessibility on: as a
    // person starts it where it can be (`asAPerson`), else by its flag.
    std::unique_ptr<TestBrowser> startBrowser(const WaylandBrowserCase& c,
                                              const std::string& firstURL,
                                              bool likeAPerson = true) {
        auto environmentOfBrowser = compositor->clientEnvironment();
        environmentOfBrowser.insert(environmentOfBrowser.end(), c.environment.begin(),
                                    c.environment.end());
        // Chromium is started as a person starts it where the session keeps
        // the desktop's accessibility switch: with access granted in an
        // earlier session, Tovren's page listing the browsers turns the
        // switch on again before the browser starts (Chromium looks at it
        // only then).
        const bool asAPerson = likeAPerson && c.kind == TestBrowser::Kind::chromium &&
                               compositor->keepsAccessibilitySwitch();
        if (asAPerson) grantedBefore(c.browser);
        return std::make_unique<TestBrowser>(c.kind, profile.path(), firstURL,
                                             environmentOfBrowser, false,
                                             TestBrowser::Display::wayland,
                                             std::vector<std::string>{},
                                             asAPerson ? TestBrowser::Accessibility::asAPersonStartsIt
                                                       : TestBrowser::Accessibility::forced);
    }

    // The browser's window (not a menu or a bar of its own), shown; none
    // while it is minimised.
    std::optional<BlockerReturnPlacement::Window> browserWindow(const WaylandBrowserCase& c,
                                                                const TestBrowser& browser) {
        for (const auto& w : hosttest::windowsOfProcess(
                 *desktop, browser.pid(),
                 [&](const std::string& title) { return title.ends_with(c.titled); }))
            if (w.ordinary && !w.minimized && w.bounds.width > 200) return w;
        return std::nullopt;
    }

    SerialQueue worker{"com.quelvarion.tovren.test.browser-read"};
    AtspiBrowserLookup lookup;
    std::unique_ptr<BrowserTabReader> tabs;
    std::unique_ptr<DesktopBlockerEnvironment> environment;
    std::unique_ptr<BlockerRuntime> runtime;
    LoopbackPages pages;
    testkit::TempFolder profile{"tovren-wayland-browser-"};
};

TEST_P(WaylandBrowserCoverTest, BlockedSiteIsCoveredUntilTheTabLeaves) {
    const auto& c = GetParam();
    const auto started = startBrowser(c, url("example.org", "/"));
    const TestBrowser& browser = *started;
    const auto windowOf = [&] { return browserWindow(c, browser); };
    std::optional<BlockerReturnPlacement::Window> window;
    ASSERT_TRUE(runUntil([&] { return (window = windowOf()).has_value(); },
                         std::chrono::seconds(60)))
        << c.name << " showed no window; the desktop lists:" << describeWindows(*desktop)
        << "; " << browser.report();
    runtime->start();

    // Covered: the card lies over the browser's window where the desktop
    // places it, and is the active window. How long the blocked page was in
    // front first (the browser in front with the page's title) is kept in
    // the test's record for bench/browser_cover_wayland.sh.
    std::optional<BlockerReturnPlacement::Window> shown;
    // The card lies over the browser's window where the desktop places it.
    const auto coverOver = [&] {
        return shown && window && std::abs(shown->bounds.x - window->bounds.x) <= 2 &&
               std::abs(shown->bounds.y - window->bounds.y) <= 2 &&
               std::abs(shown->bounds.width - window->bounds.width) <= 2 &&
               std::abs(shown->bounds.height - window->bounds.height) <= 2;
    };
    std::optional<std::chrono::steady_clock::time_point> pageInFront;
    const auto covered = [&](const char* property) {
        auto lastAsked = std::chrono::steady_clock::now() - std::chrono::hours(1);
        pageInFront.reset();
        return runUntil(
            [&] {
                shown = cardWindow();
                window = windowOf();
                if (!pageInFront && !shown && window &&
                    desktop->titleOf(window->id).starts_with(LoopbackPages::title)) {
                    if (auto front = desktop->frontmost(); front && front->pid == browser.pid())
                        pageInFront = std::chrono::steady_clock::now();
                }
                if (runtime->enforcer().shownItemID() == site.id && coverOver()) {
                    if (pageInFront)
                        RecordProperty(property,
                                       std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                          std::chrono::steady_clock::now() - *pageInFront)
                                                          .count()));
                    return true;
                }
                // A window of another process may not be given the focus;
                // the person brings the browser forward again.
                if (!shown && std::chrono::steady_clock::now() - lastAsked > std::chrono::seconds(2)) {
                    for (const auto& id : c.appIDs) desktop->activate(id);
                    lastAsked = std::chrono::steady_clock::now();
                }
                return false;
            },
            std::chrono::seconds(60));
    };
    const auto notCovered = [&] {
        std::ostringstream told;
        told << "front "
             << (desktop->frontmost() ? desktop->frontmost()->bundleID : std::string("(none)"))
             << ", card " << describeFrame(shown) << " (shown for "
             << runtime->enforcer().shownItemID().value_or("nothing") << "), window "
             << describeFrame(window) << ", its tab " << [&] {
                    const std::string title = window ? desktop->titleOf(window->id) : "";
                    auto tab = AtspiBrowserLookup().read(c.browser, browser.pid(),
                                                         BrowserFrontWindow{std::nullopt, title});
                    return tab ? tab->url : "(none) in window \"" + title + "\"";
                }();
        return told.str();
    };
    ASSERT_TRUE(covered("page_in_front_to_cover_ms")) << "the tab was not covered; " << notCovered();
    EXPECT_TRUE(runUntil([&] { return cardActive(); })) << "the card was not brought to the front";

    // Back to Tovren from the card (its Escape), the browser then brought
    // forward again as from the overview or a dock: the page is covered
    // again, the browser's window and tab unchanged since the card went.
    // With no window of Tovren here the browser stays in front, and KWin's
    // news of it has the page covered again 50-100 ms after the card went:
    // the card that went is told by its window's id, which a card shown
    // anew does not have, not by a moment with no card that a busy machine
    // can miss.
    const auto coverBeforeBack = shown->id;
    runtime->backToTovren();
    ASSERT_TRUE(runUntil([&] {
        const auto now = cardWindow();
        return !now || now->id != coverBeforeBack;
    })) << "the card stayed after going back";
    EXPECT_TRUE(covered("page_back_in_front_to_cover_ms"))
        << "brought forward again after going back to Tovren, the tab was not covered; "
        << notCovered();

    // The covered window put over the others (sway: full screen; GNOME:
    // kept above, full screen) is under the card again, the person seeing
    // the card, which stayed all along: the same window, never withdrawn to
    // be shown anew. How long that took is kept in the test's record: the
    // desktop's news puts it back at once; without it, the next readings of
    // the tab do after seconds.
    for (const auto way : compositor->waysToStandOver()) {
        const auto coverBefore = shown->id;
        compositor->standOver(*desktop, window->id, way);
        ASSERT_FALSE(HasFailure()) << hosttest::describe(way);
        const auto madeToStandOver = std::chrono::steady_clock::now();
        EXPECT_TRUE(runUntil(
            [&] {
                shown = cardWindow();
                window = windowOf();
                return coverOver() && compositor->shows(shown->id).value_or(true);
            },
            std::chrono::seconds(20)))
            << "made to stand over (" << hosttest::describe(way)
            << "), the window stayed over the card: card "
            << describeFrame(shown) << ", window " << describeFrame(window);
        RecordProperty("stood_over_to_cover_ms",
                       std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now() - madeToStandOver)
                                          .count()));
        if (shown) {
            EXPECT_EQ(shown->id, coverBefore) << hosttest::describe(way) << ": the cover was withdrawn";
        }
    }

    // The cover put away with the desktop's own means, where the back-end
    // hears of it from the desktop (GNOME: sent to the next workspace by its
    // shortcut with the view going along and brought back, which leaves the
    // browser with the focus; sent there from the window menu; no longer on
    // every workspace or kept above; closed, also once no longer on every
    // workspace), is back over the page: the tab, unchanged, reads as covered
    // all the while, so no reading of it brings the card back. How long the
    // page showed is kept in the test's record.
    for (const auto& way : compositor->waysToPutAway()) {
        if (!compositor->putsBackAtOnce(way)) continue;
        shown = cardWindow();
        ASSERT_TRUE(shown) << way;
        compositor->putAway(shown->id, way);
        ASSERT_FALSE(HasFatalFailure()) << way;
        const auto putAway = std::chrono::steady_clock::now();
        EXPECT_TRUE(runUntil([&] {
            shown = cardWindow();
            window = windowOf();
            return runtime->enforcer().shownItemID() == site.id && coverOver() &&
                   compositor->shows(shown->id).value_or(true);
        })) << "put away (" << way << "), the cover stayed off the page: card "
            << describeFrame(shown) << " (shown "
            << (shown ? compositor->shows(shown->id).value_or(true) : false) << "), window "
            << describeFrame(window);
        RecordProperty(recordName(way, "_to_cover_ms"),
                       std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now() - putAway)
                                          .count()));
    }

    // A blocked app brought in front of the covered browser is hidden, and
    // the cover stays over the page all the while: the same card, never
    // moved away to tell of the app, which left the page readable until
    // the tab was read again. One browser is enough. Not on sway yet: there
    // the app brought back from the scratchpad into a tile beside the
    // covered browser is not hidden again.
    const BlockItem blockedProbe{"app:org.tovren.BlockedProbe", "Blocked Probe"};
    if (c.kind == TestBrowser::Kind::chromium && desktop->name() != "sway") {
        setList(true, {site, blockedProbe}, std::vector<BlockWindow>{daily(540, 720)});
        testkit::TempFolder probeRuntime("tovren-probe-runtime-");
        std::filesystem::permissions(probeRuntime.path(), std::filesystem::perms::owner_all);
        auto app = hosttest::launchWaylandProbe(compositor->socket(), probeRuntime.path(),
                                                "org.tovren.BlockedProbe");
        ASSERT_TRUE(runUntil([&] { return probeHidden(app->pid()); }, std::chrono::seconds(60)))
            << "the blocked app was not hidden";
        // The page out of sight: under the card (`cover` when given), or its
        // window minimised, as a browser on a blocked site beside the app in
        // front is.
        const auto outOfSight = [&](std::optional<std::uint32_t> cover) {
            shown = cardWindow();
            window = windowOf();
            return !window || (shown && (!cover || shown->id == *cover) && coverOver());
        };
        ASSERT_TRUE(runUntil([&] { return outOfSight(std::nullopt); }))
            << "the page showed beside the hidden app: card " << describeFrame(shown)
            << ", window " << describeFrame(window);
        std::optional<std::uint32_t> coverBefore;
        if (window) coverBefore = shown->id;
        bool broughtForward = false;
        auto watch = desktop->observeActivation([&](BlockerFrontmost f) {
            broughtForward |= f.pid == static_cast<std::int32_t>(app->pid());
        });
        ASSERT_TRUE(desktop->activate("org.tovren.BlockedProbe"));
        std::optional<std::string> left;
        EXPECT_TRUE(runUntil(
            [&] {
                if (!left && !outOfSight(coverBefore))
                    left = "card " + describeFrame(shown) + ", window " + describeFrame(window);
                return broughtForward && probeHidden(app->pid());
            },
            std::chrono::seconds(20)))
            << "the blocked app brought forward was not hidden again";
        EXPECT_FALSE(left) << "the page showed uncovered while the blocked app was in front: "
                           << left.value_or("");
        watch.reset();
    }

    pages.leave(url("other.example.net", "/away"));
    // Within the next readings of the tab, which a browser in a desktop on
    // two busy cores answers late. Where the page went out of sight beside
    // the blocked app with its window minimised, the card left is the app's,
    // which tells of the app and is not the tab's to take away.
    EXPECT_TRUE(runUntil([&] {
        return !cardWindow() || runtime->enforcer().shownItemID() == blockedProbe.id;
    }))
        << "the cover stayed after the tab left the host: card " << describeFrame(cardWindow())
        << " (shown for " << runtime->enforcer().shownItemID().value_or("nothing") << "), front "
        << (desktop->frontmost() ? desktop->frontmost()->bundleID : std::string("(none)"));
    runtime->stop();
    // As at the end of the app's test: the desktop goes last.
    runtime.reset();
    environment.reset();
    compositor->expectLetGo(std::move(desktop));
}

// The covered browser hidden by the person with the compositor's own means
// and brought back before its tab is read again (sway: into the scratchpad
// or to another workspace and back, the window then floating over the card
// with the focus), the card left as it was, put away or closed meanwhile:
// the card is over the page again within the tab's next two readings, each
// time it comes back. The card lying under the browser is not taken for a
// cover. How long the page was in front uncovered is kept in the test's
// record.
TEST_P(WaylandBrowserCoverTest, BrowserHiddenAndBroughtBackIsCoveredAgain) {
    const auto& c = GetParam();
    const auto ways = compositor->waysToHideAWindow();
    if (ways.empty())
        GTEST_SKIP() << "the desktop offers a person no way to hide a window and bring it back";
    const auto browser = startBrowser(c, url("example.org", "/"), false);
    std::optional<BlockerReturnPlacement::Window> window;
    ASSERT_TRUE(runUntil([&] { return (window = browserWindow(c, *browser)).has_value(); },
                         std::chrono::seconds(60)))
        << c.name << " showed no window; the desktop lists:" << describeWindows(*desktop)
        << "; " << browser->report();
    runtime->start();

    // The card over the browser's window for the site, above it, seen.
    std::optional<BlockerReturnPlacement::Window> shown;
    const auto covered = [&] {
        window = browserWindow(c, *browser);
        shown = cardWindow();
        return window && shown && runtime->enforcer().shownItemID() == site.id &&
               std::abs(shown->bounds.x - window->bounds.x) <= 2 &&
               std::abs(shown->bounds.y - window->bounds.y) <= 2 &&
               std::abs(shown->bounds.width - window->bounds.width) <= 2 &&
               std::abs(shown->bounds.height - window->bounds.height) <= 2 &&
               compositor->stacksAbove(*desktop, shown->id, window->id).value_or(true) &&
               compositor->shows(shown->id).value_or(true);
    };
    const auto notCovered = [&] {
        std::ostringstream told;
        told << "card " << describeFrame(shown) << " (shown for "
             << runtime->enforcer().shownItemID().value_or("nothing") << "), window "
             << describeFrame(window);
        if (shown && window) {
            told << ", card above it "
                 << compositor->stacksAbove(*desktop, shown->id, window->id).value_or(true)
                 << ", card seen " << compositor->shows(shown->id).value_or(true);
        }
        told << ", active " << desktop->titleOf(desktop->activeWindow().value_or(0));
        return told.str();
    };
    auto lastAsked = std::chrono::steady_clock::now() - std::chrono::hours(1);
    ASSERT_TRUE(runUntil(
        [&] {
            if (covered()) return true;
            // A window of another process may not be given the focus; the
            // person brings the browser forward again.
            if (std::chrono::steady_clock::now() - lastAsked > std::chrono::seconds(2)) {
                for (const auto& id : c.appIDs) desktop->activate(id);
                lastAsked = std::chrono::steady_clock::now();
            }
            return false;
        },
        std::chrono::seconds(60)))
        << "the tab was not covered; " << notCovered();

    const auto cardPutAway = compositor->waysToPutAway();
    for (const auto& way : ways) {
        // The card as it was, twice (the window then comes back where it came
        // back before), then put away or closed while the window is hidden.
        for (const std::string meanwhile : {"", "", "scratchpad", "kill"}) {
            if (!meanwhile.empty() &&
                std::find(cardPutAway.begin(), cardPutAway.end(), meanwhile) == cardPutAway.end())
                continue;
            SCOPED_TRACE(way + (meanwhile.empty() ? "" : ", the card meanwhile: " + meanwhile));
            ASSERT_TRUE(window && shown);
            const std::uint32_t hidden = window->id;
            // All at once: the host hears of the window back in front before
            // it reads the tab again.
            compositor->hideWindow(hidden, way);
            ASSERT_FALSE(HasFailure());
            if (!meanwhile.empty()) compositor->putAway(shown->id, meanwhile);
            ASSERT_FALSE(HasFailure());
            compositor->bringWindowBack(hidden, way);
            ASSERT_FALSE(HasFailure());
            const auto back = std::chrono::steady_clock::now();
            ASSERT_TRUE(runUntil(covered, std::chrono::seconds(20)))
                << "brought back, the page was not covered again; " << notCovered();
            std::string property = "hidden_" + way + (meanwhile.empty() ? "" : "_card_" + meanwhile) +
                                   "_back_to_cover_ms";
            std::replace(property.begin(), property.end(), ' ', '_');
            RecordProperty(property,
                           std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::chrono::steady_clock::now() - back)
                                              .count()));
        }
    }
    runtime->stop();
    // As at the end of the cover test: the desktop goes last.
    runtime.reset();
    environment.reset();
    compositor->expectLetGo(std::move(desktop));
}

// A blocked app brought back a third time within ten seconds while a site's
// cover is up gets its rest card, which takes the cover's place and stays
// when the desktop tells of the app in front after (the news of its window
// shown comes first, which judges it beside the cover). Walked on sway,
// whose window events tell of the window shown before the app in front is.
TEST_P(WaylandBrowserCoverTest, ARestWhileTheCoverIsUpShowsTheRestCard) {
    const auto& c = GetParam();
    if (desktop->name() != "sway")
        GTEST_SKIP() << "walked on sway, where a window shown is told before the app in front";
    const BlockItem blockedProbe{"app:org.tovren.BlockedProbe", "Blocked Probe"};
    setList(true, {site, blockedProbe}, std::vector<BlockWindow>{daily(540, 720)});
    const auto browser = startBrowser(c, url("example.org", "/"), false);
    ASSERT_TRUE(runUntil([&] { return browserWindow(c, *browser).has_value(); },
                         std::chrono::seconds(60)))
        << c.name << " showed no window; the desktop lists:" << describeWindows(*desktop)
        << "; " << browser->report();
    runtime->start();
    auto lastAsked = std::chrono::steady_clock::now() - std::chrono::hours(1);
    ASSERT_TRUE(runUntil(
        [&] {
            if (runtime->enforcer().shownBrowser() && cardWindow()) return true;
            // A window of another process may not be given the focus; the
            // person brings the browser forward again.
            if (std::chrono::steady_clock::now() - lastAsked > std::chrono::seconds(2)) {
                for (const auto& id : c.appIDs) desktop->activate(id);
                lastAsked = std::chrono::steady_clock::now();
            }
            return false;
        },
        std::chrono::seconds(60)))
        << "the tab was not covered; card for "
        << runtime->enforcer().shownItemID().value_or("nothing");

    testkit::TempFolder probeRuntime("tovren-probe-runtime-");
    std::filesystem::permissions(probeRuntime.path(), std::filesystem::perms::owner_all);
    auto app = hosttest::launchWaylandProbe(compositor->socket(), probeRuntime.path(),
                                            "org.tovren.BlockedProbe");
    ASSERT_TRUE(runUntil([&] { return probeHidden(app->pid()); }, std::chrono::seconds(60)))
        << "the blocked app was not hidden";
    const auto returns = [&] {
        const auto& counted = runtime->enforcer().tracker().hiddenAt();
        const auto found = counted.find(blockedProbe.id.substr(std::string("app:").size()));
        return found == counted.end() ? std::size_t{0} : found->second.size();
    };
    const auto restShown = [&] {
        return runtime->enforcer().showsRest() && card.isVisible() && !card.browser() &&
               card.content() && card.content()->restUntil &&
               card.stage() == BlockerReturnStage::rest() && cardWindow();
    };
    for (std::size_t back = 1; back <= 3; ++back) {
        SCOPED_TRACE(back);
        ASSERT_TRUE(desktop->activate("org.tovren.BlockedProbe"));
        // Hidden again the first two times; the third time it stays, under
        // the rest card.
        ASSERT_TRUE(runUntil(
            [&] {
                if (returns() < back) return false;
                return back < 3 ? probeHidden(app->pid()) : !probeHidden(app->pid()) && restShown();
            },
            std::chrono::seconds(30)))
            << "brought back " << back << " times (returns counted: " << returns()
            << "): hidden " << probeHidden(app->pid()) << ", card for "
            << runtime->enforcer().shownItemID().value_or("nothing")
            << (runtime->enforcer().showsRest() ? " (a rest)" : "") << ", shown "
            << card.isVisible();
    }
    // The news of the app in front, which may come after, leaves it up.
    EXPECT_FALSE(runUntil([&] { return !restShown(); }, std::chrono::seconds(2)))
        << "the rest card went: the card shows "
        << runtime->enforcer().shownItemID().value_or("nothing");
    runtime->stop();
}

// A blocked site in a browser's window shown beside another app's window in
// front (sway: tiled beside it), which never has the focus, is put out of
// view: the window is minimised, and the app in front keeps the front.
TEST_P(WaylandBrowserCoverTest, BlockedSiteBesideTheWindowInFrontIsPutAway) {
    const auto& c = GetParam();
    if (!compositor->listsShownWindows())
        GTEST_SKIP() << "this desktop's back-end judges only the window in front";
    // Started with its accessibility forced on: the cover test above walks
    // the way a person turns it on.
    const auto browser = startBrowser(c, url("example.org", "/"), false);
    // Its window once it shows the page (Chromium on GNOME shows an
    // "Untitled" one first).
    std::optional<BlockerReturnPlacement::Window> window;
    ASSERT_TRUE(runUntil(
        [&] {
            window = browserWindow(c, *browser);
            return window && desktop->titleOf(window->id).starts_with(LoopbackPages::title);
        },
        std::chrono::seconds(60)))
        << c.name << " showed no page: "
        << (window ? "window \"" + desktop->titleOf(window->id) + "\"" : std::string("no window"));
    // The page is on the accessibility bus before another app comes over it
    // and blocking starts: Chromium puts its page there once its window has
    // had the focus, which GNOME may not give a window of another process at
    // its start (the person brings it forward); until then no reading of the
    // window beside could find it.
    // One lookup for every reading, as the host keeps one: on a loaded
    // machine a lookup's first reading may take longer than a reading may.
    AtspiBrowserLookup pageLookup;
    const auto tabOf = [&] {
        auto tab = pageLookup.read(
            c.browser, browser->pid(), BrowserFrontWindow{std::nullopt, desktop->titleOf(window->id)});
        return tab ? tab->url : std::string("(none)");
    };
    auto lastAsked = std::chrono::steady_clock::now() - std::chrono::hours(1);
    ASSERT_TRUE(runUntil(
        [&] {
            if (tabOf().find("example.org") != std::string::npos) return true;
            if (std::chrono::steady_clock::now() - lastAsked > std::chrono::seconds(2)) {
                for (const auto& id : c.appIDs) desktop->activate(id);
                lastAsked = std::chrono::steady_clock::now();
            }
            return false;
        },
        std::chrono::seconds(60)))
        << c.name << "'s page is not on the accessibility bus: " << tabOf() << " in window \""
        << desktop->titleOf(window->id) << "\"";
    testkit::TempFolder probeRuntime("tovren-probe-runtime-");
    std::filesystem::permissions(probeRuntime.path(), std::filesystem::perms::owner_all);
    auto other = hosttest::launchWaylandProbe(compositor->socket(), probeRuntime.path(),
                                              "org.tovren.OtherProbe");
    const auto otherWindow = otherTakesTheFront(*other);
    ASSERT_TRUE(otherWindow) << "the other app never took the front";
    runtime->start();

    const auto minimised = [&] {
        for (const auto& w : hosttest::windowsOfProcess(
                 *desktop, browser->pid(),
                 [&](const std::string& title) { return title.ends_with(c.titled); }))
            if (w.id == window->id) return w.minimized;
        return false;
    };
    EXPECT_TRUE(runUntil(minimised, std::chrono::seconds(60)))
        << "the blocked page beside the window in front stayed in view: window \""
        << desktop->titleOf(window->id) << "\", its tab " << tabOf() << ", front "
        << (desktop->frontmost() ? desktop->frontmost()->bundleID : std::string("(none)"));
    EXPECT_EQ(desktop->frontWindow(), otherWindow) << "the app in front lost the front";
    runtime->stop();
}

INSTANTIATE_TEST_SUITE_P(Browsers, WaylandBrowserCoverTest, testing::ValuesIn(waylandBrowserCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tovren
