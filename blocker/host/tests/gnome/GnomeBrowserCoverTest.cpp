// Browsers under Wayland on a headless GNOME Shell: a loopback page whose
// host is blocked is covered by the card, which the shell's extension keeps
// over the browser's window, and the cover goes when the tab leaves the host.
// The address bar is read over the accessibility bus as on X11. Runs the
// host as the shell makes it, through the back-end it chooses.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <cmath>

#include "EngineTest.h"
#include "LoopbackPages.h"
#include "PrivateGnomeShell.h"
#include "TestBrowser.h"
#include "blocker/host/AtspiBrowserLookup.h"
#include "blocker/host/BlockerReturnText.h"
#include "blocker/host/DesktopBlockerHost.h"
#include "blocker/host/DesktopHelperSetup.h"
#include "blocker/host/gnome/GnomeShellDesktop.h"
#include "testkit/MissingComponent.h"

namespace tovren {
namespace {

using gnometest::PrivateGnomeShell;
using gnometest::runGnomeUntil;
using hosttest::LoopbackPages;
using hosttest::TestBrowser;

struct GnomeBrowserCase {
    const char* name;
    TestBrowser::Kind kind;
    SupportedBrowser browser;
    // The app id the shell reports for the browser's windows.
    const char* appID;
    std::vector<std::string> environment;
};

// Firefox ESR under Wayland is covered on every GNOME Shell the Wayland
// tests walk (wayland/WaylandBlockingTest).
const GnomeBrowserCase gnomeBrowserCases[] = {
    {"Chromium", TestBrowser::Kind::chromium, SupportedBrowser::chromium, "chromium-browser", {}},
};

class GnomeBrowserCoverTest : public blockertest::EngineTest,
                              public testing::WithParamInterface<GnomeBrowserCase> {
protected:
    std::unique_ptr<GnomeShellDesktop> shellView;

    std::optional<BlockerReturnPlacement::Window> browserWindow(pid_t pid) {
        for (const auto& w : shellView->windowsOf(pid))
            if (w.ordinary && w.bounds.width > 200) return w;
        return std::nullopt;
    }
    // For failure messages: the app in front, and the address the
    // browser's tab in `window` shows.
    std::string front() {
        const auto app = shellView->frontmost();
        return app ? app->bundleID : std::string("(none)");
    }
    std::string tabOf(const TestBrowser& browser,
                      const std::optional<BlockerReturnPlacement::Window>& window) {
        const std::string title = window ? shellView->titleOf(window->id) : "";
        auto tab = AtspiBrowserLookup().read(GetParam().browser, browser.pid(),
                                             BrowserFrontWindow{std::nullopt, title});
        return tab ? tab->url : "(none) in window \"" + title + "\"";
    }
    std::optional<BlockerReturnPlacement::Window> cardWindow() {
        for (const auto& w : shellView->windowsOf(getpid()))
            if (shellView->titleOf(w.id) == BlockerReturnText::cardLabel && !w.minimized) return w;
        return std::nullopt;
    }
};

TEST_P(GnomeBrowserCoverTest, BlockedSiteUnderWaylandIsCovered) {
    const auto& c = GetParam();
    auto& shell = PrivateGnomeShell::prepared();
    prepareDesktopHelper(TOVREN_TEST_GNOME_EXTENSION_SOURCE, 43);
    std::string why;
    if (!shell.startShell(why)) FAIL() << "GNOME Shell cannot start here: " << why;
    ASSERT_TRUE(gtk_init_check());
    shellView = std::make_unique<GnomeShellDesktop>(GnomeShellDesktop::Options{});
    ASSERT_TRUE(runGnomeUntil([&] { return !shellView->needsLogOut(); }))
        << "the extension never answered on the bus";

    setList(true, {site}, std::vector<BlockWindow>{daily(540, 720)});
    auto host = makeDesktopBlockerHost(shell.folder() / "settings.ini")(*core, {});
    LoopbackPages pages;
    const auto url = [&](const char* host, const char* path) {
        return std::string("http://") + host + ":" + std::to_string(pages.port()) + path;
    };
    TestBrowser browser(c.kind, shell.folder() / c.name, url("example.org", "/"), c.environment,
                        false, TestBrowser::Display::wayland);
    std::optional<BlockerReturnPlacement::Window> window;
    ASSERT_TRUE(runGnomeUntil([&] { return (window = browserWindow(browser.pid())).has_value(); },
                              std::chrono::seconds(60)))
        << c.name << " showed no window; " << browser.report();
    host->start();

    // Covered: the card lies over the browser's window (or, were the window
    // minimised instead, shows while it is).
    std::optional<BlockerReturnPlacement::Window> card;
    auto lastAsked = std::chrono::steady_clock::now() - std::chrono::hours(1);
    ASSERT_TRUE(runGnomeUntil(
        [&] {
            card = cardWindow();
            window = browserWindow(browser.pid());
            if (card && window && std::abs(card->bounds.x - window->bounds.x) <= 2 &&
                std::abs(card->bounds.y - window->bounds.y) <= 2 &&
                std::abs(card->bounds.width - window->bounds.width) <= 2 &&
                std::abs(card->bounds.height - window->bounds.height) <= 2)
                return true;
            if (!card && std::chrono::steady_clock::now() - lastAsked > std::chrono::seconds(2)) {
                shellView->activate(c.appID);
                lastAsked = std::chrono::steady_clock::now();
            }
            return false;
        },
        std::chrono::seconds(60)))
        << "the tab was not covered; front " << front() << ", card "
        << (card ? "shown" : "none") << ", its tab " << tabOf(browser, window);

    pages.leave(url("other.example.net", "/away"));
    // Within the next readings of the tab, which a browser on two busy cores
    // answers late: the suite's busy-machine bound.
    EXPECT_TRUE(runGnomeUntil([&] { return !cardWindow(); }))
        << "the cover stayed after the tab left the host; front " << front()
        << ", its tab " << tabOf(browser, window);
    host->stop();
}

INSTANTIATE_TEST_SUITE_P(Browsers, GnomeBrowserCoverTest, testing::ValuesIn(gnomeBrowserCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tovren
