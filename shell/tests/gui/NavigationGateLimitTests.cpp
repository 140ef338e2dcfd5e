// The first load's limit in a real web view: on a busy machine the main loop
// can reach the commit of a page that already runs only after the limit has
// passed. That page must stay; the waiting page is for an address that has
// not answered.
#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <webkit/webkit.h>

#include "GatedWebViewTest.h"
#include "ShellTestSupport.h"
#include "shell/WaitingPage.h"
#include "support/SerialQueue.h"
#include "testkit/FreePort.h"

namespace tovren {
namespace {

using namespace std::chrono_literals;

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

class NavigationGateLimit : public test::GatedWebViewTest {};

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
    makeView(appURL);
    g_signal_connect(view_->view(), "decide-policy", G_CALLBACK(HeldLoop::decidePolicy), &loop);
    auto gate = std::make_unique<AppNavigationGate>(
        appURL, [](const std::string&) {}, limitQueue);
    int unreachable = 0;
    // As the application does: the waiting page takes the view.
    gate->onUnreachable = [&](WebKitWebView* view) {
        ++unreachable;
        webkit_web_view_load_html(view, WaitingPage::html(appURL).c_str(), nullptr);
    };
    attachAndShow(std::move(gate));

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

// On a machine too busy to start the page's process in time, the limit
// passes before the load has begun: the waiting page must show (and try the
// address again), never an empty page that answers nothing. The stopped load
// can begin afterwards and cancel the waiting page, depending on how far the
// web process had come, so the limit passes at several moments of its start.
TEST_F(NavigationGateLimit, ALimitThatPassesBeforeTheLoadBeganShowsTheWaitingPage) {
    const unsigned short port = testkit::freePort();
    test::SilentListener server(port);
    ASSERT_TRUE(server.ok());
    const std::string appURL = "http://127.0.0.1:" + std::to_string(port);
    for (const auto after : {0ms, 300ms, 450ms, 600ms, 750ms, 900ms}) {
        SCOPED_TRACE(after.count());
        TearDown();
        ManualQueue limitQueue;
        makeView(appURL);
        auto gate = std::make_unique<AppNavigationGate>(
            appURL, [](const std::string&) {}, limitQueue);
        gate->onUnreachable = [&](WebKitWebView* view) {
            webkit_web_view_load_html(view, WaitingPage::html(appURL).c_str(), nullptr);
        };
        attachAndShow(std::move(gate));

        gate_->load(appURL + "/", 4s);
        test::runUntil([] { return false; }, after);
        limitQueue.advance(4s + 1ms);
        EXPECT_TRUE(test::runUntil(
            [&] {
                const auto text = test::runInPage(*view_, "return document.body.textContent;");
                return text && text->find("Waiting for the local app") != std::string::npos;
            },
            test::kStartLimit))
            << test::runInPage(*view_, "return location.href + ' ' + document.body.outerHTML;")
                   .value_or("(call failed)");
    }
}

}  // namespace
}  // namespace tovren
