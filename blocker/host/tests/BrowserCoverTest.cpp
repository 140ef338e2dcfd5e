// A real browser on a loopback page whose host is blocked is covered by the
// card, which goes away when the tab leaves the host. Runs the host as the
// shell makes it, on the private desktop with the accessibility bus.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <cmath>

#include "EngineTest.h"
#include "LoopbackPages.h"
#include "PrivateDesktop.h"
#include "Screenshot.h"
#include "blocker/host/DesktopBlockerHost.h"
#include "blocker/host/x11/X11Desktop.h"
#include "blocker/desktop/KeyValueSettings.h"
#include "platform/ChildProcess.h"

namespace tovren {
namespace {

using hosttest::LoopbackPages;
using hosttest::PrivateDesktop;
using hosttest::runUntil;
using hosttest::Screenshot;

class BrowserCoverTest : public blockertest::EngineTest {
protected:
    PrivateDesktop& desktop = PrivateDesktop::shared();
    bool gtkReady = gtk_init_check();
    X11Desktop x11;
    LoopbackPages pages;
    std::unique_ptr<BlockerActiveHost> host;
    const BrowserBounds browserArea{100, 80, 1200, 800};

    void SetUp() override {
        ASSERT_TRUE(gtkReady);
        ASSERT_TRUE(x11.available());
        setList(true, {site}, std::vector<BlockWindow>{daily(540, 720)});
        host = makeDesktopBlockerHost(desktop.folder() / "settings.ini")(*core, {});
    }
    void TearDown() override {
        if (host) host->stop();
    }

    std::optional<BrowserBounds> windowOf(pid_t pid) {
        for (const auto& w : x11.windows()) {
            if (w.pid == pid && !w.minimized && w.bounds.width > 200) return w.bounds;
        }
        return std::nullopt;
    }
    std::string url(const char* host, const char* path = "/") const {
        return std::string("http://") + host + ":" + std::to_string(pages.port()) + path;
    }
    static bool near(const BrowserBounds& a, const BrowserBounds& b, double by) {
        return std::abs(a.x - b.x) <= by && std::abs(a.y - b.y) <= by &&
               std::abs(a.width - b.width) <= by && std::abs(a.height - b.height) <= by;
    }

    // Covers, pictures and uncovers the browser whose process is `browser`.
    void coverAndLeave(const std::shared_ptr<ChildProcess>& browser, const char* picture) {
        std::optional<BrowserBounds> window;
        ASSERT_TRUE(runUntil([&] { return (window = windowOf(browser->pid())).has_value(); },
                             std::chrono::seconds(30)))
            << "the browser showed no window";
        host->start();
        std::optional<BrowserBounds> card;
        ASSERT_TRUE(runUntil(
            [&] {
                card = windowOf(getpid());
                window = windowOf(browser->pid());
                return card && window && near(*card, *window, 2);
            },
            std::chrono::seconds(30)))
            << "the tab was not covered";

        // The first card carried the one-time note, and the settings say so.
        EXPECT_EQ(
            KeyValueSettings(desktop.folder() / "settings.ini").get("blocker.firstBlockNoteShown"),
            std::optional<std::string>("true"));

        // Pictured once the card has drawn itself.
        std::optional<Screenshot> shot;
        ASSERT_TRUE(runUntil(
            [&] {
                shot = Screenshot::take(desktop.folder() / picture);
                return shot && shot->boxOf(0x1F2213, *card);
            },
            std::chrono::seconds(10)))
            << "the card never showed in a picture";
        // The light card's surface spans the browser's window; its back
        // button is centred in it.
        auto surface = shot->boxOf(0xFFFFFF, *card);
        ASSERT_TRUE(surface);
        EXPECT_NEAR(surface->width, card->width, 3);
        EXPECT_NEAR(surface->height, card->height, 3);
        auto back = shot->boxOf(0x1F2213, *card);
        ASSERT_TRUE(back);
        EXPECT_NEAR(back->width, 320, 2);
        EXPECT_NEAR(back->x + back->width / 2, card->x + card->width / 2, 2);
        // The card sits in the middle of the window, the back button near
        // its centre line.
        EXPECT_NEAR(back->y + back->height / 2, card->y + card->height / 2, 120);

        pages.leave(url("other.example.net", "/away"));
        EXPECT_TRUE(runUntil([&] { return !windowOf(getpid()); }, std::chrono::seconds(15)))
            << "the cover stayed after the tab left the host";
        host->stop();
    }
};

TEST_F(BrowserCoverTest, ChromiumTabOnABlockedHostIsCoveredUntilItLeaves) {
    const std::string profile = (desktop.folder() / "chromium-profile").string();
    auto browser = desktop.launch(
        // The browser itself, not Debian's wrapper script: its windows carry
        // this process's id.
        "/usr/lib/chromium/chromium",
        {"--no-sandbox", "--no-first-run", "--no-default-browser-check", "--disable-gpu",
         "--password-store=basic", "--force-renderer-accessibility", "--user-data-dir=" + profile,
         "--host-resolver-rules=MAP example.org 127.0.0.1, MAP other.example.net 127.0.0.1",
         "--window-position=100,80", "--window-size=1200,800", url("example.org")},
        {"ACCESSIBILITY_ENABLED=1"});
    coverAndLeave(browser, "chromium-cover.png");
    browser->stop(std::chrono::seconds(3));
}

}  // namespace
}  // namespace tovren
