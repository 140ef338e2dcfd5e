// The front app, hiding and activating under the Wayland compositor of this
// run (DesktopOfThisRun: GNOME Shell through our extension, KWin through our
// script, sway through the foreign-toplevel protocol; this machine's or a
// newer one in a Debian root): one walk, the same steps for each, run by the
// back-end's own classes here against the compositor there.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "CompositorUnderTest.h"
#include "DesktopOfThisRun.h"
#include "WaylandProbe.h"
#include "blocker/host/wlroots/WlrootsDesktop.h"
#include "platform/ChildProcess.h"
#include "testkit/TempFolder.h"
#include "testkit/desktop/PrivateDesktop.h"

namespace tovren {
namespace {

using hosttest::CompositorUnderTest;
using hosttest::desktopOfThisRun;
using hosttest::launchWaylandProbe;
using testkit::runUntil;

bool probeTitled(const std::string& title) { return title == "Blocked probe"; }

// The compositor of this run; the test fails where there is none.
#define TOVREN_DESKTOP_OF_THIS_RUN(compositor)                                          \
    const auto& run = desktopOfThisRun();                                               \
    ASSERT_TRUE(run.failure.empty()) << run.failure;                                    \
    CompositorUnderTest* compositor = run.compositor

// The upstream part of a Debian version: "4:6.7.4-1" -> "6.7.4".
std::string upstreamVersion(const std::string& version) {
    const auto colon = version.find(':');
    const std::string rest = colon == std::string::npos ? version : version.substr(colon + 1);
    return rest.substr(0, rest.find_first_of("-+~"));
}

// The run is for the version its suite had when the tests were written:
// where the suite moved on, the test says which package moved, and our
// helper inside the compositor runs there.
TEST(WaylandDesktopTest, RunsTheVersionItIsForWithOurHelperRunning) {
    TOVREN_DESKTOP_OF_THIS_RUN(compositor);
    const std::string installed = upstreamVersion(compositor->version());
    ASSERT_FALSE(run.expectedVersion.empty()) << "TOVREN_TEST_DESKTOP_VERSION is not set";
    EXPECT_TRUE(installed == run.expectedVersion || installed.starts_with(run.expectedVersion + "."))
        << run.package << " of " << run.name << " moved: the tests are for "
        << run.expectedVersion << ", it has " << installed;
    auto desktop = compositor->connect();
    ASSERT_TRUE(desktop);
    EXPECT_EQ(desktop->abilities(), compositor->abilities());
    compositor->expectLetGo(std::move(desktop));
}

// When our helper does not run, the reason is the desktop's own.
TEST(WaylandDesktopTest, HelperStatesAreToldAsTheDesktopGivesThem) {
    TOVREN_DESKTOP_OF_THIS_RUN(compositor);
    compositor->expectHelperStatesTold();
}

// Our helper inside the compositor serves the app's connection that loaded
// it, never another client owning a bus name, and goes with that connection.
TEST(WaylandDesktopTest, HelperServesOnlyTheConnectionThatLoadedItAndGoesWithIt) {
    TOVREN_DESKTOP_OF_THIS_RUN(compositor);
    compositor->expectHelperEndsWithItsPartner();
}

// Run alone in its process (the rows BlockerWaylandDesktop.*.Removed): the
// desktop runs no helper of ours after it.
TEST(WaylandHelperRemovedTest, HelperRemovedWhileBlockingIsPutBackForTheNextStart) {
    TOVREN_DESKTOP_OF_THIS_RUN(compositor);
    compositor->expectHelperPutBackWhenRemoved();
}

TEST(WaylandDesktopTest, FrontAppIsSeenHiddenAndBroughtBack) {
    TOVREN_DESKTOP_OF_THIS_RUN(compositor);
    testkit::TempFolder runtime("tovren-probe-runtime-");
    std::filesystem::permissions(runtime.path(), std::filesystem::perms::owner_all);

    auto desktop = compositor->connect();
    ASSERT_TRUE(desktop);
    const DesktopAbilities abilities = compositor->abilities();
    EXPECT_EQ(desktop->abilities(), abilities);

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

    auto probeWindow = [&]() -> std::optional<BlockerReturnPlacement::Window> {
        for (const auto& w : hosttest::windowsOfProcess(*desktop, expected.pid, probeTitled)) {
            if (w.id == *window) return w;
        }
        return std::nullopt;
    };
    ASSERT_TRUE(probeWindow());
    EXPECT_EQ(desktop->titleOf(*window), "Blocked probe");
    if (abilities.knowsWindowFrames) {
        EXPECT_TRUE(probeWindow()->ordinary);
        EXPECT_EQ(probeWindow()->pid, expected.pid);
        // The frame holds the window once the compositor has sized it.
        EXPECT_TRUE(runUntil([&] {
            const auto w = probeWindow();
            return w && w->bounds.width >= 500 && w->bounds.height >= 400;
        })) << "frame " << probeWindow()->bounds.width << "x" << probeWindow()->bounds.height;
    }
    // Minimised as the back-end sees it and, where the compositor shows its
    // own view, as the compositor holds it.
    auto minimized = [&] {
        const auto w = probeWindow();
        return w && w->minimized && compositor->holdsHidden(expected.bundleID).value_or(true);
    };

    EXPECT_FALSE(desktop->hide("org.tovren.blockedprobe")) << "ids compare exactly";
    EXPECT_TRUE(desktop->hide(expected.bundleID));
    ASSERT_TRUE(runUntil(minimized)) << "the probe was not minimised";
    EXPECT_NE(desktop->frontmost(), expected) << "a minimised window is not in front";

    EXPECT_TRUE(desktop->activate(expected.bundleID));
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
    compositor->expectHelperKeptOn(*desktop, expected);

    watch.reset();
    compositor->expectLetGo(std::move(desktop));
}

// An app whose Wayland app id is not the name of its desktop entry, and
// whose entry names no StartupWMClass (gtk4-demo's app id against
// org.gtk.Demo4.desktop, which runs gtk4-demo): it is named by the entry
// that runs its program, and hidden and brought back by that name.
TEST(WaylandDesktopTest, AppIsNamedByTheEntryThatRunsItsProgram) {
    TOVREN_DESKTOP_OF_THIS_RUN(compositor);
    testkit::TempFolder folder("tovren-entries-");
    std::filesystem::permissions(folder.path(), std::filesystem::perms::owner_all);
    const auto entries = folder / "applications";
    std::filesystem::create_directories(entries);
    std::ofstream(entries / "org.tovren.ProbeEntry.desktop")
        << "[Desktop Entry]\nType=Application\nName=Probe\nExec=" << TOVREN_BLOCKER_PROBE
        << " %U\n";
    auto desktop = compositor->connectNaming({entries.string()});
    if (!desktop) GTEST_SKIP() << "the desktop names apps through its own app system";

    auto probe = launchWaylandProbe(compositor->socket(), folder.path());
    const BlockerFrontmost expected{"org.tovren.ProbeEntry", static_cast<std::int32_t>(probe->pid())};
    ASSERT_TRUE(runUntil([&] { return desktop->frontmost() == expected; }))
        << "the probe was not named by its entry; in front "
        << (desktop->frontmost() ? desktop->frontmost()->bundleID : std::string("(none)"));
    const auto window = desktop->frontWindow();
    ASSERT_TRUE(window);
    const auto minimized = [&] {
        for (const auto& w : hosttest::windowsOfProcess(*desktop, expected.pid, probeTitled))
            if (w.id == *window) return w.minimized;
        return false;
    };
    EXPECT_FALSE(desktop->hide("org.tovren.BlockedProbe")) << "one app, one name";
    EXPECT_TRUE(desktop->hide(expected.bundleID));
    EXPECT_TRUE(runUntil(minimized)) << "the probe was not hidden by its entry's name";
    EXPECT_TRUE(desktop->activate(expected.bundleID));
    EXPECT_TRUE(runUntil([&] { return !minimized() && desktop->frontmost() == expected; }))
        << "the probe was not brought back by its entry's name";
    compositor->expectLetGo(std::move(desktop));
}

// The back-end of the other wlroots compositors (the foreign-toplevel
// protocol), where this compositor offers the protocol (sway): the app in
// front is seen and told of, and an app is brought to the front. (sway
// passes over the protocol's minimising; its own back-end hides.)
TEST(WaylandDesktopTest, ForeignToplevelProtocolSeesAndActivatesTheFrontApp) {
    TOVREN_DESKTOP_OF_THIS_RUN(compositor);
    if (!WlrootsDesktop::offeredOn(compositor->socket().string()))
        GTEST_SKIP() << "the compositor offers no foreign-toplevel protocol";
    testkit::TempFolder runtime("tovren-probe-runtime-");
    std::filesystem::permissions(runtime.path(), std::filesystem::perms::owner_all);
    WlrootsDesktop desktop(compositor->socket().string(), std::vector<std::string>{});
    ASSERT_TRUE(desktop.available());
    EXPECT_EQ(desktop.abilities(), (DesktopAbilities{true, true, false, false}));
    std::vector<BlockerFrontmost> activations;
    auto watch = desktop.observeActivation([&](BlockerFrontmost f) { activations.push_back(f); });

    auto first = launchWaylandProbe(compositor->socket(), runtime.path());
    const BlockerFrontmost firstApp{"org.tovren.BlockedProbe", 0};
    ASSERT_TRUE(runUntil([&] { return desktop.frontmost() == firstApp; }))
        << "the probe never came to the front";
    auto second = launchWaylandProbe(compositor->socket(), runtime.path(), "org.tovren.OtherProbe");
    const BlockerFrontmost secondApp{"org.tovren.OtherProbe", 0};
    ASSERT_TRUE(runUntil([&] { return desktop.frontmost() == secondApp; }))
        << "the second probe never came to the front";
    EXPECT_EQ(desktop.titleOf(*desktop.frontWindow()), "Blocked probe");

    activations.clear();
    EXPECT_TRUE(desktop.activate(firstApp.bundleID));
    EXPECT_TRUE(runUntil([&] {
        return desktop.frontmost() == firstApp &&
               std::find(activations.begin(), activations.end(), firstApp) != activations.end();
    })) << "the first probe was not brought back to the front";
    EXPECT_FALSE(desktop.activate("org.tovren.blockedprobe")) << "ids compare exactly";
}

// Starts the probe `appID` and brings its window forward as a person would
// until it has the focus (a desktop may keep a new app's window from taking
// it by itself); its window, or none if it never took the focus.
std::optional<std::uint32_t> focusedProbe(CompositorUnderTest& compositor, DesktopSession& desktop,
                                          const std::filesystem::path& runtime,
                                          const std::string& appID,
                                          std::shared_ptr<ChildProcess>& probe) {
    probe = launchWaylandProbe(compositor.socket(), runtime, appID);
    return hosttest::bringToTheFront(desktop, static_cast<std::int32_t>(probe->pid()), appID);
}

// The front is the window the person works in, the focused one, not one
// kept above the others that lies over it without the focus (a small
// clock, a video); past a focused window looked through (the card), the
// one focused before it.
TEST(WaylandDesktopTest, FrontIsTheFocusedWindowNotOneKeptAboveIt) {
    TOVREN_DESKTOP_OF_THIS_RUN(compositor);
    testkit::TempFolder runtime("tovren-probe-runtime-");
    std::filesystem::permissions(runtime.path(), std::filesystem::perms::owner_all);
    auto desktop = compositor->connect();
    ASSERT_TRUE(desktop);

    std::shared_ptr<ChildProcess> kept, used, card;
    const auto keptWindow =
        focusedProbe(*compositor, *desktop, runtime.path(), "org.tovren.KeptAboveProbe", kept);
    ASSERT_TRUE(keptWindow) << "the first probe never took the focus";
    const auto ways = compositor->waysToStandOver();
    if (std::find(ways.begin(), ways.end(), hosttest::OverOthers::keptAbove) == ways.end())
        GTEST_SKIP() << "the desktop offers a person no way to keep a window above the others";
    compositor->standOver(*desktop, *keptWindow, hosttest::OverOthers::keptAbove);
    ASSERT_FALSE(HasFailure());
    const auto usedWindow =
        focusedProbe(*compositor, *desktop, runtime.path(), "org.tovren.UsedProbe", used);
    ASSERT_TRUE(usedWindow) << "the second probe never took the focus";
    ASSERT_TRUE(runUntil([&] {
        return compositor->stacksAbove(*desktop, *keptWindow, *usedWindow) == true;
    })) << "the first probe's window was not kept above the focused one";
    const BlockerFrontmost usedApp{"org.tovren.UsedProbe", static_cast<std::int32_t>(used->pid())};
    EXPECT_TRUE(runUntil([&] {
        return desktop->frontmost() == usedApp && desktop->frontWindow() == usedWindow;
    })) << "in front "
        << (desktop->frontmost() ? desktop->frontmost()->bundleID : std::string("(none)"))
        << ", not the focused window";

    const auto cardWindow =
        focusedProbe(*compositor, *desktop, runtime.path(), "org.tovren.CardProbe", card);
    ASSERT_TRUE(cardWindow) << "the third probe never took the focus";
    EXPECT_TRUE(runUntil([&] {
        return desktop->frontmost(*cardWindow) == usedApp &&
               desktop->frontWindow(*cardWindow) == usedWindow;
    })) << "past the focused window, in front "
        << (desktop->frontmost(*cardWindow) ? desktop->frontmost(*cardWindow)->bundleID
                                            : std::string("(none)"))
        << ", not the window focused before it";
    compositor->expectLetGo(std::move(desktop));
}

// A closed app leaves the front at once, and an app coming back to the front
// after nothing was there is told of again.
TEST(WaylandDesktopTest, ClosedAppLeavesTheFrontAndAReturningAppIsToldAgain) {
    TOVREN_DESKTOP_OF_THIS_RUN(compositor);
    testkit::TempFolder runtime("tovren-probe-runtime-");
    std::filesystem::permissions(runtime.path(), std::filesystem::perms::owner_all);
    auto desktop = compositor->connect();
    ASSERT_TRUE(desktop);
    std::vector<BlockerFrontmost> activations;
    auto watch = desktop->observeActivation([&](BlockerFrontmost f) { activations.push_back(f); });

    auto first = launchWaylandProbe(compositor->socket(), runtime.path());
    const BlockerFrontmost stays{"org.tovren.BlockedProbe", static_cast<std::int32_t>(first->pid())};
    ASSERT_TRUE(runUntil([&] { return desktop->frontmost() == stays; }))
        << "the first probe never came to the front";
    auto second = launchWaylandProbe(compositor->socket(), runtime.path(), "org.tovren.ClosedProbe");
    const BlockerFrontmost closes{"org.tovren.ClosedProbe", static_cast<std::int32_t>(second->pid())};
    // A desktop may keep a new app's window from taking the front by itself:
    // it is activated as a person would, and KWin 5.27 then makes it the
    // active window while it keeps the other above.
    auto lastAsked = std::chrono::steady_clock::now();
    std::optional<std::uint32_t> closing;
    ASSERT_TRUE(runUntil([&] {
        if (desktop->frontmost() == closes) {
            closing = desktop->frontWindow();
            if (closing && desktop->frontmost() == closes) return true;
        }
        for (const auto& w : desktop->windowsOf(closes.pid)) {
            if (desktop->activeWindow() == w.id) {
                closing = w.id;
                return true;
            }
        }
        if (std::chrono::steady_clock::now() - lastAsked > std::chrono::seconds(2)) {
            desktop->activate(closes.bundleID);
            lastAsked = std::chrono::steady_clock::now();
        }
        return false;
    })) << "the second probe never came to the front; in front "
        << (desktop->frontmost() ? desktop->frontmost()->bundleID : std::string("(none)"))
        << ", windows " << [&] {
               std::string listed;
               for (const auto& w : desktop->windows())
                   listed += std::to_string(w.id) + ":" + std::to_string(w.pid) +
                             (w.minimized ? " minimised" : "") + (w.ordinary ? "" : " other") +
                             " " + (desktop->frontmost(w.id) ? desktop->frontmost(w.id)->bundleID : "-") +
                             " ";
               return listed;
           }() << "(the second is process " << closes.pid << ")";

    second->stop(std::chrono::seconds(2));
    const auto closedListed = [&] {
        const auto all = desktop->windows();
        return std::any_of(all.begin(), all.end(), [&](const auto& w) { return w.id == *closing; });
    };
    EXPECT_TRUE(runUntil([&] { return desktop->frontmost() == stays && !closedListed(); }))
        << "the closed app stayed in front or listed: in front "
        << (desktop->frontmost() ? desktop->frontmost()->bundleID : std::string("(none)"))
        << (closedListed() ? ", its window listed" : "");

    // Nothing in front: the only app minimised. Brought back, it is told of.
    ASSERT_TRUE(desktop->hide(stays.bundleID));
    ASSERT_TRUE(runUntil([&] { return desktop->frontmost() != stays; }));
    activations.clear();
    ASSERT_TRUE(desktop->activate(stays.bundleID));
    EXPECT_TRUE(runUntil([&] {
        return std::find(activations.begin(), activations.end(), stays) != activations.end();
    })) << "the app coming back to the front was not told of; told of " << [&] {
        std::string told;
        for (const auto& a : activations) told += a.bundleID + "/" + std::to_string(a.pid) + " ";
        return told;
    }() << "; in front " << (desktop->frontmost() ? desktop->frontmost()->bundleID : "(none)");

    watch.reset();
    compositor->expectLetGo(std::move(desktop));
}

}  // namespace
}  // namespace tovren
