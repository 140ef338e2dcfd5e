// The page lookup against a real Firefox ESR on the private desktop: the
// frame's bounds and the full address of the page its front tab shows.
#include <gtest/gtest.h>

#include "LoopbackPages.h"
#include "testkit/FirefoxProfile.h"
#include "testkit/desktop/PrivateDesktop.h"
#include "blocker/host/AtspiBrowserLookup.h"
#include "blocker/host/x11/X11Desktop.h"
#include "platform/ChildProcess.h"

namespace tovren {
namespace {

using hosttest::LoopbackPages;
using testkit::PrivateDesktop;
using testkit::runUntil;

TEST(AtspiFirefoxTest, ReadsTheFrontTabsAddressAndWindow) {
    auto& desktop = PrivateDesktop::shared();
    LoopbackPages pages;
    const auto profile = desktop.folder() / "firefox-profile";
    // example.org resolves to this machine; no first-run pages.
    testkit::writeFirefoxProfile(profile, {"example.org"});
    const std::string origin = "http://example.org:" + std::to_string(pages.port());
    const std::string url = origin + "/";
    auto browser = desktop.launch(
        "/usr/lib/firefox-esr/firefox-esr",
        {"--no-remote", "--profile", profile.string(), "--width", "1100", "--height", "700", url},
        {"GNOME_ACCESSIBILITY=1", "MOZ_CRASHREPORTER_DISABLE=1"});
    X11Desktop x11;
    std::optional<BrowserBounds> window;
    ASSERT_TRUE(runUntil(
        [&] {
            for (const auto& w : x11.windows()) {
                if (w.pid == browser->pid() && w.bounds.width > 500) window = w.bounds;
            }
            return window.has_value();
        },
        std::chrono::seconds(40)))
        << "Firefox showed no window";

    AtspiBrowserLookup lookup;
    std::optional<BrowserTab> tab;
    ASSERT_TRUE(runUntil(
        [&] {
            tab = lookup.read(SupportedBrowser::firefox, static_cast<std::int32_t>(browser->pid()));
            return tab && tab->url == url;
        },
        std::chrono::seconds(40)))
        << "no address read; last: " << (tab ? tab->url : "(none)");
    EXPECT_EQ(tab->pid, browser->pid());
    for (const auto& w : x11.windows()) {
        if (w.pid == browser->pid() && w.bounds.width > 500) window = w.bounds;
    }
    EXPECT_NEAR(tab->bounds.x, window->x, 2);
    EXPECT_NEAR(tab->bounds.y, window->y, 2);
    EXPECT_NEAR(tab->bounds.width, window->width, 2);
    EXPECT_NEAR(tab->bounds.height, window->height, 2);
    // A second read gives the very same reading.
    EXPECT_EQ(lookup.read(SupportedBrowser::firefox, static_cast<std::int32_t>(browser->pid())),
              tab);
    // Another process shows no page.
    EXPECT_FALSE(lookup.read(SupportedBrowser::chrome, 1));

    // The window elsewhere for a moment, as openbox shows it on its way back
    // from minimised, while Firefox's active frame keeps its place: read
    // from the frame of its title, at the frame's place; not from a frame
    // of another title.
    std::optional<std::uint32_t> id;
    for (const auto& w : x11.windows()) {
        if (w.pid == browser->pid() && w.bounds.width > 500) id = w.id;
    }
    ASSERT_TRUE(id);
    // The window's title follows the page's a moment after the frame's.
    ASSERT_TRUE(runUntil([&] { return x11.titleOf(*id).starts_with(LoopbackPages::title); },
                         std::chrono::seconds(40)))
        << "the window's title stayed " << x11.titleOf(*id);
    BrowserBounds onItsWay = *window;
    onItsWay.x += 300;
    onItsWay.y += 200;
    EXPECT_EQ(lookup.read(SupportedBrowser::firefox, static_cast<std::int32_t>(browser->pid()),
                          BrowserFrontWindow{onItsWay, x11.titleOf(*id)}),
              tab);
    EXPECT_FALSE(lookup.read(SupportedBrowser::firefox, static_cast<std::int32_t>(browser->pid()),
                             BrowserFrontWindow{onItsWay, "Another page"}));
    browser->stop(std::chrono::seconds(3));
}

}  // namespace
}  // namespace tovren
