// The desktop blocker host end to end through the shell: the stand-in page
// puts an app on the block list and arms a focus session; the shell starts
// the real host, and that app, brought to the front on an EWMH desktop
// (openbox on the test display), is iconified while the return card shows;
// Escape on the card brings Tovren back and closes it.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <gtk/gtk.h>

#include <list>

#include "InProcessShellTest.h"
#include "ShellLaunch.h"
#include "ShellTestSupport.h"
#include "blocker/host/DesktopBlockerHost.h"
#include "blocker/host/x11/X11Desktop.h"
#include "blocker/desktop/BlockerWiring.h"
#include "server/StaticServer.h"
#include "shell/AppDelegate.h"
#include "shell/PageWebView.h"
#include "platform/ChildProcess.h"

namespace tovren {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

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

class BlockerHostThroughShell : public test::InProcessShellTest {
protected:
    void SetUp() override {
        InProcessShellTest::SetUp();
        if (IsSkipped()) return;
        // An EWMH window manager for this test only.
        windowManager_ = ChildProcess::spawn({"/usr/bin/openbox", {"--sm-disable"}});
        ASSERT_TRUE(test::runUntil([] { return X11Desktop().hasWindowManager(); }, 10s))
            << "openbox did not start";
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

    testkit::TempFolder temp_{"tovren-shell-blocker-host-"};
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

}  // namespace
}  // namespace tovren
