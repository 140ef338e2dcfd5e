// The blocker host on a real X11 desktop (Xvfb, openbox, the accessibility
// bus): a blocked app brought to the front is iconified and the card shows,
// placed and drawn where it belongs.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include "BlockerHostFakes.h"
#include "EngineTest.h"
#include "testkit/desktop/PrivateDesktop.h"
#include "NotificationWatch.h"
#include "OwnWindow.h"
#include "Screenshot.h"
#include "X11Facts.h"
#include "blocker/host/BlockerReturnText.h"
#include "blocker/host/BlockerReturnWindow.h"
#include "blocker/host/BlockerRuntime.h"
#include "blocker/host/BrowserTabReading.h"
#include "blocker/host/DesktopBlockerEnvironment.h"
#include "blocker/host/GLibBlockerWaits.h"
#include "blocker/host/x11/X11Desktop.h"
#include "platform/ChildProcess.h"

#include <algorithm>
#include <filesystem>
#include <fstream>

// Last: Xlib's macros clash with names in the headers above.
#include <gdk/x11/gdkx.h>

namespace tovren {
namespace {

using testkit::PrivateDesktop;
using testkit::runUntil;
using testkit::runUntilAsking;
using hosttest::Screenshot;
using hosttest::X11Facts;
using hosttest::hexID;
using hosttest::runTool;


constexpr const char* notificationDaemon = "/usr/lib/notification-daemon/notification-daemon";

class DesktopHostTest : public blockertest::EngineTest {
protected:
    PrivateDesktop& desktop = PrivateDesktop::shared();
    bool gtkReady = gtk_init_check();
    X11Desktop x11;
    std::vector<BlockerReturnAction> actions;
    BlockerReturnWindow card{[] { return BlockerTimeFormat(BlockerTimeFormat::twentyFour); },
                             [this](BlockerReturnAction a) { actions.push_back(a); }};
    hosttest::NoTabs tabs;
    ContinuousBlockerWait waiter;
    DesktopBlockerEnvironment environment{x11, card, tabs, waiter};
    GLibBlockerTimers timers;
    SystemBlockerClockEvents clockEvents;
    std::unique_ptr<BlockerRuntime> runtime;

    const BlockItem probe{"app:org.tovren.BlockedProbe", "Blocked Probe"};
    static constexpr const char* ownClass = "org.tovren.HostTest";

    void SetUp() override {
        ASSERT_TRUE(gtkReady);
        ASSERT_TRUE(x11.available());
        // The card's window carries an app's class, as in Tovren, where the
        // shell names its windows: the card is a window an app can be named
        // for, never to be taken for the app in front.
        gdk_x11_display_set_program_class(gdk_display_get_default(), ownClass);
        runtime = std::make_unique<BlockerRuntime>(
            *core, environment, BlockerRuntimeServices{waiter, timers, clockEvents},
            BlockerFirstBlockNote::inMemory(), [] {});
    }
    void TearDown() override {
        if (runtime) runtime->stop();
    }

    std::optional<BlockerReturnPlacement::Window> windowOf(pid_t pid) {
        for (const auto& w : x11.windows()) {
            if (w.pid == pid) return w;
        }
        return std::nullopt;
    }

    // The card's window as the window manager lists it.
    std::optional<BlockerReturnPlacement::Window> cardWindow() {
        for (const auto& w : x11.windows()) {
            if (w.pid == getpid() && x11.titleOf(w.id) == BlockerReturnText::cardLabel) return w;
        }
        return std::nullopt;
    }

    // The blocked probe hidden and its card shown, placed where it stays:
    // the card's window and place.
    const BlockItem eyes{"app:XEyes", "Eyes"};

    // xeyes (a window that never takes the keyboard), blocked and started:
    // hidden at launch, its card shown; none when it was not.
    std::optional<std::pair<std::shared_ptr<ChildProcess>, BlockerReturnPlacement::Window>>
    eyesHiddenAtLaunch() {
        setList(true, {eyes}, std::vector<BlockWindow>{daily(540, 720)});
        runtime->start();
        auto app = desktop.launch("/usr/bin/xeyes", {"-geometry", "300x200+300+300"});
        std::optional<BlockerReturnPlacement::Window> window;
        if (!runUntil([&] {
                window = windowOf(app->pid());
                return window && window->minimized && card.isVisible();
            }))
            return std::nullopt;
        return std::make_pair(app, *window);
    }

    std::optional<std::pair<std::uint32_t, BrowserBounds>> probeHiddenWithItsCard(
        const std::shared_ptr<ChildProcess>& app) {
        if (!runUntil([&] { return windowOf(app->pid()).has_value(); })) return std::nullopt;
        if (!activateProbeUntil([&] { return card.isVisible(); })) return std::nullopt;
        std::optional<BlockerReturnPlacement::Window> shown;
        if (!runUntil([&] {
                shown = cardWindow();
                auto facts = shown ? X11Facts::of(shown->id) : std::nullopt;
                return facts && facts->viewable && facts->bounds.width == 440 &&
                       facts->has("_NET_WM_STATE_ABOVE");
            }))
            return std::nullopt;
        return std::make_pair(shown->id, X11Facts::of(shown->id)->bounds);
    }

    // Brings the probe's window to the front until `done` holds, asking
    // again now and then: a window manager may pass over a request that
    // comes while it is still taking the window on.
    bool activateProbeUntil(const std::function<bool()>& done) {
        return runUntilAsking(done, [&] { x11.activate("org.tovren.BlockedProbe"); });
    }

    // Brings `app`'s window back whenever it is hidden until `done` holds,
    // asking again now and then: the window manager may pass over a
    // request.
    bool bringBackUntil(pid_t app, const std::function<bool()>& done) {
        return runUntilAsking(done, [&] {
            const auto window = windowOf(app);
            if (window && window->minimized)
                runTool("/usr/bin/xdotool", {"windowactivate", hexID(window->id)});
        });
    }
};

TEST_F(DesktopHostTest, BlockedAppIsIconifiedAndTheCardIsCentred) {
    setList(true, {probe}, std::vector<BlockWindow>{daily(540, 720)});
    runtime->start();

    auto app = desktop.launch(TOVREN_BLOCKER_PROBE, {"org.tovren.BlockedProbe", "500", "400"});
    // Brought to the front as a person would (the window manager may not
    // give a new window the focus on its own).
    ASSERT_TRUE(runUntil([&] { return windowOf(app->pid()).has_value(); }));
    ASSERT_TRUE(activateProbeUntil([&] {
        auto w = windowOf(app->pid());
        return w && w->minimized;
    })) << "the blocked app was not iconified; front: "
        << (x11.frontmost() ? x11.frontmost()->bundleID : "(none)") << ", probe window "
        << (windowOf(app->pid()) ? "shown" : "missing") << ", card shown " << card.isVisible();
    ASSERT_TRUE(runUntil([&] { return card.isVisible(); })) << "no card";
    EXPECT_EQ(runtime->enforcer().shownItemID(), probe.id);
    ASSERT_TRUE(card.content());
    EXPECT_EQ(card.content()->itemName, "Blocked Probe");
    EXPECT_EQ(card.stage(), BlockerReturnStage::blocked());

    // Where the window manager really put it: 440 wide, centred on the
    // 1600 x 1000 display.
    std::optional<BlockerReturnPlacement::Window> placed;
    ASSERT_TRUE(runUntil([&] {
        placed = windowOf(getpid());
        return placed && placed->bounds.width == 440 &&
               std::abs(placed->bounds.x + 220 - 800) <= 1 &&
               std::abs(placed->bounds.y + placed->bounds.height / 2 - 500) <= 1;
    })) << "card at "
        << (placed ? placed->bounds.x : -1) << "," << (placed ? placed->bounds.y : -1) << " size "
        << (placed ? placed->bounds.width : -1) << "x" << (placed ? placed->bounds.height : -1);
    EXPECT_GT(placed->bounds.height, 200);

    // The picture: the light card surface fills exactly that rectangle, and
    // the back button is the 320 x 36 dark-green bar centred in it.
    const BrowserBounds area = placed->bounds;
    // Pictured once the card has drawn itself.
    std::optional<Screenshot> shot;
    ASSERT_TRUE(runUntil([&] {
        shot = Screenshot::take(desktop.folder() / "app-card.png");
        return shot && shot->boxOf(0x1F2213, area);
    })) << "the card never showed in a picture";
    auto surface = shot->boxOf(0xFFFFFF, area);
    ASSERT_TRUE(surface);
    EXPECT_NEAR(surface->width, 440, 2);
    EXPECT_NEAR(surface->height, area.height, 2);
    auto back = shot->boxOf(0x1F2213, area);
    ASSERT_TRUE(back) << "no back button in the picture";
    EXPECT_NEAR(back->width, 320, 2);
    EXPECT_NEAR(back->height, 36, 2);
    EXPECT_NEAR(back->x + back->width / 2, area.x + 220, 2);

    // Escape on the card goes back; Return does nothing.
    gtk_window_present(GTK_WINDOW(card.window()));
    ASSERT_TRUE(runUntil([&] { return x11.activeWindow() == card.heldID(); }));
    auto key = [&](const char* name) {
        auto r = ChildProcess::run({"/usr/bin/xdotool", {"key", name}}, std::chrono::seconds(5));
        ASSERT_TRUE(r);
    };
    key("Return");
    runUntil([] { return false; }, std::chrono::milliseconds(200));
    EXPECT_TRUE(actions.empty());
    key("Escape");
    ASSERT_TRUE(runUntil([&] { return !actions.empty(); }));
    EXPECT_EQ(actions, std::vector<BlockerReturnAction>{BlockerReturnAction::back});

    runtime->stop();
    EXPECT_FALSE(card.isVisible());
}

TEST_F(DesktopHostTest, PassCountsDownOnTheCardAndBringsTheAppBack) {
    setList(true, {probe}, std::vector<BlockWindow>{daily(540, 720)});
    runtime->start();
    auto app = desktop.launch(TOVREN_BLOCKER_PROBE, {"org.tovren.BlockedProbe", "500", "400"});
    ASSERT_TRUE(runUntil([&] { return windowOf(app->pid()).has_value(); }));
    ASSERT_TRUE(activateProbeUntil([&] { return card.isVisible(); })) << "no card";

    // The pass: the card counts down on the real timer, then offers to open.
    runtime->beginPassWait();
    EXPECT_EQ(card.stage(), BlockerReturnStage::waiting(10));
    clock->advance(4);
    ASSERT_TRUE(runUntil([&] { return card.stage() == BlockerReturnStage::waiting(6); }));
    clock->advance(6);
    ASSERT_TRUE(runUntil([&] { return card.stage() == BlockerReturnStage::confirm(); }));

    // Granted: the card goes and the app comes back to the front.
    EXPECT_TRUE(runtime->grantPass());
    EXPECT_FALSE(card.content());
    const BlockerFrontmost expected{"org.tovren.BlockedProbe",
                                    static_cast<std::int32_t>(app->pid())};
    ASSERT_TRUE(runUntil([&] {
        auto w = windowOf(app->pid());
        return w && !w->minimized && x11.frontmost() == expected;
    })) << "the app did not come back";
    EXPECT_FALSE(core->evaluate(false).blockedItems.contains(probe.id));
}

// Whatever the window manager is asked to do with the card (openbox offers
// sending it to another desktop, the layers, full screen and minimising
// whatever the card asks for), it is back in its place, above the others on
// the desktop in view, at once.
TEST_F(DesktopHostTest, TheCardComesBackWhateverTheWindowManagerIsAsked) {
    setList(true, {probe}, std::vector<BlockWindow>{daily(540, 720)});
    runtime->start();
    auto app = desktop.launch(TOVREN_BLOCKER_PROBE, {"org.tovren.BlockedProbe", "500", "400"});
    auto shown = probeHiddenWithItsCard(app);
    ASSERT_TRUE(shown) << "no card for the blocked app";
    const auto [id, where] = *shown;
    const auto back = [&, id = id, where = where] {
        auto facts = X11Facts::of(id);
        return facts && facts->shownAt(where) && facts->has("_NET_WM_STATE_ABOVE");
    };

    struct Ask {
        const char* what;
        const char* program;
        std::vector<std::string> arguments;
    };
    const std::string cardID = hexID(id);
    for (const Ask& ask : {
             Ask{"sent to another desktop", "/usr/bin/wmctrl", {"-i", "-r", cardID, "-t", "1"}},
             Ask{"put beneath the others", "/usr/bin/wmctrl", {"-i", "-r", cardID, "-b", "add,below"}},
             Ask{"taken off the top", "/usr/bin/wmctrl", {"-i", "-r", cardID, "-b", "remove,above"}},
             Ask{"made full screen", "/usr/bin/wmctrl",
                 {"-i", "-r", cardID, "-b", "add,fullscreen"}},
             Ask{"minimised", "/usr/bin/xdotool", {"windowminimize", cardID}},
             Ask{"moved", "/usr/bin/xdotool", {"windowmove", cardID, "20", "30"}},
             Ask{"resized", "/usr/bin/xdotool", {"windowsize", cardID, "900", "700"}},
             Ask{"unmapped", "/usr/bin/xdotool", {"windowunmap", cardID}},
         }) {
        ASSERT_TRUE(runTool(ask.program, ask.arguments)) << ask.what;
        EXPECT_TRUE(runUntil(back, std::chrono::seconds(5))) << "the card stayed " << ask.what;
    }
    EXPECT_EQ(runtime->enforcer().shownItemID(), probe.id);
    EXPECT_TRUE(card.isVisible());
}

// The card of an app that quits goes with it.
TEST_F(DesktopHostTest, TheCardOfAnAppThatHasGoneIsWithdrawn) {
    setList(true, {probe}, std::vector<BlockWindow>{daily(540, 720)});
    runtime->start();
    auto app = desktop.launch(TOVREN_BLOCKER_PROBE, {"org.tovren.BlockedProbe", "500", "400"});
    ASSERT_TRUE(probeHiddenWithItsCard(app)) << "no card for the blocked app";
    app->stop(std::chrono::seconds(3));
    EXPECT_TRUE(runUntil([&] { return !card.isVisible(); }, std::chrono::seconds(5)))
        << "the card stayed after its app had gone";
    EXPECT_FALSE(runtime->enforcer().shownItemID());
}

// An app whose window never takes the keyboard (xeyes), hidden at launch,
// brought back as a task bar does: hidden again, the card still over it.
TEST_F(DesktopHostTest, AHiddenAppThatNeverTakesFocusIsHiddenAgainWhenActivated) {
    auto launched = eyesHiddenAtLaunch();
    ASSERT_TRUE(launched) << "xeyes was not hidden at launch";
    auto [app, hidden] = *launched;
    std::optional<BlockerReturnPlacement::Window> window = hidden;
    EXPECT_EQ(runtime->enforcer().shownItemID(), eyes.id);
    ASSERT_FALSE(runtime->enforcer().tracker().hiddenAt().contains("XEyes"));

    // The card, above every window, is named for an app.
    ASSERT_EQ(x11.appIDOf(card.heldID()), ownClass);

    // Exit code aside: xdotool complains of a window that takes no focus.
    // Asked again while it stays hidden and no return is seen: the window
    // manager may pass over a request.
    auto lastAsked = std::chrono::steady_clock::now() - std::chrono::hours(1);
    EXPECT_TRUE(runUntil([&] {
        auto now = windowOf(app->pid());
        const bool returned = runtime->enforcer().tracker().hiddenAt().contains("XEyes");
        if (returned && now && now->minimized) return true;
        if (!returned && now && now->minimized &&
            std::chrono::steady_clock::now() - lastAsked > std::chrono::seconds(2)) {
            runTool("/usr/bin/xdotool", {"windowactivate", hexID(window->id)});
            lastAsked = std::chrono::steady_clock::now();
        }
        return false;
    })) << "xeyes came back and stayed: its return was "
        << (runtime->enforcer().tracker().hiddenAt().contains("XEyes") ? "" : "not ") << "seen";
    EXPECT_TRUE(card.isVisible());
    EXPECT_EQ(runtime->enforcer().shownItemID(), eyes.id);
}

// Another app's window given the focus over the card, kept above the others
// or full screen (which the window manager stacks above every window kept
// above): the card is back over it at once.
TEST_F(DesktopHostTest, NoWindowKeptAboveOrFullScreenStaysOverTheCard) {
    setList(true, {probe}, std::vector<BlockWindow>{daily(540, 720)});
    runtime->start();
    auto app = desktop.launch(TOVREN_BLOCKER_PROBE, {"org.tovren.BlockedProbe", "500", "400"});
    auto shown = probeHiddenWithItsCard(app);
    ASSERT_TRUE(shown) << "no card for the blocked app";
    const std::uint32_t cardID = shown->first;

    auto other = desktop.launch(TOVREN_BLOCKER_PROBE, {"org.tovren.AllowedProbe", "800", "600"});
    std::optional<std::uint32_t> otherID;
    ASSERT_TRUE(runUntil([&] {
        if (auto w = windowOf(other->pid())) otherID = w->id;
        return otherID.has_value();
    }));
    // Over the card's middle.
    ASSERT_TRUE(runTool("/usr/bin/xdotool", {"windowmove", hexID(*otherID), "400", "200"}));
    // Whether the card is stacked over the other window.
    const auto cardOnTop = [&] {
        std::optional<std::size_t> card, over;
        const auto windows = x11.windows();
        for (std::size_t i = 0; i < windows.size(); ++i) {
            if (windows[i].id == cardID) card = i;
            if (windows[i].id == *otherID) over = i;
        }
        return card && over && *card < *over;
    };
    struct Ask {
        const char* what;
        const char* state;
    };
    for (const Ask& ask : {Ask{"kept above", "above"}, Ask{"full screen", "fullscreen"}}) {
        SCOPED_TRACE(ask.what);
        ASSERT_TRUE(runTool("/usr/bin/wmctrl",
                            {"-i", "-r", hexID(*otherID), "-b", std::string("add,") + ask.state}));
        // Given the focus and raised, as a click on it would.
        ASSERT_TRUE(runTool("/usr/bin/wmctrl", {"-i", "-a", hexID(*otherID)}));
        ASSERT_TRUE(runUntil([&] {
            auto facts = X11Facts::of(*otherID);
            return x11.activeWindow() == *otherID && facts &&
                   facts->has(std::string("_NET_WM_STATE_") +
                              (ask.state == std::string("above") ? "ABOVE" : "FULLSCREEN"));
        })) << "the window manager did not do it";
        EXPECT_TRUE(runUntil(cardOnTop, std::chrono::seconds(10)))
            << "the other window stayed over the card";
        ASSERT_TRUE(runTool("/usr/bin/wmctrl",
                            {"-i", "-r", hexID(*otherID), "-b", std::string("remove,") + ask.state}));
    }
    EXPECT_TRUE(card.isVisible());
}


// An app brought back again and again (xeyes, as a task bar brings it) gets
// a rest, which the card and a desktop notification both tell.
TEST_F(DesktopHostTest, ARestIsToldOnTheCardAndInANotification) {
    hosttest::NotificationWatch notices(std::getenv("DBUS_SESSION_BUS_ADDRESS"));
    // A desktop's notification service, as an X11 session runs one.
    auto service = desktop.launch(notificationDaemon, {});
    GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
    ASSERT_TRUE(bus);
    ASSERT_TRUE(runUntil([&] { return hosttest::nameOwned(bus.get(), "org.freedesktop.Notifications"); }))
        << notificationDaemon << " did not take the notification service's name";
    hosttest::RegisteredApplication registered("org.tovren.HostTest");
    ASSERT_TRUE(registered.registered());
    auto launched = eyesHiddenAtLaunch();
    ASSERT_TRUE(launched) << "xeyes was not hidden at launch";
    auto app = launched->first;

    // Brought back each time it is hidden: each return is counted once, and
    // the third gets a rest.
    const auto returns = [&]() -> std::size_t {
        const auto& seen = runtime->enforcer().tracker().hiddenAt();
        auto found = seen.find("XEyes");
        return found == seen.end() ? 0 : found->second.size();
    };
    for (std::size_t time = 1; time <= 3; ++time) {
        SCOPED_TRACE(time);
        ASSERT_TRUE(bringBackUntil(app->pid(), [&] { return returns() >= time; }))
            << "its return was not seen";
        EXPECT_EQ(returns(), time);
    }
    EXPECT_TRUE(runtime->enforcer().showsRest());
    EXPECT_EQ(card.stage(), BlockerReturnStage::rest());
    ASSERT_TRUE(card.content());
    EXPECT_EQ(card.content()->itemName, "Eyes");
    EXPECT_TRUE(runUntil([&] {
        const auto shown = notices.accepted();
        return std::find(shown.begin(), shown.end(), "Eyes keeps coming back.") != shown.end();
    })) << "no notification told of the rest; refused: " << testing::PrintToString(notices.refused());
}


// A browser's tab that reads as a blocked page: the window the host reads
// (its place, as the window manager lists it) shows it, in any process named
// as the browser.
class BlockedPageTabs final : public BrowserTabReading {
public:
    void read(SupportedBrowser, std::int32_t pid, std::optional<BrowserFrontWindow> window,
              std::function<void(std::optional<BrowserTab>)> completion) override {
        if (!window || !window->bounds) {
            completion(std::nullopt);
            return;
        }
        completion(BrowserTab{pid, 1, 1, "https://example.org/", *window->bounds, false, true});
    }
};

// The rest card shows whatever card was up before: a blocked app brought back
// a third time while a blocked page's cover is up (xeyes, which never takes
// the keyboard, as a task bar brings it) is told of on the card as well as
// in the notification, and the card stays once the desktop's news of it have
// been handled.
TEST_F(DesktopHostTest, ARestIsToldOnTheCardWhileABrowsersCoverIsUp) {
    const auto entries = desktop.folder() / "browser-entries";
    std::filesystem::create_directories(entries);
    std::ofstream(entries / "firefox-esr.desktop")
        << "[Desktop Entry]\nType=Application\nName=Firefox ESR\nExec=" << TOVREN_BLOCKER_PROBE
        << " firefox-esr 800 600\n";
    X11Desktop named(std::vector<std::string>{entries.string()});
    BlockedPageTabs pages;
    BlockerReturnWindow browserCard{[] { return BlockerTimeFormat(BlockerTimeFormat::twentyFour); },
                                    [](BlockerReturnAction) {}};
    DesktopBlockerEnvironment namedEnvironment{named, browserCard, pages, waiter};
    BlockerRuntime namedRuntime(*core, namedEnvironment,
                                BlockerRuntimeServices{waiter, timers, clockEvents},
                                BlockerFirstBlockNote::inMemory(), [] {});
    setList(true, {site, eyes}, std::vector<BlockWindow>{daily(540, 720)});
    auto browser = desktop.launch(TOVREN_BLOCKER_PROBE, {"firefox-esr", "800", "600"});
    ASSERT_TRUE(runUntil([&] { return windowOf(browser->pid()).has_value(); }));
    namedRuntime.start();
    // Brought to the front as a person would: its page is covered.
    ASSERT_TRUE(runUntilAsking(
        [&] { return namedRuntime.enforcer().shownBrowser() && browserCard.isVisible(); },
        [&] { named.activate("firefox-esr"); }))
        << "the page was not covered; front "
        << (named.frontmost() ? named.frontmost()->bundleID : "(none)");

    auto app = desktop.launch("/usr/bin/xeyes", {"-geometry", "300x200+300+300"});
    std::optional<BlockerReturnPlacement::Window> window;
    ASSERT_TRUE(runUntil([&] {
        window = windowOf(app->pid());
        return window && window->minimized;
    })) << "xeyes was not hidden at launch";
    const auto returns = [&]() -> std::size_t {
        const auto& seen = namedRuntime.enforcer().tracker().hiddenAt();
        auto found = seen.find("XEyes");
        return found == seen.end() ? 0 : found->second.size();
    };
    // Told after the runtime, which watches from its start: once told here,
    // the runtime has handled the same news.
    int eyesToldInFront = 0;
    auto watch = named.observeActivation([&](const BlockerFrontmost& front) {
        if (front.bundleID == "XEyes") ++eyesToldInFront;
    });
    int toldBeforeTheRest = 0;
    for (std::size_t time = 1; time <= 3; ++time) {
        SCOPED_TRACE(time);
        toldBeforeTheRest = eyesToldInFront;
        ASSERT_TRUE(bringBackUntil(app->pid(), [&] { return returns() >= time; }))
            << "its return was not seen";
    }
    // The rest card, over xeyes in front, up once the runtime has handled
    // the news of xeyes in front (the news of its window shown and of it in
    // front may come in either order).
    const auto restShown = [&] {
        return namedRuntime.enforcer().showsRest() && browserCard.isVisible() &&
               browserCard.content() && browserCard.content()->itemName == "Eyes" &&
               browserCard.stage() == BlockerReturnStage::rest() && !browserCard.browser();
    };
    EXPECT_TRUE(runUntil([&] { return eyesToldInFront > toldBeforeTheRest && restShown(); }))
        << "no rest card: the card shows "
        << namedRuntime.enforcer().shownItemID().value_or("nothing") << ", shown "
        << browserCard.isVisible() << ", xeyes told in front "
        << eyesToldInFront - toldBeforeTheRest << " times since its third return, front "
        << (named.frontmost() ? named.frontmost()->bundleID : "(none)");
    watch.reset();
    namedRuntime.stop();
}

// Windows of blocked apps that are not in front are hidden too: one shown
// beside the window in front when blocking starts, and one mapped beneath
// the others later.
TEST_F(DesktopHostTest, BlockedAppsWindowsBesideTheOneInFrontAreHidden) {
    const BlockItem below{"app:Sidelined", "Sidelined"};
    setList(true, {probe, below}, std::vector<BlockWindow>{daily(540, 720)});
    auto blocked = desktop.launch(TOVREN_BLOCKER_PROBE, {"org.tovren.BlockedProbe", "300", "200"});
    ASSERT_TRUE(runUntil([&] { return windowOf(blocked->pid()).has_value(); }));
    auto allowed = desktop.launch(TOVREN_BLOCKER_PROBE, {"org.tovren.AllowedProbe", "300", "200"});
    const BlockerFrontmost allowedFront{"org.tovren.AllowedProbe",
                                        static_cast<std::int32_t>(allowed->pid())};
    ASSERT_TRUE(runUntilAsking(
        [&] {
            auto w = windowOf(blocked->pid());
            return x11.frontmost() == allowedFront && w && !w->minimized;
        },
        [&] { x11.activate(allowedFront.bundleID); }))
        << "the allowed app did not come in front of the blocked one";

    runtime->start();
    EXPECT_TRUE(runUntil([&] {
        auto w = windowOf(blocked->pid());
        return w && w->minimized && card.isVisible();
    })) << "the blocked app beside the one in front stayed shown";
    EXPECT_EQ(runtime->enforcer().shownItemID(), probe.id);

    // Mapped beneath the others (kept below): never in front.
    hosttest::OwnWindow sidelined(
        {.instance = "Sidelined", .className = "Sidelined", .x = 900, .y = 100, .below = true});
    ASSERT_TRUE(sidelined.made());
    EXPECT_TRUE(runUntil([&] {
        for (const auto& w : x11.windows()) {
            if (w.id == sidelined.id()) return w.minimized;
        }
        return false;
    })) << "the blocked window mapped beneath the others stayed shown";
    EXPECT_EQ(x11.frontmost(), allowedFront);
}

// An app is named by its process's program, whatever it was started with:
// another window class than the one its entry gives it, other arguments than
// its entry's, or none; where entries share the program, the arguments the
// process carries and the window's class tell them apart.
TEST_F(DesktopHostTest, ABlockedAppIsNamedByItsProgramWhateverItWasStartedWith) {
    const std::string probeProgram = TOVREN_BLOCKER_PROBE;
    struct Launch {
        std::string program;
        std::vector<std::string> arguments;
        bool hidden;
    };
    struct Case {
        const char* what;
        // The entries installed: file name and text after the header.
        std::vector<std::pair<std::string, std::string>> entries;
        std::vector<Launch> launches;
    };
    const std::vector<Case> cases = {
        {"under another class",
         {{"probe", "Exec=/usr/bin/xeyes -name Probe\nStartupWMClass=Probe\n"}},
         {{"/usr/bin/xeyes", {"-name", "Other", "-geometry", "300x200+300+300"}, true}}},
        {"with other arguments than its entry's",
         {{"probe", "Exec=" + probeProgram + " Probe probe 400 300\n"}},
         {{probeProgram, {"org.tovren.Elsewhere", "300", "200"}, true}}},
        {"with arguments its entry has none of",
         {{"probe", "Exec=" + probeProgram + "\n"}},
         {{probeProgram, {"org.tovren.Elsewhere", "300", "200"}, true}}},
        {"beside another entry of its program",
         {{"probe", "Exec=" + probeProgram + " Probe 400 300\n"},
          {"other", "Exec=" + probeProgram + " Other 400 300\n"
                    "StartupWMClass=org.tovren.Elsewhere\n"}},
         {{probeProgram, {"Probe", "400", "300"}, true},
          {probeProgram, {"org.tovren.Elsewhere", "300", "200"}, false}}},
    };
    int number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto entries = desktop.folder() / ("probe-entries-" + std::to_string(++number));
        std::filesystem::create_directories(entries);
        for (const auto& [name, text] : c.entries) {
            std::ofstream(entries / (name + ".desktop"))
                << "[Desktop Entry]\nType=Application\nName=" << name << "\n" << text;
        }
        // Started, and their windows shown, before blocking starts: all of
        // them are judged at its first look.
        std::vector<std::pair<std::shared_ptr<ChildProcess>, bool>> apps;
        for (const Launch& launch : c.launches) {
            apps.emplace_back(desktop.launch(launch.program, launch.arguments), launch.hidden);
        }
        ASSERT_TRUE(runUntil([&] {
            return std::all_of(apps.begin(), apps.end(),
                               [&](const auto& app) { return windowOf(app.first->pid()).has_value(); });
        })) << "a window did not show";

        X11Desktop named(std::vector<std::string>{entries.string()});
        BlockerReturnWindow probeCard{
            [] { return BlockerTimeFormat(BlockerTimeFormat::twentyFour); },
            [](BlockerReturnAction) {}};
        DesktopBlockerEnvironment namedEnvironment{named, probeCard, tabs, waiter};
        BlockerRuntime namedRuntime(*core, namedEnvironment,
                                    BlockerRuntimeServices{waiter, timers, clockEvents},
                                    BlockerFirstBlockNote::inMemory(), [] {});
        setList(true, {BlockItem{"app:probe", "Probe"}}, std::vector<BlockWindow>{daily(540, 720)});
        namedRuntime.start();
        const auto minimised = [&](const std::shared_ptr<ChildProcess>& app) {
            auto w = windowOf(app->pid());
            return w && w->minimized;
        };
        EXPECT_TRUE(runUntil([&] {
            return probeCard.isVisible() &&
                   std::all_of(apps.begin(), apps.end(), [&](const auto& app) {
                       return !app.second || minimised(app.first);
                   });
        })) << "the blocked app was not hidden";
        EXPECT_EQ(namedRuntime.enforcer().shownItemID(), std::optional<std::string>("app:probe"));
        for (const auto& [app, hidden] : apps) {
            if (!hidden) {
                EXPECT_FALSE(minimised(app)) << "the other entry's app was hidden";
            }
        }
        namedRuntime.stop();
    }
}

}  // namespace
}  // namespace tovren
