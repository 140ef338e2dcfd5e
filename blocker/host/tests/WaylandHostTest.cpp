// The blocker's runtime over the Wayland back-ends, with real compositors:
// a blocked app brought to the front there is hidden and the card shows.
// The card itself is this process's GTK window on the tests' X display; the
// blocked app is a Wayland client of the compositor.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "EngineTest.h"
#include "HeadlessKwin.h"
#include "HeadlessSway.h"
#include "testkit/desktop/PrivateDesktop.h"
#include "WaylandProbe.h"
#include "blocker/host/BlockerReturnWindow.h"
#include "blocker/host/BlockerRuntime.h"
#include "blocker/host/BrowserTabReading.h"
#include "blocker/host/DesktopBlockerEnvironment.h"
#include "blocker/host/GLibBlockerWaits.h"
#include "blocker/host/kwin/KwinDesktop.h"
#include "blocker/host/wlroots/WlrootsDesktop.h"
#include "platform/ChildProcess.h"
#include "testkit/MissingComponent.h"
#include "testkit/TempFolder.h"

namespace tovren {
namespace {

using hosttest::launchWaylandProbe;
using testkit::PrivateDesktop;
using testkit::runUntil;

class WaylandHostNoTabs final : public BrowserTabReading {
public:
    void read(SupportedBrowser, std::int32_t, std::optional<BrowserFrontWindow>,
              std::function<void(std::optional<BrowserTab>)> completion) override {
        completion(std::nullopt);
    }
};

class WaylandHostTest : public blockertest::EngineTest {
protected:
    PrivateDesktop& x = PrivateDesktop::shared();
    bool gtkReady = gtk_init_check();
    BlockerReturnWindow card{[] { return BlockerTimeFormat(BlockerTimeFormat::twentyFour); },
                             [](BlockerReturnAction) {}};
    WaylandHostNoTabs tabs;
    ContinuousBlockerWait waiter;
    GLibBlockerTimers timers;
    SystemBlockerClockEvents clockEvents;
    testkit::TempFolder probeRuntime{"tovren-probe-runtime-"};
    const BlockItem probe{"app:org.tovren.BlockedProbe", "Blocked Probe"};

    // Blocks the probe, starts the runtime over `desktop`, starts the probe
    // on `socket`, and checks that it is hidden and the card shows.
    void blockProbeOn(DesktopSession& desktop, const std::filesystem::path& socket) {
        ASSERT_TRUE(gtkReady);
        std::filesystem::permissions(probeRuntime.path(), std::filesystem::perms::owner_all);
        DesktopBlockerEnvironment environment{desktop, card, tabs, waiter};
        BlockerRuntime runtime(*core, environment,
                               BlockerRuntimeServices{waiter, timers, clockEvents},
                               BlockerFirstBlockNote::inMemory(), [] {});
        setList(true, {probe}, std::vector<BlockWindow>{daily(540, 720)});
        runtime.start();
        auto app = launchWaylandProbe(socket, probeRuntime.path());
        auto probeHidden = [&] {
            for (const auto& w : desktop.windows()) {
                if (desktop.titleOf(w.id) == "Blocked probe") return w.minimized;
            }
            return false;
        };
        EXPECT_TRUE(runUntil(probeHidden)) << "the blocked app was not hidden";
        EXPECT_TRUE(runUntil([&] { return card.isVisible(); })) << "no card";
        EXPECT_EQ(runtime.enforcer().shownItemID(), probe.id);
        runtime.stop();
        EXPECT_FALSE(card.isVisible());
    }
};

TEST_F(WaylandHostTest, BlockedAppInKwinIsMinimisedAndTheCardShows) {
    hosttest::HeadlessKwin kwin;
    if (!kwin.started()) TOVREN_SKIP_MISSING("KWin cannot start here: " + kwin.failure());
    KwinDesktop desktop(kwin.bus(), TOVREN_KWIN_SCRIPT, std::vector<std::string>{});
    ASSERT_TRUE(desktop.available());
    blockProbeOn(desktop, kwin.socket());
}

TEST_F(WaylandHostTest, BlockedAppInSwayIsHiddenAndTheCardShows) {
    hosttest::HeadlessSway sway;
    if (!sway.started()) TOVREN_SKIP_MISSING("headless sway cannot start here: " + sway.failure());
    WlrootsDesktop desktop(sway.socket().string(), sway.ipcSocket().string(),
                           std::vector<std::string>{});
    ASSERT_TRUE(desktop.available());
    blockProbeOn(desktop, sway.socket());
}

}  // namespace
}  // namespace tovren
