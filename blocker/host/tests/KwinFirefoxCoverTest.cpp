// Firefox under Wayland in a headless KWin: a loopback page whose host is
// blocked is covered by the card, which our KWin script keeps over the
// browser's window, and the cover goes when the tab leaves the host. The
// card is this process's GTK window on KWin's own Wayland display, so that
// KWin places it as it would the app's.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <stdlib.h>
#include <unistd.h>

#include <cmath>

#include "EngineTest.h"
#include "HeadlessKwin.h"
#include "LoopbackPages.h"
#include "testkit/desktop/PrivateDesktop.h"
#include "TestBrowser.h"
#include "blocker/host/AtspiBrowserLookup.h"
#include "blocker/host/BlockerReturnText.h"
#include "blocker/host/BlockerReturnWindow.h"
#include "blocker/host/BlockerRuntime.h"
#include "blocker/host/BrowserTabReader.h"
#include "blocker/host/DesktopBlockerEnvironment.h"
#include "blocker/host/GLibBlockerWaits.h"
#include "blocker/host/kwin/KwinDesktop.h"
#include "platform/GLibMainQueue.h"
#include "support/SerialQueue.h"
#include "testkit/MissingComponent.h"

namespace tovren {
namespace {

using hosttest::HeadlessKwin;
using hosttest::LoopbackPages;
using testkit::PrivateDesktop;
using testkit::runUntil;
using hosttest::TestBrowser;

// KWin's Wayland display made GTK's default while the test runs (new
// windows open there), the tests' X display again afterwards.
class KwinDefaultDisplay {
public:
    // GDK_BACKEND is set only around the open, so that GDK takes the socket's name for a Wayland
    // display; windows follow the default display afterwards, not the variable. If the open fails
    // the default stays untouched and opened() is false.
    explicit KwinDefaultDisplay(const std::filesystem::path& socket) {
        const char* backend = getenv("GDK_BACKEND");
        // Copied because the setenv below may invalidate the pointer getenv gave. An unset
        // variable is told from an empty one by backend itself, so it can be unset again.
        const std::string saved = backend ? backend : "";
        setenv("GDK_BACKEND", "wayland", 1);
        display_ = gdk_display_open(socket.c_str());
        if (backend)
            setenv("GDK_BACKEND", saved.c_str(), 1);
        else
            unsetenv("GDK_BACKEND");
        if (!display_) return;
        previous_ = gdk_display_get_default();
        gdk_display_manager_set_default_display(gdk_display_manager_get(), display_);
    }
    // The earlier default goes back before the display is closed, so that GDK is not left with a
    // closed one as its default. Windows opened on this display must be gone by then.
    ~KwinDefaultDisplay() {
        if (!display_) return;
        if (previous_)
            gdk_display_manager_set_default_display(gdk_display_manager_get(), previous_);
        gdk_display_close(display_);
    }
    KwinDefaultDisplay(const KwinDefaultDisplay&) = delete;
    KwinDefaultDisplay& operator=(const KwinDefaultDisplay&) = delete;
    bool opened() const { return display_ != nullptr; }

private:
    GdkDisplay* display_ = nullptr;
    GdkDisplay* previous_ = nullptr;
};

class KwinFirefoxCoverTest : public blockertest::EngineTest {
protected:
    // Members are initialised in this order, so the private desktop is asked for before GTK
    // initialises.
    PrivateDesktop& x = PrivateDesktop::shared();
    bool gtkReady = gtk_init_check();
};

TEST_F(KwinFirefoxCoverTest, BlockedSiteInFirefoxUnderWaylandIsCovered) {
    ASSERT_TRUE(gtkReady);
    HeadlessKwin kwin;
    if (!kwin.started()) TOVREN_SKIP_MISSING("KWin cannot start here: " + kwin.failure());
    // Declared after kwin and before the card: locals are destroyed in reverse, so the card goes
    // first, then this connection, then the compositor it talks to.
    KwinDefaultDisplay onKwin(kwin.socket());
    ASSERT_TRUE(onKwin.opened()) << "GTK cannot open KWin's display";
    KwinDesktop desktop(kwin.bus(), TOVREN_KWIN_SCRIPT, std::vector<std::string>{});
    ASSERT_TRUE(desktop.available());

    BlockerReturnWindow card{[] { return BlockerTimeFormat(BlockerTimeFormat::twentyFour); },
                             [](BlockerReturnAction) {}};
    ContinuousBlockerWait waiter;
    GLibBlockerTimers timers;
    SystemBlockerClockEvents clockEvents;
    SerialQueue worker("com.quelvarion.tovren.test.browser-read");
    // The tab reader's callback holds this by reference, so it is declared first and outlives the
    // reader.
    AtspiBrowserLookup lookup;
    BrowserTabReader tabs(GLibMainQueue::main(), worker, waiter,
                          [&lookup](SupportedBrowser browser, std::int32_t pid,
                                    std::optional<BrowserFrontWindow> window) {
                              return lookup.read(browser, pid, window);
                          });
    DesktopBlockerEnvironment environment{desktop, card, tabs, waiter};
    BlockerRuntime runtime(*core, environment, BlockerRuntimeServices{waiter, timers, clockEvents},
                           BlockerFirstBlockNote::inMemory(), [] {});
    setList(true, {site}, std::vector<BlockWindow>{daily(540, 720)});

    LoopbackPages pages;
    const auto url = [&](const char* host, const char* path) {
        return std::string("http://") + host + ":" + std::to_string(pages.port()) + path;
    };
    // The variables put Firefox on the same KWin as the card, with the socket's full path as its
    // display, and turn on the accessibility tree the tab's address is read from. Being declared
    // after the pages, the browser is destroyed before their server.
    TestBrowser firefox(TestBrowser::Kind::firefox, x.folder() / "kwin-firefox",
                        url("example.org", "/"),
                        {"MOZ_ENABLE_WAYLAND=1", "GNOME_ACCESSIBILITY=1", "GDK_BACKEND=wayland",
                         "WAYLAND_DISPLAY=" + kwin.socket().string()});
    // The first ordinary window that is not minimized and is wider than 200 stands for the
    // browser; one exactly 200 wide is passed over.
    const auto windowOf = [&](pid_t pid) -> std::optional<BlockerReturnPlacement::Window> {
        for (const auto& w : desktop.windowsOf(pid))
            if (w.ordinary && !w.minimized && w.bounds.width > 200) return w;
        return std::nullopt;
    };
    // The card is a window of this very process, so it is looked up by our own pid and told from
    // other windows by its title. A minimized card counts as none.
    const auto cardWindow = [&]() -> std::optional<BlockerReturnPlacement::Window> {
        for (const auto& w : desktop.windowsOf(getpid()))
            if (desktop.titleOf(w.id) == BlockerReturnText::cardLabel && !w.minimized) return w;
        return std::nullopt;
    };
    std::optional<BlockerReturnPlacement::Window> window;
    ASSERT_TRUE(runUntil([&] { return (window = windowOf(firefox.pid())).has_value(); },
                         std::chrono::seconds(60)))
        << "Firefox showed no window in KWin";
    runtime.start();

    // Covered: the card lies over the browser's window.
    std::optional<BlockerReturnPlacement::Window> shown;
    // An hour back, so that the first pass without a card asks for the focus at once rather than
    // after two seconds.
    auto lastAsked = std::chrono::steady_clock::now() - std::chrono::hours(1);
    ASSERT_TRUE(runUntil(
        [&] {
            // Both windows are read again on each pass, since either may still move or resize.
            // Each edge and size may differ by 2: with the window at x 100, a card at 102 matches
            // and one at 103 does not. The last values stay in the outer variables for the failure
            // message.
            shown = cardWindow();
            window = windowOf(firefox.pid());
            if (shown && window && std::abs(shown->bounds.x - window->bounds.x) <= 2 &&
                std::abs(shown->bounds.y - window->bounds.y) <= 2 &&
                std::abs(shown->bounds.width - window->bounds.width) <= 2 &&
                std::abs(shown->bounds.height - window->bounds.height) <= 2)
                return true;
            // A window of another process may not be given the focus.
            if (!shown && std::chrono::steady_clock::now() - lastAsked > std::chrono::seconds(2)) {
                // Asked again at most every two seconds, and only while no card is shown, as
                // raising the browser later could put it in front of its cover.
                desktop.activate("firefox-esr");
                lastAsked = std::chrono::steady_clock::now();
            }
            return false;
        },
        std::chrono::seconds(60)))
        << "the tab was not covered; front "
        << (desktop.frontmost() ? desktop.frontmost()->bundleID : std::string("(none)"))
        << ", card "
        << (shown ? std::to_string(shown->bounds.x) + "," + std::to_string(shown->bounds.y) + " " +
                        std::to_string(shown->bounds.width) + "x" +
                        std::to_string(shown->bounds.height)
                  : std::string("none"))
        << ", window "
        << (window ? std::to_string(window->bounds.x) + "," + std::to_string(window->bounds.y) +
                         " " + std::to_string(window->bounds.width) + "x" +
                         std::to_string(window->bounds.height)
                   : std::string("none"))
        << ", its tab " << [&] {
               // A lookup of its own, made only when the assertion fails, since gtest evaluates
               // the streamed message only then.
               auto tab = AtspiBrowserLookup().read(SupportedBrowser::firefox, firefox.pid());
               return tab ? tab->url : std::string("(none)");
           }();
    // shown holds a value here: the wait above succeeds only with both windows found.
    EXPECT_EQ(desktop.activeWindow(), shown->id) << "the card was not brought to the front";

    // The page asks /go every 150 ms and goes to the address it gets, so the tab changes host
    // without any input to the browser.
    pages.leave(url("other.example.net", "/away"));
    EXPECT_TRUE(runUntil([&] { return !cardWindow(); }, std::chrono::seconds(20)))
        << "the cover stayed after the tab left the host";
    // Stopped while the desktop, card, waits and timers it was given still exist.
    runtime.stop();
}

}  // namespace
}  // namespace tovren
