// The desktop blocker host end to end through the shell: the stand-in page
// puts an app on the block list and arms a focus session; the shell starts
// the real host, and that app, brought to the front on an EWMH desktop
// (openbox on the test display), is iconified while the return card shows;
// Escape on the card brings Tovren back and closes it. A site on the list
// opened in Firefox ESR or Chromium (first, new and private window, and a
// Chromium whose first window is incognito) is covered by the card until the tab
// leaves it, and the card is checked in a picture; the browsers and the host
// share a private accessibility bus.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <gdk/x11/gdkx.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <cmath>
#include <list>
#include <set>

#include "InProcessShellTest.h"
#include "LoopbackPages.h"
#include "Screenshot.h"
#include "TestBrowser.h"
#include "ShellLaunch.h"
#include "ShellTestSupport.h"
#include "blocker/host/DesktopBlockerHost.h"
#include "blocker/host/x11/X11Desktop.h"
#include "blocker/desktop/BlockerWiring.h"
#include "server/StaticServer.h"
#include "shell/AppDelegate.h"
#include "shell/PageWebView.h"
#include "platform/ChildProcess.h"
#include "platform/GObjectPtr.h"
#include "testkit/PrivateBus.h"

namespace tovren {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using hosttest::LoopbackPages;
using hosttest::TestBrowser;

constexpr const char* kProbeID = "org.tovren.ShellProbe";

GtkWindow* returnCard() {
    GListModel* windows = gtk_window_get_toplevels();
    for (guint i = 0; i < g_list_model_get_n_items(windows); ++i) {
        GtkWindow* window = GTK_WINDOW(g_list_model_get_item(windows, i));
        g_object_unref(window);  // the list keeps its own reference
        const char* title = gtk_window_get_title(window);
        if (title && std::string(title) == "Blocking return window" &&
            gtk_widget_get_mapped(GTK_WIDGET(window)))
            return window;
    }
    return nullptr;
}

std::string describeWindows(X11Desktop& x11) {
    std::string text;
    for (const auto& w : x11.windows()) {
        text += std::to_string(w.id) + ":" + x11.appIDOf(w.id) + (w.minimized ? "(min) " : " ");
    }
    return text;
}

// A private session bus whose accessibility bus (started by activation) has
// its switch on, as asking for a browser's access leaves it.
struct AccessibilityBus {
    testkit::PrivateBus session{{"org.a11y.Bus"}};
    std::string address;

    AccessibilityBus() {
        const GObjectPtr<GDBusConnection> bus(g_dbus_connection_new_for_address_sync(
            session.address().c_str(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr));
        if (!bus) return;
        const GVariantPtr reply(g_dbus_connection_call_sync(
            bus.get(), "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", nullptr,
            G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 20000, nullptr, nullptr));
        if (!reply) return;
        const char* text = nullptr;
        g_variant_get(reply.get(), "(&s)", &text);
        address = text ? text : "";
        GVariantPtr(g_dbus_connection_call_sync(
            bus.get(), "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Set",
            g_variant_new("(ssv)", "org.a11y.Status", "IsEnabled", g_variant_new_boolean(TRUE)),
            nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr));
    }
};

class BlockerHostThroughShell : public test::InProcessShellTest {
protected:
    void SetUp() override {
        InProcessShellTest::SetUp();
        if (IsSkipped()) return;
        // An EWMH window manager for this test only.
        windowManager_ = ChildProcess::spawn({"/usr/bin/openbox", {"--sm-disable"}});
        ASSERT_TRUE(test::runUntil([] { return X11Desktop().hasWindowManager(); }, 10s))
            << "openbox did not start";
        // The host's lookup finds the browsers' accessibility bus through the
        // variable. Set before the shell starts its threads: adding a
        // variable moves the environment, under any thread reading it.
        a11y_ = std::make_unique<AccessibilityBus>();
        ASSERT_FALSE(a11y_->address.empty()) << "no accessibility bus";
        variables_.emplace_back("AT_SPI_BUS_ADDRESS", a11y_->address);
        settings_ = test::shellTestSettings(temp_.path(), variables_);
        test::useTestDesktop(temp_.path(), variables_, {{kProbeID, "Shell Probe"}});
        settings_.flags.isolated = true;
        settings_.flags.blocker = true;
        appURL_ = test::appURLOf(settings_);
        const std::string secret = StaticServer::makePageSecret();
        server_ = test::startShellServer(settings_, secret);
        ASSERT_TRUE(server_);

        LaunchContext context = test::shellLaunchContext(settings_, secret, server_.get());
        context.bundleCanNotify = false;
        delegate_ = std::make_unique<AppDelegate>(std::move(context));
        delegate_->setBlockerHostFactory(
            makeDesktopBlockerHost(temp_.path() / "data" / "settings.ini"));
        application_ =
            test::registerApplication(*delegate_, "com.quelvarion.TovrenWeb.BlockerHostTests");
        delegate_->applicationDidFinishLaunching();
        ASSERT_TRUE(test::waitForStandIn(*delegate_->webView(), appURL_));
    }

    void TearDown() override {
        probe_.reset();
        InProcessShellTest::TearDown();
        if (windowManager_) windowManager_->stop(2s);
    }

    Json page(const std::string& body) { return test::runInPageJson(*delegate_->webView(), body); }

    std::optional<bool> probeMinimized(X11Desktop& x11) {
        for (const auto& w : x11.windows()) {
            if (probe_ && w.pid == probe_->pid()) return w.minimized;
        }
        return std::nullopt;
    }

    // The card's own window on the display, once it is shown.
    std::optional<BrowserBounds> cardBounds(X11Desktop& x11) {
        GtkWindow* card = returnCard();
        if (!card) return std::nullopt;
        GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(card));
        if (!surface || !GDK_IS_X11_SURFACE(surface)) return std::nullopt;
        const auto id = static_cast<std::uint32_t>(gdk_x11_surface_get_xid(surface));
        for (const auto& w : x11.windows()) {
            if (w.id == id) return w.bounds;
        }
        return std::nullopt;
    }

    // A window of the process not seen before, once it shows.
    std::optional<BlockerReturnPlacement::Window> newWindowOf(X11Desktop& x11, pid_t pid) {
        for (const auto& w : x11.windows()) {
            if (w.pid == pid && !w.minimized && w.bounds.width > 200 && !seen_.contains({pid, w.id}))
                return w;
        }
        return std::nullopt;
    }

    static bool near(const BrowserBounds& a, const BrowserBounds& b, double by) {
        return std::abs(a.x - b.x) <= by && std::abs(a.y - b.y) <= by &&
               std::abs(a.width - b.width) <= by && std::abs(a.height - b.height) <= by;
    }

    static std::string url(const LoopbackPages& pages, const char* host, const char* path = "/") {
        return std::string("http://") + host + ":" + std::to_string(pages.port()) + path;
    }

    // The browser's next window, brought to the front as a person would, is
    // covered by the card, pictured, and uncovered once its tab leaves the
    // site. `what` names the picture.
    void coveredUntilItLeaves(X11Desktop& x11, pid_t pid, LoopbackPages& pages,
                              const std::string& what) {
        std::optional<BlockerReturnPlacement::Window> window;
        ASSERT_TRUE(test::runUntil([&] { return (window = newWindowOf(x11, pid)).has_value(); },
                                   test::kStartLimit))
            << what << ": the browser showed no new window";
        seen_.insert({pid, window->id});
        // A window opened from another process may not be given the focus:
        // it is brought forward first, and then left alone (a late request
        // would bring the browser back over its cover). Asked without
        // waiting: the host runs on this main loop, which keeps turning.
        auto lastAsked = std::chrono::steady_clock::now() - 1h;
        std::shared_ptr<ChildProcess> activating;
        ASSERT_TRUE(test::runUntil(
            [&] {
                if (x11.activeWindow() == window->id || returnCard()) return true;
                if (std::chrono::steady_clock::now() - lastAsked > 3s &&
                    !(activating && activating->isRunning())) {
                    activating = ChildProcess::spawn(
                        {"/usr/bin/xdotool", {"windowactivate", std::to_string(window->id)}});
                    lastAsked = std::chrono::steady_clock::now();
                }
                return false;
            },
            test::kStartLimit))
            << what << ": the browser's window never came to the front";
        std::optional<BrowserBounds> card;
        ASSERT_TRUE(test::runUntil(
            [&] {
                card = cardBounds(x11);
                for (const auto& w : x11.windows()) {
                    if (w.id == window->id) window = w;
                }
                return card && near(*card, window->bounds, 2);
            },
            test::kStartLimit))
            << what << ": the tab was not covered; front "
            << (x11.frontmost() ? x11.frontmost()->bundleID : std::string("(none)")) << " of "
            << describeWindows(x11);

        // Pictured once the card has drawn itself: the light surface spans
        // the browser's window, the back button is centred in it.
        std::optional<hosttest::Screenshot> shot;
        ASSERT_TRUE(test::runUntil(
            [&] {
                shot = hosttest::Screenshot::take(temp_.path() / what);
                return shot && shot->boxOf(0x1F2213, *card);
            },
            test::kStartLimit))
            << what << ": the card never showed in a picture";
        const auto surface = shot->boxOf(0xFFFFFF, *card);
        ASSERT_TRUE(surface) << what;
        EXPECT_NEAR(surface->width, card->width, 3) << what;
        EXPECT_NEAR(surface->height, card->height, 3) << what;
        const auto back = shot->boxOf(0x1F2213, *card);
        ASSERT_TRUE(back) << what;
        EXPECT_NEAR(back->width, 320, 2) << what;
        EXPECT_NEAR(back->x + back->width / 2, card->x + card->width / 2, 2) << what;
        EXPECT_NEAR(back->y + back->height / 2, card->y + card->height / 2, 120) << what;

        pages.leave(url(pages, "other.example.net", "/away"));
        EXPECT_TRUE(test::runUntil([] { return returnCard() == nullptr; }, test::kStartLimit))
            << what << ": the cover stayed after the tab left the site";
    }

    // The browser's first window (on `first`), then a new and a private
    // window, each covered until it leaves the site; the pictures' names
    // begin with `name`. The pages' servers stay until the test ends.
    void coveredInEveryWindow(X11Desktop& x11, TestBrowser& browser, LoopbackPages& first,
                              const std::string& name) {
        coveredUntilItLeaves(x11, browser.pid(), first, name + "-cover.png");
        if (HasFatalFailure()) return;
        LoopbackPages& second = pages_.emplace_back();
        browser.openNewWindow(url(second, "example.org"));
        coveredUntilItLeaves(x11, browser.pid(), second, name + "-new-window-cover.png");
        if (HasFatalFailure()) return;
        LoopbackPages& privately = pages_.emplace_back();
        browser.openPrivateWindow(url(privately, "example.org"));
        coveredUntilItLeaves(x11, browser.pid(), privately, name + "-private-cover.png");
    }

    // The site on the list and a focus session.
    void blockSite() {
        const Json saved = page(
            "return await tovrenStandIn.saveBlockList(true, "
            "[{id: 'site:example.org', name: 'Example'}]);");
        EXPECT_TRUE(saved.is_object() && saved.value("ok", false)) << saved.dump();
        const Json session = page("return await tovrenStandIn.startFocusSession(25);");
        EXPECT_TRUE(session.is_object() && session.contains("sessionId")) << session.dump();
        EXPECT_TRUE(delegate_->blocker()->hostRunning());
    }

    // The browsers' environment on the private accessibility bus, which the
    // host's lookup joins too.
    std::vector<std::string> browserEnvironment() const {
        return {"DBUS_SESSION_BUS_ADDRESS=" + a11y_->session.address(),
                "AT_SPI_BUS_ADDRESS=" + a11y_->address};
    }

    // (process, window): the display reuses a window id once its client is gone.
    std::set<std::pair<pid_t, std::uint32_t>> seen_;
    // The pages a test's browsers show: kept until the browsers are gone.
    std::list<LoopbackPages> pages_;
    testkit::TempFolder temp_{"tovren-shell-blocker-host-"};
    std::unique_ptr<AccessibilityBus> a11y_;
    std::list<testkit::ScopedVariable> variables_;
    std::shared_ptr<ChildProcess> windowManager_;
    std::shared_ptr<ChildProcess> probe_;
    AppSettings settings_;
    std::string appURL_;
};

TEST_F(BlockerHostThroughShell, ABlockedAppIsHiddenAndTheCardLeadsBack) {
    const Json saved = page(std::string("return await tovrenStandIn.saveBlockList(true, "
                                        "[{id: 'app:") +
                            kProbeID + "', name: 'Shell Probe'}]);");
    ASSERT_EQ(saved.value("ok", false), true) << saved.dump();
    ASSERT_TRUE(page("return await tovrenStandIn.startFocusSession(25);").contains("sessionId"));
    ASSERT_TRUE(delegate_->blocker()->hostRunning());

    X11Desktop x11;
    ASSERT_TRUE(x11.available());
    probe_ = ChildProcess::spawn({TOVREN_BLOCKER_PROBE, {kProbeID, "400", "300"}});
    // Brought to the front as a person would (the window manager may not
    // give a new window the focus on its own).
    ASSERT_TRUE(test::runUntil([&] { return probeMinimized(x11).has_value(); }, 20s));
    // Asked again now and then: a window manager may pass over a request
    // that comes while it is still taking the window on.
    auto lastAsked = std::chrono::steady_clock::now() - 1h;
    ASSERT_TRUE(test::runUntil(
        [&] {
            if (probeMinimized(x11) == true) return true;
            if (std::chrono::steady_clock::now() - lastAsked > 2s) {
                x11.activate(kProbeID);
                lastAsked = std::chrono::steady_clock::now();
            }
            return false;
        },
        20s))
        << "the blocked app was not iconified; front: "
        << (x11.frontmost() ? x11.frontmost()->bundleID : std::string("(none)"))
        << ", probe window " << (probeMinimized(x11) ? "shown" : "missing") << ", host running "
        << delegate_->blocker()->hostRunning() << ", active window "
        << x11.activeWindow().value_or(0) << " of " << describeWindows(x11);
    ASSERT_TRUE(test::runUntil([] { return returnCard() != nullptr; }, 10s)) << "no card";

    // Escape on the card: back to Tovren, the card closes; blocking goes on.
    GtkWindow* card = returnCard();
    gtk_window_present(card);
    ASSERT_TRUE(test::runUntil([&] { return gtk_window_is_active(card); }, 10s));
    ASSERT_TRUE(ChildProcess::run({"/usr/bin/xdotool", {"key", "Escape"}}, 5s));
    ASSERT_TRUE(test::runUntil([] { return returnCard() == nullptr; }, 10s))
        << "the card stayed after Escape";
    EXPECT_TRUE(delegate_->blocker()->hostRunning());

    page("return await tovrenStandIn.endFocusSession();");
    EXPECT_FALSE(delegate_->blocker()->hostRunning());
}

TEST_F(BlockerHostThroughShell, ASiteInFirefoxIsCoveredInEveryWindowUntilItLeaves) {
    blockSite();
    ASSERT_FALSE(HasFailure());
    const auto environment = browserEnvironment();
    X11Desktop x11;
    ASSERT_TRUE(x11.available());
    LoopbackPages& first = pages_.emplace_back();
    TestBrowser browser(TestBrowser::Kind::firefox, temp_.path() / "firefox-profile",
                        url(first, "example.org"), environment);
    coveredInEveryWindow(x11, browser, first, "firefox");
    if (HasFatalFailure()) return;

    page("return await tovrenStandIn.endFocusSession();");
    EXPECT_FALSE(delegate_->blocker()->hostRunning());
}

// Chromium under its own row: its first, a new and an incognito window,
// and an incognito window that is the browser's first.
TEST_F(BlockerHostThroughShell, ASiteInChromiumIsCoveredInEveryWindowUntilItLeaves) {
    blockSite();
    ASSERT_FALSE(HasFailure());
    const auto environment = browserEnvironment();
    X11Desktop x11;
    ASSERT_TRUE(x11.available());
    {
        LoopbackPages& first = pages_.emplace_back();
        TestBrowser browser(TestBrowser::Kind::chromium, temp_.path() / "chromium-profile",
                            url(first, "example.org"), environment);
        coveredInEveryWindow(x11, browser, first, "chromium");
        if (HasFatalFailure()) return;
    }
    LoopbackPages privately;
    TestBrowser incognito(TestBrowser::Kind::chromium, temp_.path() / "chromium-incognito",
                          url(privately, "example.org"), environment, /*privately=*/true);
    coveredUntilItLeaves(x11, incognito.pid(), privately, "chromium-incognito-cover.png");

    page("return await tovrenStandIn.endFocusSession();");
    EXPECT_FALSE(delegate_->blocker()->hostRunning());
}

}  // namespace
}  // namespace tovren
