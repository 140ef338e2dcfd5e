// The first load's limit in a real web view: on a busy machine the main loop
// can reach the commit of a page that already runs only after the limit has
// passed. That page must stay; the waiting page is for an address that has
// not answered.
#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <condition_variable>
#include <mutex>
#include <webkit/webkit.h>

#include "ShellTestSupport.h"
#include "shell/AppNavigationGate.h"
#include "shell/PageMessageRouter.h"
#include "shell/PageWebView.h"
#include "shell/WaitingPage.h"
#include "support/SerialQueue.h"

namespace tovren {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kGateBundle = TOVREN_TEST_BUNDLE;

// The main loop is held from just after the gate let the page's response
// through until the page runs in the web process (its script asks for
// /alive); the limit then passes while the commit still waits in the queue.
struct HeldLoop {
    ManualQueue* limitQueue = nullptr;
    std::chrono::milliseconds limit{};
    std::mutex mutex;
    std::condition_variable changed;
    bool alive = false;
    bool pageRan = false;
    bool held = false;

    void hold() {
        std::unique_lock lock(mutex);
        pageRan = changed.wait_for(lock, test::kStartLimit, [&] { return alive; });
        lock.unlock();
        limitQueue->advance(limit + 1ms);
        held = true;
    }

    static gboolean decidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                 WebKitPolicyDecisionType type, gpointer data) {
        if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE &&
            webkit_response_policy_decision_is_main_frame_main_resource(
                WEBKIT_RESPONSE_POLICY_DECISION(decision))) {
            // Connected before the gate: runs once the gate has decided.
            g_idle_add_once(+[](gpointer data) { static_cast<HeldLoop*>(data)->hold(); }, data);
        }
        return FALSE;
    }
};

class NavigationGateLimit : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (test::haveDisplay()) gtk_init();
    }

    void SetUp() override {
        if (!test::haveDisplay()) GTEST_SKIP() << "needs a display (run under xvfb-run)";
    }

    void TearDown() override {
        gate_.reset();
        if (window_) gtk_window_destroy(window_);
        view_.reset();
    }

    std::unique_ptr<PageMessageRouter> router_;
    std::unique_ptr<PageWebView> view_;
    std::unique_ptr<AppNavigationGate> gate_;
    GtkWindow* window_ = nullptr;
};

TEST_F(NavigationGateLimit, APageWhoseCommitArrivesAfterTheLimitStays) {
    HeldLoop loop;
    test::RecordingServer app(
        {{"/", test::RecordingServer::page("<title>app</title><script>fetch('/alive');</script>")},
         {"/alive", test::RecordingServer::page("yes")}});
    app.onRequest = [&](const std::string& request) {
        if (request.rfind("GET /alive", 0) != 0) return;
        const std::lock_guard lock(loop.mutex);
        loop.alive = true;
        loop.changed.notify_all();
    };
    const std::string appURL = app.origin();

    ManualQueue limitQueue;
    loop.limitQueue = &limitQueue;
    loop.limit = 4s;
    WebViewConfiguration configuration;
    configuration.ephemeral = true;
    configuration.extensionsFolder = kGateBundle / "Contents" / "PlugIns" / "WebProcess";
    configuration.appURL = appURL;
    router_ = std::make_unique<PageMessageRouter>(appURL);
    view_ = std::make_unique<PageWebView>(configuration, *router_);
    g_signal_connect(view_->view(), "decide-policy", G_CALLBACK(HeldLoop::decidePolicy), &loop);
    gate_ = std::make_unique<AppNavigationGate>(
        appURL, [](const std::string&) {}, limitQueue);
    int unreachable = 0;
    // As the application does: the waiting page takes the view.
    gate_->onUnreachable = [&](WebKitWebView* view) {
        ++unreachable;
        webkit_web_view_load_html(view, WaitingPage::html(appURL).c_str(), nullptr);
    };
    gate_->attach(view_->view());
    window_ = GTK_WINDOW(gtk_window_new());
    gtk_window_set_child(window_, view_->widget());
    gtk_window_present(window_);

    gate_->load(appURL + "/", loop.limit);
    ASSERT_TRUE(test::runUntil([&] { return loop.held; }, test::kStartLimit));
    ASSERT_TRUE(loop.pageRan) << "the page never asked for /alive";
    EXPECT_EQ(unreachable, 0);
    // The page that ran is the one the view keeps, and nothing else loads
    // over it.
    const auto ready = [&] {
        return test::runInPage(*view_, "return document.title + ' ' + location.href;") ==
               Json("app " + appURL + "/").dump();
    };
    EXPECT_TRUE(test::runUntil(ready, test::kStartLimit));
    EXPECT_TRUE(test::runUntil([&] { return !webkit_web_view_is_loading(view_->view()); },
                               test::kStartLimit));
    EXPECT_TRUE(ready());
    EXPECT_EQ(unreachable, 0);
}

}  // namespace
}  // namespace tovren
