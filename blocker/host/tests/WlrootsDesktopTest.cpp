// The front app, hiding and activating on a real wlroots compositor (a
// headless sway) through the foreign-toplevel protocol.
#include <gtest/gtest.h>

#include <unistd.h>

#include "HeadlessSway.h"
#include "testkit/desktop/PrivateDesktop.h"
#include "WaylandProbe.h"
#include "blocker/host/wlroots/SwayIpc.h"
#include "blocker/host/wlroots/WlrootsDesktop.h"
#include "platform/ChildProcess.h"
#include "testkit/TempFolder.h"

namespace tovren {
namespace {

using hosttest::HeadlessSway;
using hosttest::launchWaylandProbe;
using testkit::runUntil;

TEST(WlrootsDesktopTest, WithoutACompositorNothingIsSeenOrHidden) {
    WlrootsDesktop desktop(std::string("/nonexistent/wayland-9"));
    EXPECT_FALSE(desktop.available());
    EXPECT_EQ(desktop.abilities(), DesktopAbilities{});
    EXPECT_FALSE(desktop.frontmost());
    EXPECT_FALSE(desktop.hide("org.example.App"));
    EXPECT_FALSE(desktop.activate("org.example.App"));
    EXPECT_TRUE(desktop.windows().empty());
    EXPECT_FALSE(WlrootsDesktop::offeredOn(std::string("/nonexistent/wayland-9")));
}

TEST(WlrootsDesktopTest, FrontAppIsSeenHiddenAndBroughtBackInSway) {
    HeadlessSway sway;
    if (!sway.started()) GTEST_SKIP() << "headless sway cannot start here: " << sway.failure();
    testkit::TempFolder runtime("tovren-probe-runtime-");
    std::filesystem::permissions(runtime.path(), std::filesystem::perms::owner_all);
    EXPECT_TRUE(WlrootsDesktop::offeredOn(sway.socket().string()));

    auto desktop = std::make_unique<WlrootsDesktop>(
        sway.socket().string(), sway.ipcSocket().string(), std::vector<std::string>{});
    ASSERT_TRUE(desktop->available()) << "root could not bind the toplevel manager";
    EXPECT_EQ(desktop->abilities(), (DesktopAbilities{true, true, false, false}));

    std::vector<BlockerFrontmost> activations;
    auto watch = desktop->observeActivation([&](BlockerFrontmost f) { activations.push_back(f); });

    auto probe = launchWaylandProbe(sway.socket(), runtime.path());
    // sway's tree names the process the protocol does not.
    const BlockerFrontmost expected{"org.tovren.BlockedProbe",
                                    static_cast<std::int32_t>(probe->pid())};
    ASSERT_TRUE(runUntil([&] { return desktop->frontmost() == expected; }))
        << "the probe never came to the front";
    ASSERT_TRUE(runUntil([&] { return !activations.empty(); }));
    EXPECT_EQ(activations.back(), expected);
    const auto window = desktop->frontWindow();
    ASSERT_TRUE(window);
    EXPECT_EQ(desktop->activeWindow(), window);
    EXPECT_EQ(desktop->titleOf(*window), "Blocked probe");

    // What sway itself says: the probe's window is in its scratchpad.
    auto ipc = SwayIpc::at(sway.ipcSocket().string());
    ASSERT_TRUE(ipc);
    auto inScratchpad = [&] {
        for (const auto& view : ipc->views().value_or(std::vector<SwayIpc::View>{})) {
            if (view.appID == expected.bundleID) return view.inScratchpad;
        }
        return false;
    };
    auto minimized = [&] {
        for (const auto& w : desktop->windows()) {
            if (w.id == *window) return w.minimized && inScratchpad();
        }
        return false;
    };
    EXPECT_FALSE(desktop->hide("org.tovren.blockedprobe")) << "ids compare exactly";
    EXPECT_TRUE(desktop->hide(expected.bundleID));
    ASSERT_TRUE(runUntil(minimized)) << "the probe was not minimised";
    EXPECT_NE(desktop->frontmost(), expected) << "a minimised window is not in front";

    EXPECT_TRUE(desktop->activate(expected.bundleID));
    ASSERT_TRUE(runUntil([&] { return !minimized() && desktop->frontmost() == expected; }))
        << "the probe did not come back";

    EXPECT_FALSE(inScratchpad());

    // Dropped, the desktop lets go of its connection and everything on it
    // (sway may close the short IPC connections of the steps above at the
    // same time: at least one fewer).
    watch.reset();
    const int socketsWith = hosttest::openSocketsOf(sway.process().pid());
    desktop.reset();
    EXPECT_TRUE(runUntil([&] {
        return hosttest::openSocketsOf(sway.process().pid()) <= socketsWith - 1;
    })) << "sway still holds the connection: " << socketsWith << " sockets before, "
         << hosttest::openSocketsOf(sway.process().pid()) << " after";
}

}  // namespace
}  // namespace tovren
