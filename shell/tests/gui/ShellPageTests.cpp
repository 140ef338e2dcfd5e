// The shell's web view with the stand-in page, in this process: the launch
// wiring of the delegate on a real local server, page messages and their
// senders, the page secret, panels, navigation, the waiting page and the
// end-of-session hook.
#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <list>
#include <nlohmann/json.hpp>
#include <webkit/webkit.h>

#include "InProcessShellTest.h"
#include "ShellLaunch.h"
#include "ShellTestSupport.h"
#include "shell/tests/PageBridgeNames.h"
#include "server/ServerSettings.h"
#include "server/StaticServer.h"
#include "shell/AppDelegate.h"
#include "shell/AppNavigationGate.h"
#include "shell/PageWebView.h"
#include "shell/WaitingPage.h"
#include "support/AtomicFile.h"
#include "support/Crypto.h"

namespace tovren {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Records each message and answers with what it got ("fail" ops answer an
// error code instead).
class ProbeBridge final : public PageMessageHandler {
public:
    void receive(const PageMessage& message, PageReplyCallback reply) override {
        received.push_back(message);
        if (!reply) return;
        const Json& body = message.body;
        if (body.is_object() && body.value("op", "") == "fail") {
            reply(PageReply::failure("no-access"));
        } else {
            reply(PageReply::success(Json{{"echo", message.body}}));
        }
    }
    std::vector<PageMessage> received;
};

class FakeFocusSession final : public FocusSessionSource {
public:
    std::optional<std::string> lifecycleSessionId() const override { return session; }
    void prepareExit(SystemTime) override {
        session.reset();
        ++exits;
    }
    bool keepsRunningAfterWindowClose() const override { return session.has_value(); }
    std::optional<std::string> session;
    int exits = 0;
};

class ShellPage : public test::InProcessShellTest {
protected:
    void SetUp() override {
        InProcessShellTest::SetUp();
        if (IsSkipped()) return;
        settings_ = test::shellTestSettings(temp_.path(), variables_);
        settings_.flags.isolated = true;  // the ephemeral website store
        appURL_ = test::appURLOf(settings_);
        secret_ = StaticServer::makePageSecret();
    }

    bool startServer() {
        server_ = test::startShellServer(settings_, secret_);
        return server_ != nullptr;
    }

    // The launch as start-up and the delegate make it, with probe bridges in
    // two slots of the registration plan.
    void launch() {
        LaunchContext context = test::shellLaunchContext(settings_, secret_, server_.get());
        context.info = BundleInfo(Json{{"CFBundleShortVersionString", "9.8.7"}});
        context.openExternally = [this](const std::string& url) { opened_.push_back(url); };
        delegate_ = std::make_unique<AppDelegate>(std::move(context));
        delegate_->provideBridge("sky", [this](AppDelegate&) { return sky_; });
        delegate_->provideBridge("audio", [this](AppDelegate&) { return audio_; });
        application_ = test::registerApplication(*delegate_, "com.quelvarion.TovrenWeb.Tests");
        delegate_->applicationDidFinishLaunching();
        delegate_->navigationGate()->presentPanel = [this](const JavaScriptPanel& panel, GtkWindow*,
                                                           std::function<void(bool)> answer) {
            panels_.push_back(panel);
            answer(panelAnswer_);
        };
    }

    std::optional<std::string> page(const std::string& body) {
        return test::runInPage(*delegate_->webView(), body);
    }
    Json pageJson(const std::string& body) {
        return test::runInPageJson(*delegate_->webView(), body);
    }
    bool waitForStandIn() { return test::waitForStandIn(*delegate_->webView(), appURL_); }

    testkit::TempFolder temp_{"tovren-shell-page-"};
    std::list<testkit::ScopedVariable> variables_;
    AppSettings settings_;
    std::string appURL_;
    std::string secret_;
    std::shared_ptr<ProbeBridge> sky_ = std::make_shared<ProbeBridge>();
    std::shared_ptr<ProbeBridge> audio_ = std::make_shared<ProbeBridge>();
    std::vector<std::string> opened_;
    std::vector<JavaScriptPanel> panels_;
    bool panelAnswer_ = true;
};

TEST_F(ShellPage, ThePageGetsItsSecretItsBridgesAndTheUserAgent) {
    ASSERT_TRUE(startServer());
    launch();
    ASSERT_TRUE(waitForStandIn());
    const Json facts = pageJson(
        "return { secret: window.__TOVREN_PAGE_SECRET__, page: window.__tovrenPage, "
        "handlers: tovrenStandIn.handlers(), agent: navigator.userAgent };");
    EXPECT_EQ(facts["secret"], secret_);
    EXPECT_EQ(facts["page"], secret_);
    // The test program is no bundle: no ritual notifications; its port is
    // not 55180: no external links.
    // The blocker stays off in a run without its wiring, the calendar in a
    // test run that does not ask for it.
    const auto expected = test::bridgeNamesBut({"external", "notify", "blocker", "calendar"});
    EXPECT_EQ(facts["handlers"], Json(expected));
    EXPECT_TRUE(facts["agent"].get<std::string>().ends_with(" TovrenMac/9.8.7")) << facts["agent"];
    EXPECT_EQ(delegate_->router().registrations().size(), expected.size());

    // The window as the design gives it.
    GtkWindow* window = delegate_->window();
    ASSERT_NE(window, nullptr);
    EXPECT_STREQ(gtk_window_get_title(window), "Tovren");
    // The sizes are the page's: the in-window menu bar comes on top.
    ASSERT_TRUE(test::runUntil(
        [&] {
            return pageJson("return [innerWidth, innerHeight];") == Json::array({1360, 860});
        },
        10s))
        << pageJson("return [innerWidth, innerHeight];");
    const int bars = gtk_widget_get_height(GTK_WIDGET(window)) - 860;
    EXPECT_GT(bars, 0);
    int width = 0, height = 0;
    gtk_widget_get_size_request(GTK_WIDGET(window), &width, &height);
    EXPECT_EQ(width, 900);
    EXPECT_EQ(height, 600 + bars);
    for (const auto& [action, accel] :
         std::vector<std::pair<const char*, const char*>>{{"app.reload", "<Control>r"},
                                                          {"app.close-window", "<Control>w"},
                                                          {"app.quit", "<Control>q"}}) {
        char** accels = gtk_application_get_accels_for_action(application_, action);
        ASSERT_NE(accels[0], nullptr) << action;
        EXPECT_STREQ(accels[0], accel);
        g_strfreev(accels);
    }
}

TEST_F(ShellPage, MessagesReachTheirBridgeWithTheirSender) {
    ASSERT_TRUE(startServer());
    launch();
    ASSERT_TRUE(waitForStandIn());

    EXPECT_EQ(
        pageJson("return await tovrenStandIn.post('tovrenSky', { v: 1, op: 'getState', n: 1.0 });"),
        Json::parse(R"({"echo":{"v":1,"op":"getState","n":1}})"));
    EXPECT_EQ(pageJson("try { await tovrenStandIn.post('tovrenSky', { v: 1, op: 'fail' }); return "
                       "'resolved'; }"
                       " catch (e) { return e instanceof Error ? e.message : 'not an Error'; }"),
              "no-access");
    EXPECT_EQ(
        page(
            "return tovrenStandIn.post('tovrenAudio', { version: 1, playing: true }) === undefined "
            "|| (await tovrenStandIn.post('tovrenAudio', { version: 1, playing: false })) === "
            "undefined;"),
        "true");
    EXPECT_EQ(
        pageJson(
            "try { window.webkit.messageHandlers.tovrenSky.postMessage({ f: function () {} }); "
            "return 'sent'; } catch (e) { return 'thrown'; }"),
        "sent");  // functions are left out of JSON, like any page value the writer cannot keep

    ASSERT_TRUE(test::runUntil([&] { return audio_->received.size() >= 2; }, 10s));
    ASSERT_GE(sky_->received.size(), 2u);
    for (const auto& message : sky_->received) {
        EXPECT_TRUE(message.frame.isMainFrame);
        EXPECT_EQ(message.frame.origin, appURL_);
        EXPECT_EQ(message.handler, "tovrenSky");
    }
    EXPECT_EQ(audio_->received[0].body, Json::parse(R"({"version":1,"playing":true})"));
}

// The page another origin serves into an iframe: it tries every bridge, the
// secret and a panel, and tells its parent what it saw.
const char* kOtherOriginFrame = R"(<!doctype html><meta charset="utf-8"><script>
(async function () {
  var out = { hasBridges: !!(window.webkit && window.webkit.messageHandlers),
              secret: typeof window.__TOVREN_PAGE_SECRET__, page: typeof window.__tovrenPage };
  try {
    out.reply = await window.webkit.messageHandlers.tovrenSky.postMessage({ v: 1, op: "getState", from: "iframe" });
    out.outcome = "resolved";
  } catch (e) { out.outcome = "rejected"; out.error = e && e.message; }
  try { window.webkit.messageHandlers.tovrenAudio.postMessage({ version: 1, from: "iframe" }); } catch (e) {}
  out.confirm = confirm("from the iframe");
  out.alert = alert("from the iframe");
  try { Object.defineProperty(window, "confirm", { value: function () { return true; } }); } catch (e) {}
  out.confirmAgain = confirm("again");
  parent.postMessage(out, "*");
})();
</script>)";

TEST_F(ShellPage, AnotherOriginsIframeIsRefused) {
    ASSERT_TRUE(startServer());
    launch();
    ASSERT_TRUE(waitForStandIn());
    test::PageServer other(kOtherOriginFrame);
    const std::string frameURL = "http://localhost:" + std::to_string(other.port()) + "/frame.html";
    const Json seen = pageJson(
        "return await new Promise(function (resolve, reject) {"
        "  window.addEventListener('message', function (e) { resolve(e.data); }, { once: true });"
        "  var frame = document.createElement('iframe'); frame.src = " +
        Json(frameURL).dump() +
        ";"
        "  document.body.appendChild(frame);"
        "  setTimeout(function () { reject(new Error('no answer from the iframe')); }, 15000);"
        "});");
    EXPECT_EQ(seen["hasBridges"], true);
    EXPECT_EQ(seen["outcome"], "rejected") << seen.dump();
    EXPECT_EQ(seen["error"], "invalid");  // the weather bridge's word for a refused sender
    EXPECT_EQ(seen["secret"], "undefined");
    EXPECT_EQ(seen["page"], "undefined");
    EXPECT_EQ(seen["confirm"], false);
    EXPECT_EQ(seen["confirmAgain"], false);
    EXPECT_TRUE(panels_.empty());
    EXPECT_TRUE(opened_.empty());  // the iframe loaded in place

    // A frame of the application's own origin that is not the main frame is
    // refused too.
    EXPECT_EQ(pageJson("return await new Promise(function (resolve) {"
                       "  var frame = document.createElement('iframe'); frame.src = '/index.html';"
                       "  frame.onload = async function () {"
                       "    try { await frame.contentWindow.tovrenStandIn.post('tovrenSky', { v: "
                       "1, op: 'x' });"
                       "          resolve('resolved'); } catch (e) { resolve(e.message); } };"
                       "  document.body.appendChild(frame); });"),
              "invalid");

    // Messages arrive in order: once the main frame's own message is in, the
    // iframe's one-way message would have been too.
    page("tovrenStandIn.post('tovrenAudio', { version: 1, from: 'main' }); return true;");
    ASSERT_TRUE(test::runUntil([&] { return !audio_->received.empty(); }, 10s));
    EXPECT_TRUE(sky_->received.empty());
    ASSERT_EQ(audio_->received.size(), 1u);
    EXPECT_EQ(audio_->received[0].body.get()["from"], "main");
}

TEST_F(ShellPage, PanelsOfTheApplicationsPage) {
    ASSERT_TRUE(startServer());
    launch();
    ASSERT_TRUE(waitForStandIn());
    panelAnswer_ = true;
    EXPECT_EQ(page("return confirm('Proceed?');"), "true");
    panelAnswer_ = false;
    EXPECT_EQ(page("return confirm('Really?');"), "false");
    EXPECT_EQ(page("alert('Saved'); return 'after';"), "\"after\"");
    EXPECT_EQ(page("return prompt('Name?', 'x');"), "null");  // no text-input panels
    EXPECT_EQ(panels_, (std::vector<JavaScriptPanel>{{JavaScriptPanel::Kind::confirm, "Proceed?"},
                                                     {JavaScriptPanel::Kind::confirm, "Really?"},
                                                     {JavaScriptPanel::Kind::alert, "Saved"}}));
}

TEST_F(ShellPage, LinksThatLeaveTheApplicationOpenElsewhere) {
    ASSERT_TRUE(startServer());
    launch();
    ASSERT_TRUE(waitForStandIn());

    struct Case {
        const char* script;
        std::vector<std::string> opened;
    };
    const std::vector<Case> cases = {
        {"location.href = 'https://example.invalid/outside';", {"https://example.invalid/outside"}},
        {"location.href = 'claude://open/task-1';", {"claude://open/task-1"}},
        {"location.href = 'mailto:someone@example.com';", {}},
        {"window.open('https://example.invalid/new-window');",
         {"https://example.invalid/new-window"}},
        {"window.open(location.origin + '/planning');", {}},
    };
    for (const auto& c : cases) {
        opened_.clear();
        page(std::string(c.script) + " return true;");
        if (!c.opened.empty()) {
            EXPECT_TRUE(test::runUntil([&] { return !opened_.empty(); }, 30s)) << c.script;
        }
        // Let the navigation settle: the page must still be the application's.
        test::runUntil([] { return false; }, 500ms);
        EXPECT_EQ(opened_, c.opened) << c.script;
        EXPECT_EQ(pageJson("return location.origin;"), appURL_) << c.script;
        EXPECT_EQ(page("return !!window.tovrenStandIn;"), "true") << c.script;
    }
}

TEST_F(ShellPage, TheWaitingPageRetriesUntilTheServerAnswers) {
    launch();  // nothing serves the address yet
    ASSERT_TRUE(test::runUntil(
        [&] {
            return page("return document.body ? document.body.innerText : '';")
                       .value_or("")
                       .find("Waiting for the local app") != std::string::npos;
        },
        20s));
    EXPECT_EQ(pageJson("return location.href;"), "about:blank");
    ASSERT_TRUE(startServer());
    EXPECT_TRUE(waitForStandIn());  // the page's own retry loads the address
}

TEST_F(ShellPage, QuittingEndsTheFocusSessionThroughThePage) {
    ASSERT_TRUE(startServer());
    launch();
    ASSERT_TRUE(waitForStandIn());
    FakeFocusSession session;
    session.session = "s-42";
    delegate_->termination().setSessionSource(&session);
    EXPECT_TRUE(delegate_->termination().keepRunningAfterWindowClose());
    delegate_->termination().willPowerOff();  // a shutdown: no question
    delegate_->requestTermination();
    ASSERT_TRUE(
        test::runUntil([&] { return page("return tovrenStandIn.events.length;") == "1"; }, 10s));
    const Json call = pageJson("return tovrenStandIn.events[0];");
    EXPECT_EQ(call["hook"], "__tovrenEndSession");
    EXPECT_EQ(call["args"][0], "s-42");
    const std::string at = call["args"][1].get<std::string>();
    EXPECT_EQ(at.size(), 20u);  // UTC, whole seconds: 2026-03-01T08:05:09Z
    EXPECT_EQ(at.back(), 'Z');
    EXPECT_EQ(session.exits, 1);
    delegate_->termination().setSessionSource(nullptr);
}

// ---- Steps that wait for routes of the local API --------------------------
// Each runs as soon as its route answers; until then it is skipped.

TEST_F(ShellPage, ThePageSecretOpensWhatNeedsIt) {
    ASSERT_TRUE(startServer());
    launch();
    ASSERT_TRUE(waitForStandIn());
    const Json without = pageJson(
        "return await tovrenStandIn.api('GET', '/api/plan-limits', undefined, { withoutSecret: "
        "true });");
    EXPECT_EQ(without["status"], 403);
    EXPECT_EQ(without["body"], Json::parse(R"({"error":"page not allowed"})"));
    const Json with = pageJson("return await tovrenStandIn.api('GET', '/api/plan-limits');");
    EXPECT_NE(with["status"], 403);  // past the guard: the agent daemon's answer (or its absence)
}

TEST_F(ShellPage, TheStandInPageCreatesATaskAndWipesEverything) {
    // The agent daemon's part of the wipe: it confirms its own erasure.
    test::PageServer daemon(R"({"ok":true,"items":[{"item":"agent-data","ok":true}]})");
    settings_.agentPort = daemon.port();
    ASSERT_TRUE(startServer());
    launch();
    ASSERT_TRUE(waitForStandIn());
    const Json created =
        pageJson("return await tovrenStandIn.createTask('Write the end-to-end test');");
    EXPECT_EQ(created["status"], 201);
    // The data folder is the workspaces folder itself.
    const auto workspace = temp_.path() / "data" / "local.json";
    const FileRead stored = readWholeFile(workspace);
    ASSERT_EQ(stored.status, FileRead::Status::ok);
    EXPECT_NE(stored.bytes.find("Write the end-to-end test"), std::string::npos);

    const Json refused = pageJson(
        "return await tovrenStandIn.api('POST', '/api/wipe', {}, { withoutSecret: true });");
    EXPECT_EQ(refused["status"], 403);
    EXPECT_NE(readWholeFile(workspace).bytes.find("Write the end-to-end test"), std::string::npos);

    const Json wiped = pageJson("return await tovrenStandIn.wipe();");
    EXPECT_EQ(wiped["status"], 200);
    EXPECT_EQ(wiped["body"]["items"][0]["item"], "agent-data");
    EXPECT_EQ(readWholeFile(workspace).bytes.find("Write the end-to-end test"), std::string::npos);
}

// The person adds a task with the form: one the page cannot add says why,
// under the form, and keeps what was written; one added clears the word.
TEST_F(ShellPage, ATaskThatIsNotAddedSaysWhy) {
    ASSERT_TRUE(startServer());
    launch();
    ASSERT_TRUE(waitForStandIn());
    struct Case {
        const char* name;
        std::string title;
        std::string note;  // empty: added, nothing to say
        std::string kept;  // what the field holds afterwards
    };
    const std::string tooLong(501, 'a');
    const Case cases[] = {
        {"an empty title", "", "Nothing was added: a task needs a title.", ""},
        {"a title of blanks", "   ", "Nothing was added: a task needs a title.", "   "},
        // The field takes at most 500 characters as typed; pasted through a
        // script, more reach the workspace, which refuses them.
        {"a title the workspace refuses", tooLong,
         "The task was not added: title too long (max 500).", tooLong},
        {"a title", "Plan the week", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pageJson("document.getElementById('task-note').textContent = 'waiting';"
                 "document.getElementById('task-note').hidden = false;"
                 "document.getElementById('task-title').value = " +
                 Json(c.title).dump() +
                 ";"
                 "document.querySelector('#task-form button[type=submit]').click();"
                 "return true;");
        Json shown;
        ASSERT_TRUE(test::runUntil(
            [&] {
                shown = pageJson(
                    "const note = document.getElementById('task-note');"
                    "const tasks = document.getElementById('tasks').textContent;"
                    "return {note: note.hidden ? '' : note.textContent,"
                    "        field: document.getElementById('task-title').value,"
                    "        listed: tasks.includes('Plan the week')};");
                if (c.note.empty()) return shown["listed"] == true;
                return shown["note"] != "waiting" && shown["note"] != "";
            },
            20s))
            << shown.dump();
        EXPECT_EQ(shown["note"], c.note);
        EXPECT_EQ(shown["field"], c.kept);
        EXPECT_EQ(shown["listed"], c.note.empty());
    }
}

}  // namespace
}  // namespace tovren
