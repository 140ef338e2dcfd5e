// The blocker's runtime over the Wayland back-end of this run's compositor
// (DesktopOfThisRun), as the app runs it: a blocked app brought to the front
// is hidden under the card, which is active over it, and hidden again when
// brought back; a blocked site in Firefox ESR under Wayland is covered, and
// the cover goes when the tab leaves the host, where the desktop tells the
// browser window's frame (GNOME Shell, KWin). The card is this process's
// GTK window on the compositor's own display, so that the compositor places
// it as it would the app's; the address bar is read over the accessibility
// bus of the compositor's session.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <cmath>

#include "DesktopOfThisRun.h"
#include "EngineTest.h"
#include "LoopbackPages.h"
#include "TestBrowser.h"
#include "WaylandProbe.h"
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

class WaylandBlockingNoTabs final : public BrowserTabReading {
public:
    void read(SupportedBrowser, std::int32_t, std::optional<BrowserFrontWindow>,
              std::function<void(std::optional<BrowserTab>)> completion) override {
        completion(std::nullopt);
    }
};

std::string describeFrame(const std::optional<BlockerReturnPlacement::Window>& w) {
    if (!w) return "none";
    return std::to_string(w->bounds.x) + "," + std::to_string(w->bounds.y) + " " +
           std::to_string(w->bounds.width) + "x" + std::to_string(w->bounds.height);
}

class WaylandBlockingTest : public blockertest::EngineTest {
protected:
    void SetUp() override {
        const auto& run = desktopOfThisRun();
        ASSERT_TRUE(run.failure.empty()) << run.failure;
        compositor = run.compositor;
        ASSERT_TRUE(gtk_init_check()) << "GTK cannot open the compositor's display";
        desktop = compositor->connect();
        ASSERT_TRUE(desktop);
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

    hosttest::CompositorUnderTest* compositor = nullptr;
    std::unique_ptr<DesktopSession> desktop;
    BlockerReturnWindow card{[] { return BlockerTimeFormat(BlockerTimeFormat::twentyFour); },
                             [](BlockerReturnAction) {}};
    ContinuousBlockerWait waiter;
    GLibBlockerTimers timers;
    SystemBlockerClockEvents clockEvents;
};

TEST_F(WaylandBlockingTest, BlockedAppIsHiddenUnderTheActiveCardAndAgainWhenBroughtBack) {
    testkit::TempFolder probeRuntime("tovren-probe-runtime-");
    std::filesystem::permissions(probeRuntime.path(), std::filesystem::perms::owner_all);
    WaylandBlockingNoTabs tabs;
    DesktopBlockerEnvironment environment{*desktop, card, tabs, waiter};
    BlockerRuntime runtime(*core, environment, BlockerRuntimeServices{waiter, timers, clockEvents},
                           BlockerFirstBlockNote::inMemory(), [] {});
    const BlockItem probe{"app:org.tovren.BlockedProbe", "Blocked Probe"};
    setList(true, {probe}, std::vector<BlockWindow>{daily(540, 720)});
    runtime.start();

    auto app = hosttest::launchWaylandProbe(compositor->socket(), probeRuntime.path());
    const auto probeHidden = [&] {
        const auto windows = hosttest::windowsOfProcess(
            *desktop, static_cast<std::int32_t>(app->pid()),
            [](const std::string& title) { return title == "Blocked probe"; });
        return !windows.empty() &&
               std::all_of(windows.begin(), windows.end(), [](const auto& w) { return w.minimized; });
    };
    ASSERT_TRUE(runUntil(probeHidden, std::chrono::seconds(60))) << "the blocked app was not hidden";
    ASSERT_TRUE(runUntil([&] { return card.isVisible(); })) << "no card";
    EXPECT_EQ(runtime.enforcer().shownItemID(), probe.id);
    EXPECT_TRUE(runUntil(
        [&] { return cardActive() && compositor->holdsHidden("org.tovren.BlockedProbe").value_or(true); }))
        << "the card is not the active window over the hidden app; active "
        << desktop->titleOf(desktop->activeWindow().value_or(0));

    // Brought back as from a dock: it comes to the front, and is hidden
    // again under the card.
    const BlockerFrontmost back{"org.tovren.BlockedProbe", static_cast<std::int32_t>(app->pid())};
    // Seen back: told of as the front app, or found shown before the
    // blocker hid it again (it may be quicker than either).
    bool cameBack = false;
    auto watch = desktop->observeActivation([&](BlockerFrontmost f) { cameBack |= f == back; });
    ASSERT_TRUE(desktop->activate(back.bundleID));
    EXPECT_TRUE(runUntil(
        [&] {
            cameBack = cameBack || !probeHidden();
            return cameBack && probeHidden() && card.isVisible() && cardActive();
        },
        std::chrono::seconds(60)))
        << (cameBack ? "the app brought back was not hidden again under the card"
                     : "the app never came back to the front")
        << ": hidden " << probeHidden() << " (by the compositor "
        << compositor->holdsHidden("org.tovren.BlockedProbe").value_or(true) << "), card shown "
        << card.isVisible() << ", active "
        << desktop->titleOf(desktop->activeWindow().value_or(0));
    watch.reset();
    runtime.stop();
    EXPECT_FALSE(card.isVisible());
    compositor->expectLetGo(std::move(desktop));
}

TEST_F(WaylandBlockingTest, BlockedSiteInFirefoxIsCoveredUntilTheTabLeaves) {
    SerialQueue worker("com.quelvarion.tovren.test.browser-read");
    AtspiBrowserLookup lookup;
    BrowserTabReader tabs(GLibMainQueue::main(), worker, waiter,
                          [&lookup](SupportedBrowser browser, std::int32_t pid,
                                    std::optional<BrowserFrontWindow> window) {
                              return lookup.read(browser, pid, window);
                          });
    DesktopBlockerEnvironment environment{*desktop, card, tabs, waiter};
    BlockerRuntime runtime(*core, environment, BlockerRuntimeServices{waiter, timers, clockEvents},
                           BlockerFirstBlockNote::inMemory(), [] {});
    setList(true, {site}, std::vector<BlockWindow>{daily(540, 720)});

    LoopbackPages pages;
    const auto url = [&](const char* host, const char* path) {
        return std::string("http://") + host + ":" + std::to_string(pages.port()) + path;
    };
    testkit::TempFolder profile("tovren-wayland-firefox-");
    auto environmentOfFirefox = compositor->clientEnvironment();
    environmentOfFirefox.push_back("GNOME_ACCESSIBILITY=1");
    TestBrowser firefox(TestBrowser::Kind::firefox, profile.path(), url("example.org", "/"),
                        environmentOfFirefox, false, TestBrowser::Display::wayland);
    const auto windowOf = [&]() -> std::optional<BlockerReturnPlacement::Window> {
        for (const auto& w : hosttest::windowsOfProcess(
                 *desktop, firefox.pid(),
                 [](const std::string& title) { return title.ends_with("Mozilla Firefox"); }))
            if (w.ordinary && !w.minimized && (w.bounds.width > 200 || w.bounds.width == 0))
                return w;
        return std::nullopt;
    };
    std::optional<BlockerReturnPlacement::Window> window;
    ASSERT_TRUE(runUntil([&] { return (window = windowOf()).has_value(); },
                         std::chrono::seconds(60)))
        << "Firefox showed no window";
    const bool placed = compositor->abilities().placesCardOverWindows;
    if (!placed) {
        // A desktop that tells no window frames (sway) gets no cover over a
        // site yet: there the blocker reads the tab the person is on, and
        // follows it when it leaves.
        // Read as the blocker reads it, without its time limit: the machine
        // may be busy.
        const auto tabNow = [&] {
            auto tab = lookup.read(SupportedBrowser::firefox, firefox.pid());
            return tab ? tab->url : std::string();
        };
        EXPECT_TRUE(runUntil([&] { return tabNow().starts_with(url("example.org", "")); },
                             std::chrono::seconds(60)))
            << "the tab read is " << tabNow();
        pages.leave(url("other.example.net", "/away"));
        EXPECT_TRUE(runUntil([&] { return tabNow().starts_with(url("other.example.net", "")); },
                             std::chrono::seconds(60)))
            << "the tab read is " << tabNow();
        return;
    }
    runtime.start();

    // Covered: the card lies over the browser's window where the desktop
    // places it, and is the active window.
    std::optional<BlockerReturnPlacement::Window> shown;
    auto lastAsked = std::chrono::steady_clock::now() - std::chrono::hours(1);
    ASSERT_TRUE(runUntil(
        [&] {
            shown = cardWindow();
            window = windowOf();
            const bool over = shown && window && std::abs(shown->bounds.x - window->bounds.x) <= 2 &&
                              std::abs(shown->bounds.y - window->bounds.y) <= 2 &&
                              std::abs(shown->bounds.width - window->bounds.width) <= 2 &&
                              std::abs(shown->bounds.height - window->bounds.height) <= 2;
            if (runtime.enforcer().shownItemID() == site.id && over) return true;
            // A window of another process may not be given the focus.
            if (!shown && std::chrono::steady_clock::now() - lastAsked > std::chrono::seconds(2)) {
                desktop->activate("firefox-esr");
                lastAsked = std::chrono::steady_clock::now();
            }
            return false;
        },
        std::chrono::seconds(60)))
        << "the tab was not covered; front "
        << (desktop->frontmost() ? desktop->frontmost()->bundleID : std::string("(none)"))
        << ", card " << describeFrame(shown) << " (shown for "
        << runtime.enforcer().shownItemID().value_or("nothing") << "), window "
        << describeFrame(window)
        << ", its tab " << [&] {
               auto tab = AtspiBrowserLookup().read(SupportedBrowser::firefox, firefox.pid());
               return tab ? tab->url : std::string("(none)");
           }();
    EXPECT_TRUE(runUntil([&] { return cardActive(); })) << "the card was not brought to the front";

    pages.leave(url("other.example.net", "/away"));
    EXPECT_TRUE(runUntil([&] { return !cardWindow(); }, std::chrono::seconds(20)))
        << "the cover stayed after the tab left the host";
    runtime.stop();
    compositor->expectLetGo(std::move(desktop));
}

}  // namespace
}  // namespace tovren
