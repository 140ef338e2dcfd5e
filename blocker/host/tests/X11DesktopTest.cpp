// The front app, hiding and activating on a real X server with openbox.
#include <gtest/gtest.h>
#include <unistd.h>

#include "testkit/desktop/PrivateDesktop.h"
#include "blocker/host/x11/X11Desktop.h"
#include "platform/ChildProcess.h"
#include "testkit/ScopedVariable.h"
#include "OwnWindow.h"
#include "X11Facts.h"

namespace tovren {
namespace {

using testkit::PrivateDesktop;
using testkit::runUntil;

TEST(X11DesktopIdTest, UnderWaylandOrWithoutADisplayNothingIsSeenOrHidden) {
    struct Case {
        const char* name;
        std::optional<std::string> display;
        std::optional<std::string> session;
    };
    // The first case names a display and must be refused all the same, on account of the session
    // type. The last has no session type, so the missing display alone must be enough.
    for (const Case& c : {Case{"Wayland with Xwayland", ":0", "wayland"},
                          Case{"Wayland alone", std::nullopt, "wayland"},
                          Case{"no display", std::nullopt, std::nullopt}}) {
        // Both variables are set before the desktop is constructed and, being declared first,
        // outlive it.
        testkit::ScopedVariable display("DISPLAY", c.display);
        testkit::ScopedVariable session("XDG_SESSION_TYPE", c.session);
        X11Desktop desktop;
        EXPECT_FALSE(desktop.available()) << c.name;
        EXPECT_FALSE(desktop.hasWindowManager()) << c.name;
        EXPECT_EQ(desktop.abilities(), DesktopAbilities{}) << c.name;
        EXPECT_FALSE(desktop.frontmost()) << c.name;
        EXPECT_FALSE(desktop.hide("org.example.App")) << c.name;
        EXPECT_FALSE(desktop.activate("org.example.App")) << c.name;
        EXPECT_TRUE(desktop.windows().empty()) << c.name;
        // Watching must be possible without a display too: a watch can be taken and dropped, and
        // its callback fails the test if it ever runs.
        auto watch = desktop.observeActivation([](BlockerFrontmost) { FAIL(); });
        watch.reset();
    }
}

TEST(X11DesktopTest, FrontAppIsSeenHiddenAndBroughtBack) {
    auto& desktop = PrivateDesktop::shared();
    X11Desktop x11;
    ASSERT_TRUE(x11.available());
    EXPECT_TRUE(x11.hasWindowManager());
    // The inner parentheses keep the commas between the braces from splitting the macro's
    // arguments.
    EXPECT_EQ(x11.abilities(), (DesktopAbilities{true, true, true, true}));

    std::vector<BlockerFrontmost> activations;
    auto watch = x11.observeActivation([&](BlockerFrontmost f) { activations.push_back(f); });

    auto probe = desktop.launch(TOVREN_BLOCKER_PROBE, {"org.tovren.BlockedProbe", "500", "400"});
    const BlockerFrontmost expected{"org.tovren.BlockedProbe",
                                    static_cast<std::int32_t>(probe->pid())};
    ASSERT_TRUE(runUntil([&] { return x11.frontmost() == expected; }))
        << "the probe never came to the front";
    ASSERT_TRUE(runUntil([&] { return !activations.empty(); }));
    EXPECT_EQ(activations.back(), expected);

    // Searches by process id and gives the first match, or none while the probe has no window
    // listed.
    auto probeWindow = [&]() -> std::optional<BlockerReturnPlacement::Window> {
        for (const auto& w : x11.windows()) {
            if (w.pid == expected.pid) return w;
        }
        return std::nullopt;
    };
    // A copy taken at this moment. It doesn't follow the window, so the later waits call
    // `probeWindow` again.
    auto window = probeWindow();
    ASSERT_TRUE(window);
    EXPECT_TRUE(window->ordinary);
    EXPECT_FALSE(window->minimized);
    // The width and height passed to the probe at launch must come back exactly.
    EXPECT_EQ(window->bounds.width, 500);
    EXPECT_EQ(window->bounds.height, 400);

    EXPECT_FALSE(x11.hide("org.tovren.blockedprobe")) << "ids compare exactly";
    EXPECT_TRUE(x11.hide(expected.bundleID));
    // `iconified` refers to this variable, so setting it after a request gives openbox more than a
    // second before the next one.
    auto lastAsked = std::chrono::steady_clock::now();
    // Asked again now and then, here and when bringing it back: openbox may
    // pass over a request that comes while it is still taking the window on,
    // iconifying or restoring it.
    auto iconified = [&] {
        // The state is read before anything is asked, so no further request goes out once the
        // window is minimised.
        auto w = probeWindow();
        if (w && w->minimized) return true;
        if (std::chrono::steady_clock::now() - lastAsked > std::chrono::seconds(1)) {
            x11.hide(expected.bundleID);
            lastAsked = std::chrono::steady_clock::now();
        }
        return false;
    };
    ASSERT_TRUE(runUntil(iconified)) << "the probe was not iconified";

    EXPECT_TRUE(x11.activate(expected.bundleID));
    lastAsked = std::chrono::steady_clock::now();
    ASSERT_TRUE(runUntil([&] {
        auto w = probeWindow();
        // Restored is not enough: the app must be in front as well, or activating is asked for
        // again.
        if (w && !w->minimized && x11.frontmost() == expected) return true;
        if (std::chrono::steady_clock::now() - lastAsked > std::chrono::seconds(1)) {
            x11.activate(expected.bundleID);
            lastAsked = std::chrono::steady_clock::now();
        }
        return false;
    })) << "the probe did not come back";

    // A dropped watch hears nothing more.
    watch.reset();
    // Counted once the watch is gone. If two activations were heard by now, there must still be
    // two after the window is hidden again, although the app in front may change with it.
    const auto heard = activations.size();
    // The result is left unchecked because `iconified` repeats the request when needed. It reads
    // the `lastAsked` set next, which would otherwise date from the activation.
    x11.hide(expected.bundleID);
    lastAsked = std::chrono::steady_clock::now();
    ASSERT_TRUE(runUntil(iconified));
    EXPECT_EQ(activations.size(), heard);
}

// Sets the two notions of front against each other: the probe keeps the focus while another window
// lies on top. `activeWindow` must stay with the first and `frontmost` must go to the second.
TEST(X11DesktopTest, AWindowThatNeverTakesFocusIsInFrontWhenOnTop) {
    auto& desktop = PrivateDesktop::shared();
    X11Desktop x11;
    ASSERT_TRUE(x11.available());
    auto probe = desktop.launch(TOVREN_BLOCKER_PROBE, {"org.tovren.BlockedProbe", "500", "400"});
    // Waits until the focused window and the front window are the same, so that `probeActive`
    // below is a settled value and a later difference comes from the new window.
    ASSERT_TRUE(runUntil([&] {
        auto front = x11.frontmost();
        return front && front->bundleID == "org.tovren.BlockedProbe" &&
               x11.activeWindow() == x11.frontWindow();
    })) << "the probe never came to the front";
    const auto probeActive = x11.activeWindow();

    std::vector<BlockerFrontmost> activations;
    auto watch = x11.observeActivation([&](BlockerFrontmost f) { activations.push_back(f); });
    // A window that never takes the keyboard (WM_HINTS input false), as
    // xeyes makes.
    hosttest::OwnWindow eyes({.instance = "xeyes", .className = "XEyes", .takesFocus = false});
    ASSERT_TRUE(eyes.made());
    // The window belongs to the test process itself, hence getpid(). The app id is expected to be
    // the class "XEyes", not the instance "xeyes".
    const BlockerFrontmost expected{"XEyes", static_cast<std::int32_t>(getpid())};
    ASSERT_TRUE(runUntil([&] { return x11.frontmost() == expected; }))
        << "the window on top was not seen in front";
    // Guards the premise. Had the window taken the focus, its being in front would say nothing
    // about stacking.
    EXPECT_EQ(x11.activeWindow(), probeActive) << "it took the focus: nothing is shown here";
    // Only the latest report counts, so earlier ones about other apps do no harm.
    EXPECT_TRUE(runUntil([&] { return !activations.empty() && activations.back() == expected; }))
        << "its coming to the front was not reported";

    EXPECT_TRUE(x11.hide(expected.bundleID));
    EXPECT_TRUE(runUntil([&] {
        // Matched by window id, since any other window of this process would carry the same
        // process id.
        for (const auto& w : x11.windows()) {
            if (w.id == eyes.id()) return w.minimized;
        }
        return false;
    })) << "it was not hidden";
    // The probe is in front again.
    EXPECT_TRUE(runUntil([&] {
        // Compares the app id only, leaving the process id out.
        auto front = x11.frontmost();
        return front && front->bundleID == "org.tovren.BlockedProbe";
    }));
}


// A small window kept above the others (wmctrl's "above") over the window
// that has the focus: the focused one is in front until the small one takes
// the focus itself.
TEST(X11DesktopTest, AWindowKeptAboveIsInFrontOnlyWithTheFocus) {
    // Two probes of different sizes and ids run at once, and the small one is then pinned above.
    // Focus is moved to each in turn, to show that it outweighs stacking when both windows can
    // take it.
    auto& desktop = PrivateDesktop::shared();
    X11Desktop x11;
    ASSERT_TRUE(x11.available());
    auto worked = desktop.launch(TOVREN_BLOCKER_PROBE, {"org.tovren.BlockedProbe", "500", "400"});
    auto small = desktop.launch(TOVREN_BLOCKER_PROBE, {"org.tovren.AllowedProbe", "200", "150"});
    const BlockerFrontmost workedFront{"org.tovren.BlockedProbe",
                                       static_cast<std::int32_t>(worked->pid())};
    const BlockerFrontmost smallFront{"org.tovren.AllowedProbe",
                                      static_cast<std::int32_t>(small->pid())};
    // Filled in by the wait below. wmctrl needs the window's id, while the launch gives only a
    // process id.
    std::optional<std::uint32_t> smallWindow;
    ASSERT_TRUE(runUntil([&] {
        for (const auto& w : x11.windows()) {
            if (w.pid == small->pid()) smallWindow = w.id;
        }
        return smallWindow.has_value();
    }));
    // -i makes wmctrl read the target as a numeric id instead of a title. Its success means that
    // the request went out, not that the window manager has acted, hence the wait for the state
    // afterwards.
    ASSERT_TRUE(hosttest::runTool("/usr/bin/wmctrl",
                                  {"-i", "-r", hosttest::hexID(*smallWindow), "-b", "add,above"}));
    ASSERT_TRUE(runUntil([&] {
        // Facts that can't be read count as not yet, and the next pass reads them anew.
        auto facts = hosttest::X11Facts::of(*smallWindow);
        return facts && facts->has("_NET_WM_STATE_ABOVE");
    }));

    // Activates the app until it is in front.
    const auto broughtToFront = [&](const BlockerFrontmost& app) {
        // Set an hour back so that the first pass asks at once: 3600 seconds is more than the 2
        // required. Later requests are then over 2 seconds apart.
        auto lastAsked = std::chrono::steady_clock::now() - std::chrono::hours(1);
        return runUntil([&] {
            // An app already in front returns here without being activated at all.
            if (x11.frontmost() == app) return true;
            if (std::chrono::steady_clock::now() - lastAsked > std::chrono::seconds(2)) {
                x11.activate(app.bundleID);
                lastAsked = std::chrono::steady_clock::now();
            }
            return false;
        });
    };
    // The worked-in window takes the focus; the small one stays over it.
    EXPECT_TRUE(broughtToFront(workedFront))
        << "the focused window under a window kept above was not in front";
    // The list runs from the top down, so its first entry is the topmost window. Finding the small
    // one there, just after the other app was reported in front, shows that the answer did not
    // come from stacking alone.
    auto stacking = x11.windows();
    EXPECT_TRUE(!stacking.empty() && stacking.front().id == *smallWindow)
        << "the window kept above is not on top: nothing is shown here";

    // Given the focus, the small window is in front.
    EXPECT_TRUE(broughtToFront(smallFront)) << "the window kept above was not in front with the focus";
}

}  // namespace
}  // namespace tovren
