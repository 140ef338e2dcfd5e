// The front app, hiding and activating under each Wayland compositor whose
// back-end speaks to it directly (KWin through our script, sway through the
// foreign-toplevel protocol): one walk, the same steps for each.
#include <gtest/gtest.h>

#include "CompositorUnderTest.h"
#include "WaylandProbe.h"
#include "platform/ChildProcess.h"
#include "testkit/MissingComponent.h"
#include "testkit/TempFolder.h"
#include "testkit/desktop/PrivateDesktop.h"

namespace tovren {
namespace {

using hosttest::CompositorUnderTest;
using hosttest::launchWaylandProbe;
using testkit::runUntil;

// One row of the parameter table. `start` is a plain function pointer, so a compositor starts only
// inside the running test, not when the tests are registered.
struct Compositor {
    const char* name;
    std::unique_ptr<CompositorUnderTest> (*start)();
};

// gtest finds this by argument-dependent lookup and so prints the name instead of the struct's raw
// bytes.
void PrintTo(const Compositor& compositor, std::ostream* out) { *out << compositor.name; }

class WaylandDesktopTest : public ::testing::TestWithParam<Compositor> {};

TEST_P(WaylandDesktopTest, FrontAppIsSeenHiddenAndBroughtBack) {
    auto compositor = GetParam().start();
    if (!compositor->failure().empty())
        TOVREN_SKIP_MISSING(std::string(GetParam().name) + " cannot start here: " +
                            compositor->failure());
    testkit::TempFolder runtime("tovren-probe-runtime-");
    // Replaces the folder's mode with 0700, the mode the XDG rules ask of a runtime directory.
    std::filesystem::permissions(runtime.path(), std::filesystem::perms::owner_all);

    auto desktop = compositor->connect();
    ASSERT_TRUE(desktop);
    const DesktopAbilities abilities = compositor->abilities();
    EXPECT_EQ(desktop->abilities(), abilities);

    // Declared before the watch, whose callback holds it by reference and so must be destroyed
    // first. The watch in turn exists before the probe starts, or its activation could be missed.
    std::vector<BlockerFrontmost> activations;
    auto watch = desktop->observeActivation([&](BlockerFrontmost f) { activations.push_back(f); });
    auto probe = launchWaylandProbe(compositor->socket(), runtime.path());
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

    // Looks the window up afresh by id on each call. A minimised window must stay in the list, or
    // the waits below never end well.
    auto probeWindow = [&]() -> std::optional<BlockerReturnPlacement::Window> {
        for (const auto& w : desktop->windows()) {
            if (w.id == *window) return w;
        }
        return std::nullopt;
    };
    ASSERT_TRUE(probeWindow());
    if (abilities.knowsWindowFrames) {
        EXPECT_TRUE(probeWindow()->ordinary);
        EXPECT_EQ(probeWindow()->pid, expected.pid);
        EXPECT_GE(probeWindow()->bounds.width, 500) << "the frame holds the window";
        EXPECT_GE(probeWindow()->bounds.height, 400);
    }
    // Minimised as the back-end sees it and, where the compositor shows its
    // own view, as the compositor holds it.
    auto minimized = [&] {
        // A compositor without a view of its own gives no answer, which counts as true, so the
        // back-end's word decides. An answer of false keeps the wait going.
        const auto w = probeWindow();
        return w && w->minimized && compositor->holdsHidden(expected.bundleID).value_or(true);
    };

    EXPECT_FALSE(desktop->hide("org.tovren.blockedprobe")) << "ids compare exactly";
    EXPECT_TRUE(desktop->hide(expected.bundleID));
    ASSERT_TRUE(runUntil(minimized)) << "the probe was not minimised";
    EXPECT_NE(desktop->frontmost(), expected) << "a minimised window is not in front";

    EXPECT_TRUE(desktop->activate(expected.bundleID));
    // All four must hold in the same pass, and the active window must have its earlier id: the
    // same window was restored, not a new one opened.
    ASSERT_TRUE(runUntil([&] {
        const auto w = probeWindow();
        return w && !w->minimized && desktop->frontmost() == expected &&
               desktop->activeWindow() == window;
    })) << "the probe did not come back";
    if (const auto held = compositor->holdsHidden(expected.bundleID)) {
        EXPECT_FALSE(*held);
    }
    if (abilities.placesCardOverWindows) {
        // The card's placing moves windows of this process only.
        EXPECT_FALSE(desktop->placeOwnWindow(*window, BrowserBounds{0, 0, 400, 300}));
    }
    compositor->expectOthersRefused(*desktop, expected);

    // The watch goes before the desktop it came from. The move then ends this test's ownership,
    // and `probeWindow` and `minimized`, which refer to `desktop`, must not be called afterwards.
    watch.reset();
    compositor->expectLetGo(std::move(desktop));
}

// The last argument names the instances, as in
// Compositors/WaylandDesktopTest.FrontAppIsSeenHiddenAndBroughtBack/Kwin. gtest takes only
// letters, digits and underscores there.
INSTANTIATE_TEST_SUITE_P(Compositors, WaylandDesktopTest,
                         ::testing::Values(Compositor{"Kwin", hosttest::startKwin},
                                           Compositor{"Sway", hosttest::startSway}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tovren
