// The shell's own page bridges end to end: the stand-in page posts to the
// keep-alive, focus-window and ritual-notification bridges of a launched
// delegate, and a page of another origin in an iframe is refused.
// Notifications go to a recording centre: Xvfb has no notification service.
#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <fstream>
#include <list>
#include <nlohmann/json.hpp>

#include "InProcessShellTest.h"
#include "ShellLaunch.h"
#include "ShellTestSupport.h"
#include "shell/tests/PageBridgeNames.h"
#include "server/ServerSettings.h"
#include "server/StaticServer.h"
#include "shell/AppDelegate.h"
#include "shell/AppNavigationGate.h"
#include "shell/DownloadSaver.h"
#include "shell/GioRitualNotificationCenter.h"
#include "shell/PageWebView.h"
#include "shell/RitualNotificationBridge.h"
#include "shell/WaitingPage.h"
#include "support/AtomicFile.h"
#include "support/Crypto.h"

namespace tovren {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Says "granted" before the call returns, so no test waits for a permission dialogue, and keeps
// each request so that its identifier, texts and route can be compared.
class RecordingCenter final : public RitualNotificationCenter {
public:
    void permission(std::function<void(std::string)> answer) override { answer("granted"); }
    void requestPermission(std::function<void(std::string)> answer) override { answer("granted"); }
    void add(const Request& request) override { posted.push_back(request); }
    std::vector<Request> posted;
};

// Each test gets its own launched delegate, server and recording centre. The tests speak as the
// page, through scripts run in the web view, and look at the results from the shell's side: the
// window, the termination state and the centre.
class ShellBridges : public test::InProcessShellTest {
protected:
    void SetUp() override {
        InProcessShellTest::SetUp();
        // A skip in the base class's SetUp does not end this one, so without the check a run with
        // no display would go on to launch.
        if (IsSkipped()) return;
        settings_ = test::shellTestSettings(temp_.path(), variables_);
        settings_.flags.isolated = true;  // the ephemeral website store
        appURL_ = test::appURLOf(settings_);
        const std::string secret = StaticServer::makePageSecret();
        server_ = test::startShellServer(settings_, secret);
        ASSERT_TRUE(server_);

        // The notification fields are filled in before the context is moved into the delegate;
        // changing `context` afterwards would have no effect on it.
        LaunchContext context = test::shellLaunchContext(settings_, secret, server_.get());
        context.bundleCanNotify = true;
        context.notificationCenter = center_;
        delegate_ = std::make_unique<AppDelegate>(std::move(context));
        application_ =
            test::registerApplication(*delegate_, "com.quelvarion.TovrenWeb.BridgeTests");
        delegate_->applicationDidFinishLaunching();
        ASSERT_TRUE(waitForStandIn());
        // The window at its full size before the page shrinks it.
        ASSERT_TRUE(test::runUntil(
            [&] {
                // This is the page's area, without the menu bar. Later tests expect exactly this
                // size back, so they must not start while the window is still being laid out.
                return pageSize() == std::pair<int, int>{1360, 860};
            },
            10s));
    }

    std::optional<std::string> page(const std::string& body) {
        return test::runInPage(*delegate_->webView(), body);
    }
    Json pageJson(const std::string& body) {
        return test::runInPageJson(*delegate_->webView(), body);
    }
    bool waitForStandIn() { return test::waitForStandIn(*delegate_->webView(), appURL_); }

    // Posts a one-way message, then waits until the bridge had it: messages
    // arrive in order, so once a later probe changed the keep-alive state,
    // the earlier one was handled.
    void post(const std::string& handler, const std::string& body) {
        // The body is pasted in as a script object, not as a string, so it is written in script
        // syntax. Nothing is waited for here and the result is not looked at: a caller polls with
        // runUntil for the effect it expects.
        page("tovrenStandIn.post('" + handler + "', " + body + "); return true;");
    }

    bool keepsRunning() { return delegate_->termination().keepRunningAfterWindowClose(); }
    // The height of the whole window, menu bar included. Less the page's height from `pageSize`,
    // it gives the height of what lies above the page.
    int height() { return gtk_widget_get_height(GTK_WIDGET(delegate_->window())); }
    // The page's content area, as the page sees it.
    std::pair<int, int> pageSize() {
        const Json size = pageJson("return [innerWidth, innerHeight];");
        // A page that gives no proper answer yields a size no test expects, so a caller that polls
        // simply tries again.
        if (!size.is_array() || size.size() != 2) return {-1, -1};
        return {size[0].get<int>(), size[1].get<int>()};
    }
    // The minimum size asked of GTK, not the current size; GTK gives -1 for a side on which
    // nothing was set.
    std::pair<int, int> minimum() {
        int w = 0, h = 0;
        gtk_widget_get_size_request(GTK_WIDGET(delegate_->window()), &w, &h);
        return {w, h};
    }

    // Reloads the page and waits for the new document.
    bool reloadPage() {
        // The mark sits on the old document's window and disappears with it. Without it the poll
        // below could look at the old document, which is also complete, and take the reload for
        // finished.
        page("window.__oldDocument = true; location.reload(); return true;");
        return test::runUntil(
            [&] {
                // While the page is being replaced a script may give no result; that does not
                // equal "true" either, so the polling goes on.
                return page(
                           "return !window.__oldDocument && !!window.tovrenStandIn && "
                           "document.readyState === 'complete';") == "true";
            },
            30s);
    }

    testkit::TempFolder temp_{"tovren-shell-bridges-"};
    std::list<testkit::ScopedVariable> variables_;
    AppSettings settings_;
    std::string appURL_;
    // Shared with the delegate through the launch context, so the test reads the same list the
    // bridge adds to.
    std::shared_ptr<RecordingCenter> center_ = std::make_shared<RecordingCenter>();
};

TEST_F(ShellBridges, KeepAliveReportsKeepTheApplicationRunning) {
    // The page must see exactly the expected handlers, without the three named here.
    EXPECT_EQ(pageJson("return tovrenStandIn.handlers();"),
              Json(test::bridgeNamesBut({"external", "blocker", "calendar"})));
    // The starting point: without it, the first wait for true below could be met by a state that
    // was there from the beginning.
    EXPECT_FALSE(keepsRunning());

    post("tovrenAudio", "{ version: 1, id: 'music', state: 'playing' }");
    ASSERT_TRUE(test::runUntil([&] { return keepsRunning(); }, 10s));
    // Both reports are posted before anything is checked, so the wait below is for the state that
    // the final "paused" leaves behind.
    post("tovrenAudio", "{ version: 1, id: 'music', state: 'interrupted' }");
    post("tovrenAudio", "{ version: 1, id: 'music', state: 'paused' }");
    ASSERT_TRUE(test::runUntil([&] { return !keepsRunning(); }, 10s));

    post("tovrenFocus", "{ version: 1, sessionId: 'session:1', state: 'running' }");
    ASSERT_TRUE(test::runUntil([&] { return keepsRunning(); }, 10s));
    // The end of a session is reported with a null identifier, not with the one that was running.
    post("tovrenFocus", "{ version: 1, sessionId: null, state: 'idle' }");
    ASSERT_TRUE(test::runUntil([&] { return !keepsRunning(); }, 10s));

    // A new document forgets both.
    post("tovrenAudio", "{ version: 1, id: 'music', state: 'playing' }");
    // Audio and a session are reported together, so the check after the reload fails if either of
    // them is kept. A paused session is used here, where the earlier one was running.
    post("tovrenFocus", "{ version: 1, sessionId: 'session:2', state: 'paused' }");
    ASSERT_TRUE(test::runUntil([&] { return keepsRunning(); }, 10s));
    ASSERT_TRUE(reloadPage());
    // Checked once, without polling: the old reports must be gone by the time the new document has
    // loaded.
    EXPECT_FALSE(keepsRunning());
    // The page's reports start again from nothing.
    post("tovrenAudio", "{ version: 1, id: 'music', state: 'paused' }");
    // The audio is paused, so the true waited for next can only come from the new session.
    post("tovrenFocus", "{ version: 1, sessionId: 'session:3', state: 'running' }");
    ASSERT_TRUE(test::runUntil([&] { return keepsRunning(); }, 10s));
}

TEST_F(ShellBridges, TheFocusWindowShrinksAndComesBack) {
    // The sizes are the page's own: the in-window menu bar comes on top.
    const auto inner = [&] { return pageSize(); };
    // Polls for an exact page size, since resizing a window takes several turns of the main loop.
    const auto is = [&](int w, int h) {
        return test::runUntil([&] { return inner() == std::pair<int, int>{w, h}; }, 10s);
    };
    post("tovrenFocusWindow", "{ version: 1, view: 'compact' }");
    ASSERT_TRUE(is(400, 240)) << inner().first << "x" << inner().second;
    // The minimum applies to the whole window, so the bar is added to the page's 240. With a
    // window 270 high and a page of 240 the bar is 30, and the minimum is 360 by 270.
    EXPECT_EQ(minimum(), (std::pair<int, int>{360, 240 + height() - inner().second}));
    post("tovrenFocusWindow", "{ version: 1, view: 'sound-idle' }");
    // Only the height tells this view from the compact one before it, which was 240.
    ASSERT_TRUE(test::runUntil([&] { return inner().second == 328; }, 10s)) << inner().second;
    post("tovrenFocusWindow", "{ version: 1, view: 'full' }");
    ASSERT_TRUE(is(1360, 860)) << inner().first << "x" << inner().second;
    // The same sum for the full view: a window of 890 with a page of 860 has a bar of 30, so the
    // minimum height is 630. This also shows that the compact minimum was replaced.
    EXPECT_EQ(minimum(), (std::pair<int, int>{900, 600 + height() - inner().second}));

    // The end of the focus session brings the full window back.
    post("tovrenFocus", "{ version: 1, sessionId: 's1', state: 'running' }");
    post("tovrenFocusWindow", "{ version: 1, view: 'end-confirm' }");
    ASSERT_TRUE(is(400, 360));
    // No "full" is posted here: the idle report alone has to restore the size.
    post("tovrenFocus", "{ version: 1, sessionId: null, state: 'idle' }");
    ASSERT_TRUE(is(1360, 860));

    // So does a navigation.
    post("tovrenFocusWindow", "{ version: 1, view: 'player' }");
    // Waiting for the width is enough to know that the window has shrunk, so the return to full
    // size after the reload is a real change.
    ASSERT_TRUE(test::runUntil([&] { return inner().first == 400; }, 10s));
    ASSERT_TRUE(reloadPage());
    ASSERT_TRUE(is(1360, 860));
}

TEST_F(ShellBridges, RitualNotificationsAndTheirClicks) {
    // This bridge answers, so the script awaits the reply and hands it back as the result, unlike
    // the one-way posts above.
    EXPECT_EQ(pageJson("return await tovrenStandIn.post('tovrenNotify', { v: 1, op: 'show', title: "
                       "'Planning', "
                       "body: 'Time to plan the day.', route: '/planning' });"),
              Json::parse(R"({"ok":true})"));
    // A refusal arrives as a rejected promise. The script catches it and returns its message, and
    // it would return "resolved" if the route were accepted, so both outcomes reach the
    // comparison.
    EXPECT_EQ(
        pageJson("try { await tovrenStandIn.post('tovrenNotify', { v: 1, op: 'show', title: 'x', "
                 "body: 'y', "
                 "route: '/settings' }); return 'resolved'; } catch (e) { return e.message; }"),
        "invalid");
    // The word comes from the recording centre's `permission`.
    EXPECT_EQ(pageJson("return await tovrenStandIn.post('tovrenNotify', { v: 1, op: 'status' });"),
              "granted");
    // One request in all: neither the refused route nor the status question added anything.
    ASSERT_EQ(center_->posted.size(), 1u);
    // The request carries the title, text and route as posted, and an identifier that the page did
    // not send.
    EXPECT_EQ(center_->posted[0],
              (RitualNotificationCenter::Request{"tovren.ritual.planning", "Planning",
                                                 "Time to plan the day.", "/planning"}));

    // The click, as the desktop delivers it: the application's action.
    g_action_group_activate_action(G_ACTION_GROUP(application_), ritualOpenAction,
                                   g_variant_new_string("/shutdown"));
    // The click is passed on to the page's hook asynchronously, so the page's own event list is
    // polled until the call shows up.
    ASSERT_TRUE(test::runUntil(
        [&] {
            return page(
                       "return tovrenStandIn.events.some(function (e) { return e.hook === "
                       "'__tovrenOpenRitual'; "
                       "});") == "true";
        },
        10s));
    // The hook gets the route as its one argument. It is "/shutdown", not the "/planning" shown
    // earlier, so the route comes from the action's parameter and not from the last notification.
    EXPECT_EQ(pageJson("return tovrenStandIn.events.filter(function (e) { return e.hook === "
                       "'__tovrenOpenRitual'; "
                       "})[0].args;"),
              Json::parse(R"(["/shutdown"])"));
    // The page took the route through its hook: nothing is left pending.
    ASSERT_TRUE(test::runUntil(
        [&] {
            // A null reply means that no route is waiting. It is polled because the shell may
            // learn that the hook took the route a little after the page recorded the call.
            return pageJson(
                       "return await tovrenStandIn.post('tovrenNotify', { v: 1, op: 'takeRoute' "
                       "});") == Json(nullptr);
        },
        10s));
}

// Goes through a saved and a cancelled download in the same page, so the event list grows from one
// entry to two and the waits count on that.
TEST_F(ShellBridges, DownloadsAskWhereAndTellThePage) {
    DownloadSaver* saver = delegate_->downloadSaver();
    ASSERT_NE(saver, nullptr);
    std::vector<std::string> suggested;
    // The chosen name differs from the suggested one, so the test can tell which of the two is
    // reported.
    std::optional<fs::path> choice = temp_.path() / "share" / "saved-notes.txt";
    // The temporary stream is closed at the end of this statement, so the older text is on disk
    // before the download starts and has to be replaced.
    std::ofstream(*choice) << "an older file";
    // Takes the place of the file dialogue and answers at once. It refers to `choice` and reads it
    // at each call, so a later change to the variable changes the next answer.
    saver->chooseDestination = [&](const std::string& name, GtkWindow*,
                                   std::function<void(std::optional<fs::path>)> answer) {
        suggested.push_back(name);
        answer(choice);
    };
    const auto downloadEvents = [&] {
        // Picks out the first argument of each download event, in the order in which the page
        // received them.
        return pageJson(
            "return tovrenStandIn.events.filter(function (e) { return e.hook === "
            "'tovren:download'; })"
            ".map(function (e) { return e.args[0]; });");
    };
    page("document.getElementById('download').click(); return true;");
    ASSERT_TRUE(test::runUntil([&] { return downloadEvents().size() == 1; }, 20s));
    // The page is told the name the user chose, "saved-notes.txt"; the suggestion checked below is
    // "tovren-notes.txt".
    EXPECT_EQ(downloadEvents()[0], Json::parse(R"({"outcome":"saved","name":"saved-notes.txt"})"));
    EXPECT_EQ(suggested, std::vector<std::string>{"tovren-notes.txt"});
    // The whole content is compared, so nothing of the older file may be left over.
    EXPECT_EQ(readWholeFile(*choice).bytes, "Notes from the stand-in page.\n");

    choice.reset();  // the user cancels
    page("document.getElementById('download').click(); return true;");
    ASSERT_TRUE(test::runUntil([&] { return downloadEvents().size() == 2; }, 20s));
    // Let a late failure report of the cancelled download arrive, if any.
    page("return true;");
    // Compares the complete list, so a further event, such as a failure reported after the
    // cancellation, would not pass. The cancelled entry has no name.
    EXPECT_EQ(
        downloadEvents(),
        Json::parse(R"([{"outcome":"saved","name":"saved-notes.txt"},{"outcome":"cancelled"}])"));
}

// Another origin's page in an iframe posts to every shell bridge.
const char* kOtherOriginPage = R"(<!doctype html><meta charset="utf-8"><script>
(async function () {
  var handlers = window.webkit.messageHandlers;
  handlers.tovrenAudio.postMessage({ version: 1, id: "iframe", state: "playing" });
  handlers.tovrenFocus.postMessage({ version: 1, sessionId: "iframe", state: "running" });
  handlers.tovrenFocusWindow.postMessage({ version: 1, view: "compact" });
  var out = {};
  try {
    await handlers.tovrenNotify.postMessage({ v: 1, op: "show", title: "t", body: "b", route: "/planning" });
    out.notify = "resolved";
  } catch (e) { out.notify = e.message; }
  parent.postMessage(out, "*");
})();
</script>)";

// The iframe posts a playing sound, a running session, a smaller window and a notification. Each
// would leave a trace that one of the checks below looks at.
TEST_F(ShellBridges, AnotherOriginsFrameIsRefused) {
    // The server listens on a port of its own, and the port is part of an origin, so the frame is
    // foreign to the application's page.
    test::PageServer other(kOtherOriginPage);
    const std::string frameURL = "http://localhost:" + std::to_string(other.port()) + "/frame.html";
    // The listener is added before the frame, so its message cannot be missed. If the frame stays
    // silent, the promise is rejected after 15 seconds with a readable reason; once an answer has
    // settled it, that late rejection has no effect.
    const Json seen = pageJson(
        "return await new Promise(function (resolve, reject) {"
        "  window.addEventListener('message', function (e) { resolve(e.data); }, { once: true });"
        "  var frame = document.createElement('iframe'); frame.src = " +
        Json(frameURL).dump() +
        ";"
        "  document.body.appendChild(frame);"
        "  setTimeout(function () { reject(new Error('no answer from the iframe')); }, 15000);"
        "});");
    // The notification bridge's own word for a refused sender.
    EXPECT_EQ(seen["notify"], "invalid") << seen.dump();
    // Besides the error word, the centre must have received nothing.
    EXPECT_TRUE(center_->posted.empty());

    // The main frame's own report comes after the iframe's ones; once it is
    // in, they were handled (and changed nothing).
    post("tovrenFocusWindow", "{ version: 1, view: 'sound' }");
    ASSERT_TRUE(test::runUntil([&] { return pageSize().first == 400; }, 10s));
    // Either of the iframe's first two reports, the playing sound or the running session, would
    // have made this true.
    EXPECT_FALSE(keepsRunning());
    EXPECT_EQ(pageSize().second, 620);  // "sound", not the iframe's "compact"
}

}  // namespace
}  // namespace tovren
