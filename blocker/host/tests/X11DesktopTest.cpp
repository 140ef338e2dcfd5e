// The front app, hiding and activating on a real X server with openbox.
#include <gtest/gtest.h>

#include <map>

#include "PrivateDesktop.h"
#include "blocker/host/x11/X11Desktop.h"
#include "platform/ChildProcess.h"
#include "testkit/ScopedVariable.h"

namespace tovren {
namespace {

using hosttest::PrivateDesktop;
using hosttest::runUntil;

TEST(X11DesktopIdTest, WindowNamesResolveToDesktopEntryIds) {
    const std::map<std::string, std::string> byName{
        {"firefox-esr", "firefox-esr"},
        {"org.gnome.texteditor", "org.gnome.TextEditor"},
        {"chromium", "chromium"}};
    const std::map<std::string, std::string> byClass{{"code", "code"},
                                                     {"navigator", "firefox-esr"}};
    struct Case {
        const char* gtk;
        const char* instance;
        const char* klass;
        const char* id;
    };
    for (const Case& c : {
             Case{"", "Navigator", "firefox-esr", "firefox-esr"},  // StartupWMClass first
             Case{"org.gnome.TextEditor", "gnome-text-editor", "Gnome-text-editor",
                  "org.gnome.TextEditor"},
             Case{"", "chromium", "Chromium", "chromium"},
             Case{"", "code", "Code", "code"},
             Case{"", "probe", "Probe", "Probe"},  // no entry: the class as it is
             Case{"org.x.App", "app", "App", "org.x.App"},
             Case{"", "", "", ""},
         }) {
        EXPECT_EQ(X11Desktop::resolveAppID(c.gtk, c.instance, c.klass, byName, byClass), c.id)
            << c.instance;
    }
}

TEST(X11DesktopIdTest, UnderWaylandOrWithoutADisplayNothingIsSeenOrHidden) {
    struct Case {
        const char* name;
        std::optional<std::string> display;
        std::optional<std::string> session;
    };
    for (const Case& c : {Case{"Wayland with Xwayland", ":0", "wayland"},
                          Case{"Wayland alone", std::nullopt, "wayland"},
                          Case{"no display", std::nullopt, std::nullopt}}) {
        testkit::ScopedVariable display("DISPLAY", c.display);
        testkit::ScopedVariable session("XDG_SESSION_TYPE", c.session);
        X11Desktop desktop;
        EXPECT_FALSE(desktop.available()) << c.name;
        EXPECT_FALSE(desktop.hasWindowManager()) << c.name;
        EXPECT_FALSE(desktop.frontmost()) << c.name;
        EXPECT_FALSE(desktop.hide("org.example.App")) << c.name;
        EXPECT_FALSE(desktop.activate("org.example.App")) << c.name;
        EXPECT_TRUE(desktop.windows().empty()) << c.name;
        auto watch = desktop.observeActivation([](BlockerFrontmost) { FAIL(); });
        watch.reset();
    }
}

TEST(X11DesktopTest, FrontAppIsSeenHiddenAndBroughtBack) {
    auto& desktop = PrivateDesktop::shared();
    X11Desktop x11;
    ASSERT_TRUE(x11.available());
    EXPECT_TRUE(x11.hasWindowManager());

    std::vector<BlockerFrontmost> activations;
    auto watch = x11.observeActivation([&](BlockerFrontmost f) { activations.push_back(f); });

    auto probe = desktop.launch(TOVREN_BLOCKER_PROBE, {"org.tovren.BlockedProbe", "500", "400"});
    const BlockerFrontmost expected{"org.tovren.BlockedProbe",
                                    static_cast<std::int32_t>(probe->pid())};
    ASSERT_TRUE(runUntil([&] { return x11.frontmost() == expected; }))
        << "the probe never came to the front";
    ASSERT_TRUE(runUntil([&] { return !activations.empty(); }));
    EXPECT_EQ(activations.back(), expected);

    auto probeWindow = [&]() -> std::optional<BlockerReturnPlacement::Window> {
        for (const auto& w : x11.windows()) {
            if (w.pid == expected.pid) return w;
        }
        return std::nullopt;
    };
    auto window = probeWindow();
    ASSERT_TRUE(window);
    EXPECT_TRUE(window->ordinary);
    EXPECT_FALSE(window->minimized);
    EXPECT_EQ(window->bounds.width, 500);
    EXPECT_EQ(window->bounds.height, 400);

    EXPECT_FALSE(x11.hide("org.tovren.blockedprobe")) << "ids compare exactly";
    EXPECT_TRUE(x11.hide(expected.bundleID));
    auto lastAsked = std::chrono::steady_clock::now();
    // Asked again now and then, here and when bringing it back: openbox may
    // pass over a request that comes while it is still taking the window on,
    // iconifying or restoring it.
    auto iconified = [&] {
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
        if (w && !w->minimized && x11.frontmost() == expected) return true;
        if (std::chrono::steady_clock::now() - lastAsked > std::chrono::seconds(1)) {
            x11.activate(expected.bundleID);
            lastAsked = std::chrono::steady_clock::now();
        }
        return false;
    })) << "the probe did not come back";

    // A dropped watch hears nothing more.
    watch.reset();
    const auto heard = activations.size();
    x11.hide(expected.bundleID);
    lastAsked = std::chrono::steady_clock::now();
    ASSERT_TRUE(runUntil(iconified));
    EXPECT_EQ(activations.size(), heard);
}

}  // namespace
}  // namespace tovren
