// A real browser on a loopback page whose host is blocked is covered by the
// card, which goes away when the tab leaves the host: in the first window, in
// a new window and in a private one, for Firefox ESR and for Chromium. Runs
// the host as the shell makes it, on the private desktop with the
// accessibility bus.
#include <atspi/atspi.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "EngineTest.h"
#include "LoopbackPages.h"
#include "testkit/desktop/PrivateDesktop.h"
#include "Screenshot.h"
#include "TestBrowser.h"
#include "X11Facts.h"
#include "blocker/host/AtspiBrowserLookup.h"
#include "blocker/host/DesktopBlockerHost.h"
#include "blocker/host/x11/X11Desktop.h"
#include "blocker/desktop/KeyValueSettings.h"
#include "platform/ChildProcess.h"
#include "testkit/MissingComponent.h"

namespace tovren {
namespace {

using hosttest::LoopbackPages;
using testkit::PrivateDesktop;
using testkit::runUntil;
using testkit::runUntilAsking;
using hosttest::Screenshot;
using hosttest::TestBrowser;
using hosttest::X11Facts;

// Bounds the waits for what a browser and the host do: long, for a machine
// busy with other browsers and tests.
constexpr auto busyMachine = std::chrono::seconds(120);
using hosttest::hexID;
using hosttest::runTool;

// Process `pid`'s application on the accessibility bus (a reference the
// caller drops), or null.
AtspiAccessible* applicationOf(pid_t pid) {
    atspi_init();
    AtspiAccessible* desktop = atspi_get_desktop(0);
    AtspiAccessible* found = nullptr;
    const int apps = atspi_accessible_get_child_count(desktop, nullptr);
    for (int i = 0; i < apps && !found; ++i) {
        AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, nullptr);
        if (!app) continue;
        if (atspi_accessible_get_process_id(app, nullptr) == static_cast<guint>(pid))
            found = app;
        else
            g_object_unref(app);
    }
    g_object_unref(desktop);
    return found;
}

// Up to `count` (0: all) of `app`'s objects in `state` with one of `roles`,
// in the page's order; each a reference the caller drops.
std::vector<AtspiAccessible*> matchesIn(AtspiAccessible* app, AtspiStateType state,
                                        std::initializer_list<AtspiRole> roles, int count) {
    std::vector<AtspiAccessible*> result;
    AtspiCollection* collection = atspi_accessible_get_collection_iface(app);
    if (!collection) return result;
    AtspiStateSet* states = atspi_state_set_new(nullptr);
    atspi_state_set_add(states, state);
    GArray* roleArray = g_array_new(FALSE, FALSE, sizeof(AtspiRole));
    for (AtspiRole role : roles) g_array_append_val(roleArray, role);
    AtspiMatchRule* rule = atspi_match_rule_new(
        states, ATSPI_Collection_MATCH_ALL, nullptr, ATSPI_Collection_MATCH_NONE, roleArray,
        ATSPI_Collection_MATCH_ANY, nullptr, ATSPI_Collection_MATCH_NONE, FALSE);
    if (GArray* found = atspi_collection_get_matches(
            collection, rule, ATSPI_Collection_SORT_ORDER_CANONICAL, count, TRUE, nullptr)) {
        for (guint k = 0; k < found->len; ++k)
            result.push_back(g_array_index(found, AtspiAccessible*, k));
        g_array_free(found, TRUE);
    }
    g_object_unref(rule);
    g_array_free(roleArray, TRUE);
    g_object_unref(states);
    g_object_unref(collection);
    return result;
}

// The text of the entry that has the keyboard in process `pid`'s windows
// (an address bar being typed into), as the accessibility bus shows it.
std::optional<std::string> focusedTextOf(pid_t pid) {
    std::optional<std::string> text;
    AtspiAccessible* app = applicationOf(pid);
    if (!app) return text;
    const auto found = matchesIn(app, ATSPI_STATE_FOCUSED, {ATSPI_ROLE_ENTRY, ATSPI_ROLE_COMBO_BOX}, 1);
    if (!found.empty()) {
        if (AtspiText* t = atspi_accessible_get_text_iface(found.front())) {
            gchar* value = atspi_text_get_text(t, 0, -1, nullptr);
            text = value ? value : "";
            g_free(value);
            g_object_unref(t);
        }
    }
    for (AtspiAccessible* entry : found) g_object_unref(entry);
    g_object_unref(app);
    return text;
}

// The addresses of the documents shown in process `pid`'s windows, as the
// accessibility bus shows them.
std::vector<std::string> shownDocumentsOf(pid_t pid) {
    std::vector<std::string> addresses;
    AtspiAccessible* app = applicationOf(pid);
    if (!app) return addresses;
    for (AtspiAccessible* page : matchesIn(app, ATSPI_STATE_SHOWING, {ATSPI_ROLE_DOCUMENT_WEB}, 0)) {
        if (AtspiDocument* d = atspi_accessible_get_document_iface(page)) {
            for (const char* key : {"URI", "DocURL"}) {
                gchar* value =
                    atspi_document_get_document_attribute_value(d, const_cast<gchar*>(key), nullptr);
                if (value && *value) addresses.push_back(value);
                g_free(value);
            }
            g_object_unref(d);
        }
        g_object_unref(page);
    }
    g_object_unref(app);
    return addresses;
}

// Whether process `pid` is among the applications on the accessibility bus.
bool onAccessibilityBus(pid_t pid) {
    AtspiAccessible* app = applicationOf(pid);
    if (app) g_object_unref(app);
    return app != nullptr;
}

class BrowserCoverTest : public blockertest::EngineTest {
protected:
    PrivateDesktop& desktop = PrivateDesktop::shared();
    bool gtkReady = gtk_init_check();
    X11Desktop x11;
    std::unique_ptr<BlockerActiveHost> host;

    void SetUp() override {
        ASSERT_TRUE(gtkReady);
        ASSERT_TRUE(x11.available());
        setList(true, {site}, std::vector<BlockWindow>{daily(540, 720)});
        host = makeDesktopBlockerHost(desktop.folder() / "settings.ini")(*core, {});
    }
    void TearDown() override {
        if (host) host->stop();
    }

    // The process's front-most shown window.
    std::optional<BrowserBounds> windowOf(pid_t pid) {
        for (const auto& w : x11.windows()) {
            if (w.pid == pid && !w.minimized && w.bounds.width > 200) return w.bounds;
        }
        return std::nullopt;
    }
    // A window of the process not seen before, once it shows.
    std::optional<BlockerReturnPlacement::Window> newWindowOf(pid_t pid) {
        for (const auto& w : x11.windows()) {
            if (w.pid == pid && !w.minimized && w.bounds.width > 200 && !seen.contains({pid, w.id}))
                return w;
        }
        return std::nullopt;
    }
    // (process, window): the display reuses a window id once its client is gone.
    std::set<std::pair<pid_t, std::uint32_t>> seen;
    static std::string url(const LoopbackPages& pages, const char* host, const char* path = "/") {
        return std::string("http://") + host + ":" + std::to_string(pages.port()) + path;
    }
    static bool near(const BrowserBounds& a, const BrowserBounds& b, double by) {
        return std::abs(a.x - b.x) <= by && std::abs(a.y - b.y) <= by &&
               std::abs(a.width - b.width) <= by && std::abs(a.height - b.height) <= by;
    }

    // Waits for the browser's next window, brings it to the front as a
    // person would, covers it, pictures it and uncovers it once its tab
    // leaves the blocked host.
    void coverAndLeave(pid_t browser, LoopbackPages& pages, const char* picture) {
        std::optional<BlockerReturnPlacement::Window> window;
        ASSERT_TRUE(runUntil([&] { return (window = newWindowOf(browser)).has_value(); },
                             busyMachine))
            << "the browser (" << browser << ") showed no new window (" << picture << "); windows: "
            << [&] {
                   std::string text;
                   for (const auto& w : x11.windows())
                       text += std::to_string(w.id) + "@" + std::to_string(w.pid) + " ";
                   return text;
               }();
        seen.insert({browser, window->id});
        host->start();
        std::optional<BrowserBounds> card;
        // A window opened from another process may not be given the focus.
        // Asked without waiting for the answer: the host runs on this
        // process's main loop, which must not stand still meanwhile.
        auto lastAsked = std::chrono::steady_clock::now() - std::chrono::hours(1);
        std::shared_ptr<ChildProcess> activating;
        ASSERT_TRUE(runUntil(
            [&] {
                card = windowOf(getpid());
                for (const auto& w : x11.windows()) {
                    if (w.id == window->id) window = w;
                }
                if (card && near(*card, window->bounds, 2)) return true;
                if (!card && x11.activeWindow() != window->id &&
                    !(activating && activating->isRunning()) &&
                    std::chrono::steady_clock::now() - lastAsked > std::chrono::seconds(2)) {
                    activating = ChildProcess::spawn(
                        {"/usr/bin/xdotool", {"windowactivate", std::to_string(window->id)}});
                    lastAsked = std::chrono::steady_clock::now();
                }
                return false;
            },
            busyMachine))
            << "the tab was not covered (" << picture << "); front "
            << (x11.frontmost() ? x11.frontmost()->bundleID : std::string("(none)"))
            << ", its tab " << [&] {
                   auto tab = AtspiBrowserLookup().read(SupportedBrowser::firefox, browser);
                   return tab ? tab->url : std::string("(none)");
               }();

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
            busyMachine))
            << "the card never showed in a picture (" << picture << ")";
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

        pages.leave(url(pages, "other.example.net", "/away"));
        EXPECT_TRUE(runUntil([&] { return !windowOf(getpid()); }, busyMachine))
            << "the cover stayed after the tab left the host (" << picture << ")";
    }

    // The first window, a new one and a private one, each on pages of its
    // own, covered in turn.
    void coverEveryWindow(TestBrowser::Kind kind, const std::string& name,
                          std::vector<std::string> environment) {
        LoopbackPages first;
        TestBrowser browser(kind, desktop.folder() / (name + "-profile"),
                            url(first, "example.org"), std::move(environment));
        coverAndLeave(browser.pid(), first, (name + "-cover.png").c_str());
        if (HasFatalFailure()) return;

        LoopbackPages second;
        browser.openNewWindow(url(second, "example.org"));
        coverAndLeave(browser.pid(), second, (name + "-new-window-cover.png").c_str());
        if (HasFatalFailure()) return;

        // A private window shows its address bar on the bus as any other.
        LoopbackPages privately;
        browser.openPrivateWindow(url(privately, "example.org"));
        coverAndLeave(browser.pid(), privately, (name + "-private-cover.png").c_str());
    }

    // Chromium on `address` in a profile of its own; started again with
    // the same profile and `newWindow`, it opens a window in the running
    // browser instead.
    std::shared_ptr<ChildProcess> chromium(const std::string& profileName,
                                           const std::string& address, bool newWindow = false) {
        const std::string profile = (desktop.folder() / profileName).string();
        std::vector<std::string> arguments{
            "--no-sandbox", "--no-first-run", "--no-default-browser-check", "--disable-gpu",
            "--password-store=basic", "--force-renderer-accessibility",
            "--user-data-dir=" + profile,
            "--host-resolver-rules=MAP example.org 127.0.0.1, MAP other.example.net 127.0.0.1"};
        if (newWindow) {
            arguments.push_back("--new-window");
        } else {
            arguments.push_back("--window-position=100,80");
            arguments.push_back("--window-size=1200,800");
        }
        arguments.push_back(address);
        // The browser itself, not Debian's wrapper script: its windows carry
        // this process's id.
        return desktop.launch("/usr/lib/chromium/chromium", arguments,
                              {"ACCESSIBILITY_ENABLED=1"});
    }

    // The browser's shown windows, by id.
    std::map<std::uint32_t, BrowserBounds> windowsOf(pid_t pid) {
        std::map<std::uint32_t, BrowserBounds> result;
        for (const auto& w : x11.windows()) {
            if (w.pid == pid && !w.minimized && w.bounds.width > 200) result[w.id] = w.bounds;
        }
        return result;
    }

    // Starts the host once the browser's window is covered.
    std::optional<BrowserBounds> coveredFirstWindow(const std::shared_ptr<ChildProcess>& browser) {
        return coveredFirstWindow(browser->pid());
    }
    std::optional<BrowserBounds> coveredFirstWindow(pid_t browser) {
        std::optional<BrowserBounds> window, card;
        EXPECT_TRUE(runUntil([&] { return (window = windowOf(browser)).has_value(); },
                             busyMachine))
            << "the browser showed no window";
        host->start();
        EXPECT_TRUE(runUntil(
            [&] {
                card = windowOf(getpid());
                window = windowOf(browser);
                return card && window && near(*card, *window, 2);
            },
            busyMachine))
            << "the tab was not covered; front "
            << (x11.frontmost() ? x11.frontmost()->bundleID : std::string("(none)"));
        return card;
    }
    // The card is over the browser's front window.
    bool covers(pid_t browser) {
        auto card = windowOf(getpid());
        auto window = windowOf(browser);
        return card && window && near(*card, *window, 2);
    }
    // The id of the browser's front window shown.
    std::optional<std::uint32_t> windowIDOf(pid_t pid) {
        for (const auto& w : x11.windows()) {
            if (w.pid == pid && !w.minimized && w.bounds.width > 200) return w.id;
        }
        return std::nullopt;
    }

    // Goes to `address` (whose path is `path`) as a person does, Ctrl+L, the
    // address, Enter, in `window`, typed again until the page itself shows:
    // on a busy machine the keys may reach a card, which takes the keyboard
    // back, or lose one on the way, and an error page for an address typed
    // wrong can carry the path in its title too.
    bool openTyped(std::uint32_t window, const std::string& address, const std::string& path) {
        const auto pageShown = [&] {
            const std::string title = x11.titleOf(window);
            return title.starts_with(LoopbackPages::title) && title.find(path) != std::string::npos;
        };
        return runUntil(
            [&] {
                if (pageShown()) return true;
                runTool("/usr/bin/xdotool", {"windowactivate", "--sync", hexID(window)});
                runTool("/usr/bin/xdotool", {"key", "--clearmodifiers", "ctrl+l"});
                runTool("/usr/bin/xdotool", {"type", address});
                runTool("/usr/bin/xdotool", {"key", "Return"});
                return runUntil(pageShown, std::chrono::seconds(3));
            },
            busyMachine);
    }

    // A second window of the running browser on `address`, once it is shown
    // and in front.
    std::optional<std::pair<std::uint32_t, BrowserBounds>> secondWindow(
        const std::shared_ptr<ChildProcess>& browser, const std::string& address) {
        const auto before = windowsOf(browser->pid());
        auto opener = chromium("chromium-two", address, true);
        std::optional<std::pair<std::uint32_t, BrowserBounds>> added;
        runUntil(
            [&] {
                for (const auto& [id, bounds] : windowsOf(browser->pid())) {
                    if (!before.contains(id) && x11.frontWindow(0) == id) added = {id, bounds};
                }
                return added.has_value();
            },
            busyMachine);
        return added;
    }
};

TEST_F(BrowserCoverTest, FirefoxTabOnABlockedHostIsCoveredUntilItLeaves) {
    // Firefox told to join the accessibility bus by its environment: the
    // desktop's switch (the access tests' part) stays as the other tests of
    // this desktop expect it.
    coverEveryWindow(TestBrowser::Kind::firefox, "firefox", {"GNOME_ACCESSIBILITY=1"});
}

// Every Chromium window is a frame of the application on the accessibility
// bus, named after its title (an incognito one with " (Incognito)" after
// it); all of them lie on one another here. An incognito window is covered
// also when it is the browser's first window.
TEST_F(BrowserCoverTest, ChromiumTabOnABlockedHostIsCoveredUntilItLeaves) {
    coverEveryWindow(TestBrowser::Kind::chromium, "chromium", {});
    if (HasFatalFailure()) return;
    LoopbackPages privately;
    TestBrowser incognito(TestBrowser::Kind::chromium,
                          desktop.folder() / "chromium-incognito-profile",
                          url(privately, "example.org"), {}, /*privately=*/true);
    coverAndLeave(incognito.pid(), privately, "chromium-incognito-cover.png");
}

// Windows of one browser on one another: the card follows the window in
// front, not the window it covered before, and the tab read is the front
// window's.
TEST_F(BrowserCoverTest, ChromiumCoversTheFrontWindowOnlyAmongSeveral) {
    LoopbackPages pages;
    auto browser = chromium("chromium-two", url(pages, "example.org", "/one"));
    auto firstCard = coveredFirstWindow(browser);
    ASSERT_TRUE(firstCard);

    // A new window on an allowed site comes to the front: it is not covered.
    auto allowed = secondWindow(browser, url(pages, "other.example.net", "/allowed"));
    ASSERT_TRUE(allowed) << "the second window did not come to the front";
    const auto coversAllowed = [&] {
        auto card = windowOf(getpid());
        return card && near(*card, allowed->second, 2);
    };
    EXPECT_TRUE(runUntil([&] { return !windowOf(getpid()); }, busyMachine))
        << "the card stayed while an allowed window is in front";
    // Three looks later, still nothing over it.
    EXPECT_FALSE(runUntil(coversAllowed, std::chrono::seconds(3)))
        << "the allowed window in front was covered";

    // The windows behind leave the blocked site: a newer window on it is
    // covered, from its own tab.
    pages.leave(url(pages, "other.example.net", "/away"));
    ASSERT_TRUE(runUntil(
        [&] {
            for (const auto& [id, bounds] : windowsOf(browser->pid())) {
                if (x11.titleOf(id).find("/away") == std::string::npos) return false;
            }
            return true;
        },
        busyMachine))
        << "the windows did not leave the blocked site";
    LoopbackPages later;
    auto blocked = secondWindow(browser, url(later, "example.org", "/two"));
    ASSERT_TRUE(blocked) << "the third window did not come to the front";
    EXPECT_TRUE(runUntil(
        [&] {
            auto card = windowOf(getpid());
            auto now = windowsOf(browser->pid());
            return card && now.contains(blocked->first) &&
                   near(*card, now[blocked->first], 2);
        },
        busyMachine))
        << "the new window on a blocked site was not covered";
    host->stop();
    browser->stop(std::chrono::seconds(3));
}

// A tab opened from outside (Chromium started again on an address opens it
// in a new tab of its window) and then taken to a blocked host: each read
// gives the page of the tab in front, never that of the tab behind or of the
// page the tab left, whose documents Chromium still calls shown; the card
// goes over the allowed tab and comes back once it is on the blocked host.
TEST_F(BrowserCoverTest, ChromiumsNewTabIsReadFromItsOwnPageAsItGoesOn) {
    LoopbackPages blocked;
    LoopbackPages allowed;
    auto browser = chromium("chromium-tabs", url(blocked, "example.org", "/one"));
    ASSERT_TRUE(coveredFirstWindow(browser));
    auto window = windowIDOf(browser->pid());
    ASSERT_TRUE(window);

    // Read as the host reads it, from the window's place and title as they
    // are at each read: a page's title goes from its address to its own
    // once it has loaded, and nothing is read while the frame does not
    // carry the window's title yet.
    AtspiBrowserLookup lookup;
    std::optional<BrowserTab> tab;
    const auto readsInFront = [&](const std::string& address) {
        return runUntil(
            [&] {
                tab = lookup.read(SupportedBrowser::chromium, browser->pid(),
                                  BrowserFrontWindow{windowOf(browser->pid()),
                                                     x11.titleOf(*window)});
                return tab && tab->url == address;
            },
            busyMachine);
    };
    const std::string first = url(blocked, "example.org", "/one");
    ASSERT_TRUE(readsInFront(first)) << "read " << (tab ? tab->url : "(none)");

    const std::string allowedTab = url(allowed, "other.example.net", "/allowed");
    auto opener = chromium("chromium-tabs", allowedTab);
    EXPECT_TRUE(readsInFront(allowedTab))
        << "the new tab was not read; read " << (tab ? tab->url : "(none)");
    EXPECT_TRUE(runUntil([&] { return !windowOf(getpid()); }, busyMachine))
        << "the cover stayed over the allowed tab";
    EXPECT_EQ(windowsOf(browser->pid()).size(), 1U) << "the address opened a window, not a tab";

    const std::string later = url(blocked, "example.org", "/two");
    allowed.leave(later);
    EXPECT_TRUE(readsInFront(later))
        << "the tab's new page was not read; read " << (tab ? tab->url : "(none)");
    EXPECT_TRUE(runUntil([&] { return covers(browser->pid()); }, busyMachine))
        << "the tab on the blocked host was not covered again";
    host->stop();
    browser->stop(std::chrono::seconds(3));
}

// Typing into Firefox's address bar (Ctrl+L and a letter, no Enter) changes
// nothing of the page shown: the cover stays.
TEST_F(BrowserCoverTest, TypingInFirefoxsAddressBarKeepsTheCover) {
    LoopbackPages pages;
    TestBrowser browser(TestBrowser::Kind::firefox, desktop.folder() / "firefox-typing",
                        url(pages, "example.org"), {"GNOME_ACCESSIBILITY=1"});
    ASSERT_TRUE(coveredFirstWindow(browser.pid()));
    auto window = windowIDOf(browser.pid());
    ASSERT_TRUE(window);
    // The keyboard to Firefox's window under the card, as a task bar gives it.
    // The card takes the keyboard back when it is held in place, so on a
    // busy machine the keys may reach it instead: given again until the
    // letter is in (Ctrl+L selects what is there, the letter replaces it).
    const auto typed = [&] { return focusedTextOf(browser.pid()) == "x"; };
    ASSERT_TRUE(runUntil(
        [&] {
            if (typed()) return true;
            EXPECT_TRUE(runTool("/usr/bin/xdotool", {"windowactivate", "--sync", hexID(*window)}));
            EXPECT_TRUE(runTool("/usr/bin/xdotool", {"key", "--clearmodifiers", "ctrl+l"}));
            EXPECT_TRUE(runTool("/usr/bin/xdotool", {"type", "x"}));
            return runUntil(typed, std::chrono::seconds(3));
        },
        busyMachine))
        << "the letter did not reach the address bar: "
        << focusedTextOf(browser.pid()).value_or("(no entry has the keyboard)");
    EXPECT_FALSE(runUntil([&] { return !covers(browser.pid()); }, std::chrono::seconds(4)))
        << "the cover went while the address bar was being typed into";
}

// A small allowed window kept above the others stays over the blocked page
// the person works in: the page is covered all the same and the card stands
// above the small window. Given the focus, the small window is in front: the
// cover goes and the blocked window behind is minimised; brought back, it is
// covered again.
TEST_F(BrowserCoverTest, AWindowKeptAboveNeitherTakesTheFrontNorStandsOverTheCard) {
    LoopbackPages pages;
    auto browser = chromium("chromium-above", url(pages, "example.org"));
    ASSERT_TRUE(coveredFirstWindow(browser));
    auto browserWindow = windowIDOf(browser->pid());
    ASSERT_TRUE(browserWindow);
    const auto activateBrowser = [&] {
        runTool("/usr/bin/xdotool", {"windowactivate", hexID(*browserWindow)});
    };

    auto small = desktop.launch(TOVREN_BLOCKER_PROBE, {"org.tovren.AllowedProbe", "300", "200"});
    std::optional<std::uint32_t> smallWindow;
    ASSERT_TRUE(runUntil([&] { return (smallWindow = windowIDOf(small->pid())).has_value(); },
                         busyMachine));
    ASSERT_TRUE(runTool("/usr/bin/wmctrl", {"-i", "-r", hexID(*smallWindow), "-b", "add,above"}));
    ASSERT_TRUE(runTool("/usr/bin/xdotool", {"windowmove", hexID(*smallWindow), "300", "300"}));

    // The keyboard back to the browser, as a click on it gives it.
    const auto cardOverSmall = [&] {
        std::optional<std::size_t> card, over;
        const auto windows = x11.windows();
        for (std::size_t i = 0; i < windows.size(); ++i) {
            if (windows[i].pid == getpid()) card = i;
            if (windows[i].id == *smallWindow) over = i;
        }
        return card && over && *card < *over;
    };
    EXPECT_TRUE(runUntilAsking(
        [&] {
            return covers(browser->pid()) && x11.activeWindow() == *browserWindow &&
                   cardOverSmall();
        },
        activateBrowser, busyMachine))
        << "the page under a window kept above was not covered, or the card stood beneath it; "
           "front "
        << (x11.frontmost() ? x11.frontmost()->bundleID : std::string("(none)"));

    // The small window takes the focus: it is in front, and the blocked page
    // behind it goes out of sight.
    const auto minimised = [&] {
        for (const auto& w : x11.windows()) {
            if (w.id == *browserWindow) return w.minimized;
        }
        return false;
    };
    EXPECT_TRUE(runUntilAsking(
        [&] { return minimised() && !windowOf(getpid()); },
        [&] {
            if (x11.activeWindow() != *smallWindow)
                runTool("/usr/bin/wmctrl", {"-i", "-a", hexID(*smallWindow)});
        },
        busyMachine))
        << "the blocked page behind the window in front stayed shown"
        << (windowOf(getpid()) ? ", and so did the card" : "");

    // Brought back, it is covered again.
    EXPECT_TRUE(runUntilAsking([&] { return covers(browser->pid()); }, activateBrowser, busyMachine))
        << "the blocked page brought back was not covered";
    host->stop();
    browser->stop(std::chrono::seconds(3));
}

// In a covered window the person gives the browser the keyboard and goes to
// an allowed address from the address bar (Ctrl+L, the address, Enter): the
// cover goes. With a compositing manager, as most desktops run: without one
// Chromium takes no keys in a window the card covers whole.
TEST_F(BrowserCoverTest, AnAllowedAddressTypedUnderTheCoverTakesTheCoverAway) {
    if (access("/usr/bin/xcompmgr", X_OK) != 0) TOVREN_SKIP_MISSING("xcompmgr is not installed");
    auto compositor = desktop.launch("/usr/bin/xcompmgr", {});
    LoopbackPages pages;
    auto browser = chromium("chromium-typed", url(pages, "example.org"));
    ASSERT_TRUE(coveredFirstWindow(browser));
    auto window = windowIDOf(browser->pid());
    ASSERT_TRUE(window);
    const std::string allowed = url(pages, "other.example.net", "/typed");
    ASSERT_TRUE(openTyped(*window, allowed, "/typed"))
        << "the typed address was not opened";
    // Within a few looks.
    EXPECT_TRUE(runUntil([&] { return !windowOf(getpid()); }, std::chrono::seconds(5)))
        << "the cover stayed over the allowed page";
    host->stop();
    browser->stop(std::chrono::seconds(3));
}

// A browser started under another window class is still the browser: its
// tab is covered.
TEST_F(BrowserCoverTest, BrowsersUnderAnotherWindowClassAreStillCovered) {
    struct Case {
        TestBrowser::Kind kind;
        const char* name;
        std::vector<std::string> environment;
    };
    for (const Case& c : {Case{TestBrowser::Kind::chromium, "chromium", {}},
                          Case{TestBrowser::Kind::firefox, "firefox", {"GNOME_ACCESSIBILITY=1"}}}) {
        SCOPED_TRACE(c.name);
        LoopbackPages pages;
        TestBrowser browser(c.kind, desktop.folder() / (std::string(c.name) + "-notes"),
                            url(pages, "example.org"), c.environment, false,
                            TestBrowser::Display::browsersChoice, {"--class=Notes"});
        std::optional<std::uint32_t> window;
        ASSERT_TRUE(runUntil([&] { return (window = windowIDOf(browser.pid())).has_value(); },
                             busyMachine))
            << c.name << " showed no window; " << browser.report();
        ASSERT_EQ(X11Facts::of(*window)->className, "Notes");
        ASSERT_TRUE(coveredFirstWindow(browser.pid()));
        pages.leave(url(pages, "other.example.net", "/away"));
        EXPECT_TRUE(runUntil([&] { return !windowOf(getpid()); }, busyMachine))
            << "the cover stayed after the tab left the host";
        host->stop();
    }
}

// DevTools open for the tab, in a window of their own or docked in the
// browser's window: the window in front is judged by its own page, which
// the person goes to from the address bar (Ctrl+L, the address, Enter).
// Chromium shows DevTools' own documents in the page's window before the
// page, in either place.
TEST_F(BrowserCoverTest, ChromiumsPageIsJudgedWhileDevToolsAreOpen) {
    for (const char* dock : {"undocked", "bottom"}) {
        SCOPED_TRACE(dock);
        LoopbackPages pages;
        const auto profile = desktop.folder() / (std::string("chromium-devtools-") + dock);
        std::filesystem::create_directories(profile / "Default");
        std::ofstream(profile / "Default" / "Preferences")
            << R"({"devtools":{"preferences":{"currentDockState":"\")" << dock << R"(\""}}})";
        TestBrowser browser(TestBrowser::Kind::chromium, profile,
                            url(pages, "other.example.net", "/allowed"), {}, false,
                            TestBrowser::Display::browsersChoice, {"--auto-open-devtools-for-tabs"});
        // The page's window, once DevTools show beside its page.
        const bool undocked = dock == std::string("undocked");
        std::optional<std::uint32_t> window;
        ASSERT_TRUE(runUntil(
            [&] {
                window.reset();
                std::size_t windows = 0;
                for (const auto& [id, bounds] : windowsOf(browser.pid())) {
                    ++windows;
                    if (x11.titleOf(id).starts_with(LoopbackPages::title)) window = id;
                }
                const auto documents = shownDocumentsOf(browser.pid());
                return window && windows == (undocked ? 2U : 1U) &&
                       std::any_of(documents.begin(), documents.end(), [](const std::string& d) {
                           return d.starts_with("devtools://");
                       });
            },
            busyMachine))
            << "DevTools did not show; documents: "
            << testing::PrintToString(shownDocumentsOf(browser.pid())) << ", windows: " << [&] {
                   std::string titles;
                   for (const auto& [id, bounds] : windowsOf(browser.pid()))
                       titles += " \"" + x11.titleOf(id) + "\"";
                   return titles.empty() ? std::string(" none") : titles;
               }() << ", the browser " << (onAccessibilityBus(browser.pid()) ? "is" : "is not")
            << " on the accessibility bus; " << browser.report();
        host->start();

        const std::string blocked = url(pages, "example.org", "/typed");
        ASSERT_TRUE(openTyped(*window, blocked, "/typed"))
            << "the typed address was not opened";
        const auto coversPage = [&] {
            auto card = windowOf(getpid());
            auto shown = windowsOf(browser.pid());
            return card && shown.contains(*window) && near(*card, shown[*window], 2);
        };
        EXPECT_TRUE(runUntil(coversPage, busyMachine))
            << "the blocked page was not covered; front window " << hexID(*window) << " is "
            << (x11.frontWindow(0) ? hexID(*x11.frontWindow(0)) : std::string("(none)"))
            << ", documents " << testing::PrintToString(shownDocumentsOf(browser.pid()));

        pages.leave(url(pages, "other.example.net", "/away"));
        EXPECT_TRUE(runUntil([&] { return !windowOf(getpid()); }, busyMachine))
            << "the cover stayed after the page left the host";
        host->stop();
    }
}

// Another app brought in front of a covered page, its window over part of
// the page: the card goes, and the page goes out of sight with it, without
// waiting for the browser to answer readings of it as a window beside the
// front one, which a busy browser may not do for a while (stopped here).
// Brought back, the page is covered again.
TEST_F(BrowserCoverTest, AnAppBroughtInFrontOfACoveredPageTakesThePageOutOfSight) {
    LoopbackPages pages;
    auto browser = chromium("chromium-aside", url(pages, "example.org"));
    ASSERT_TRUE(coveredFirstWindow(browser));
    auto browserWindow = windowIDOf(browser->pid());
    ASSERT_TRUE(browserWindow);
    const auto activateBrowser = [&] {
        runTool("/usr/bin/xdotool", {"windowactivate", hexID(*browserWindow)});
    };
    auto small = desktop.launch(TOVREN_BLOCKER_PROBE, {"org.tovren.AllowedProbe", "300", "200"});
    std::optional<std::uint32_t> smallWindow;
    ASSERT_TRUE(runUntil([&] { return (smallWindow = windowIDOf(small->pid())).has_value(); },
                         busyMachine));
    ASSERT_TRUE(runTool("/usr/bin/xdotool", {"windowmove", hexID(*smallWindow), "400", "300"}));
    const auto minimised = [&] {
        for (const auto& w : x11.windows()) {
            if (w.id == *browserWindow) return w.minimized;
        }
        return false;
    };
    // The small window may have come in front of the page as it showed.
    ASSERT_TRUE(runUntilAsking(
        [&] { return covers(browser->pid()) && x11.activeWindow() == *browserWindow; },
        activateBrowser, busyMachine))
        << "the page was not covered in front";

    ASSERT_EQ(kill(browser->pid(), SIGSTOP), 0);
    struct Resumed {
        pid_t pid;
        ~Resumed() { kill(pid, SIGCONT); }
    } resumed{browser->pid()};
    ASSERT_TRUE(runTool("/usr/bin/wmctrl", {"-i", "-a", hexID(*smallWindow)}));
    EXPECT_TRUE(runUntil([&] { return minimised() && !windowOf(getpid()); }, busyMachine))
        << "the page stayed in sight beside the app in front"
        << (windowOf(getpid()) ? ", under its card" : "");
    kill(browser->pid(), SIGCONT);

    EXPECT_TRUE(runUntilAsking([&] { return covers(browser->pid()); }, activateBrowser, busyMachine))
        << "the page brought back was not covered";
    host->stop();
    browser->stop(std::chrono::seconds(3));
}

}  // namespace
}  // namespace tovren
