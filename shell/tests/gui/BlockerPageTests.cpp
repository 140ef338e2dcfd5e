// The blocker end to end: the stand-in page of a launched delegate (a test
// run with --qa-blocker) changes the block list, lists the installed apps
// and arms a focus session through "tovrenBlocker"; the engine's state file
// follows, the enforcement host (a recording stand-in) runs while the
// session blocks, and the "Stop blocking" item shows. A session ends so that
// the next one starts, however it ends; a page whose process ended comes
// back in a new one and takes its session up again.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include <gtk/gtk.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <list>
#include <nlohmann/json.hpp>

#include "InProcessShellTest.h"
#include "ShellLaunch.h"
#include "ShellTestSupport.h"
#include "X11Windows.h"
#include "blocker/core/BlockerCore.h"
#include "blocker/desktop/BlockerWiring.h"
#include "server/StaticServer.h"
#include "shell/AppDelegate.h"
#include "shell/PageWebView.h"
#include "platform/ChildProcess.h"
#include "platform/GObjectPtr.h"
#include "support/Iso8601.h"
#include "testkit/Descriptors.h"

namespace tovren {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct HostRecord {
    int started = 0;
    int stopped = 0;
};

class RecordingHost final : public BlockerActiveHost {
public:
    explicit RecordingHost(std::shared_ptr<HostRecord> record) : record_(std::move(record)) {}
    void start() override { ++record_->started; }
    void stop() override { ++record_->stopped; }
    void refresh() override {
        if (onChange) onChange();
    }
    void lookAfterStop() override {
        if (onChange) onChange();
    }

private:
    std::shared_ptr<HostRecord> record_;
};

class BlockerPage : public test::InProcessShellTest {
protected:
    void SetUp() override {
        InProcessShellTest::SetUp();
        if (IsSkipped()) return;
        settings_ = test::shellTestSettings(temp_.path(), variables_);
        test::useTestDesktop(temp_.path(), variables_, {{"org.example.StandIn", "Stand-in App"}});
        settings_.flags.isolated = true;
        settings_.flags.blocker = true;
        appURL_ = test::appURLOf(settings_);
        launch();
    }

    // The shell on the test's data, its stand-in page loaded.
    void launch() {
        const std::string secret = StaticServer::makePageSecret();
        server_ = test::startShellServer(settings_, secret);
        ASSERT_TRUE(server_);

        LaunchContext context = test::shellLaunchContext(settings_, secret, server_.get());
        context.bundleCanNotify = false;
        // A loaded machine may take longer than the quit's 3 s to load a page
        // again.
        context.endSessionLimit = test::kStartLimit;
        delegate_ = std::make_unique<AppDelegate>(std::move(context));
        delegate_->setBlockerHostFactory(
            [record = record_](BlockerCore&, BlockerActiveHostContext) {
                return std::make_unique<RecordingHost>(record);
            });
        application_ =
            test::registerApplication(*delegate_, "com.quelvarion.TovrenWeb.BlockerTests");
        delegate_->applicationDidFinishLaunching();
        ASSERT_TRUE(test::waitForStandIn(*delegate_->webView(), appURL_))
            << "the window shows " << delegate_->currentPageURL().value_or("nothing");
    }

    // The shell ends (as when its process ends) and starts again on the same
    // data.
    void relaunch() {
        InProcessShellTest::TearDown();
        launch();
    }

    Json page(const std::string& body) { return test::runInPageJson(*delegate_->webView(), body); }
    std::string stateFile() {
        std::ifstream in(settings_.dataDir.value() / "blocker.json");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // The stop item's title; empty when hidden.
    std::string stopItem() {
        GMenuModel* section = G_MENU_MODEL(delegate_->stopBlockingSection());
        if (g_menu_model_get_n_items(section) == 0) return {};
        gchar* label = nullptr;
        g_menu_model_get_item_attribute(section, 0, G_MENU_ATTRIBUTE_LABEL, "s", &label);
        std::string text = label ? label : "";
        g_free(label);
        return text;
    }

    testkit::TempFolder temp_{"tovren-shell-blocker-"};
    std::list<testkit::ScopedVariable> variables_;
    AppSettings settings_;
    std::string appURL_;
    std::shared_ptr<HostRecord> record_ = std::make_shared<HostRecord>();
};

TEST_F(BlockerPage, ThePageArmsASessionListsAppsAndTheStateFileFollows) {
    const Json handlers = page("return tovrenStandIn.handlers();");
    ASSERT_NE(std::find(handlers.begin(), handlers.end(), "tovrenBlocker"), handlers.end())
        << handlers.dump();
    EXPECT_EQ(stopItem(), "");

    // The list, saved through the bridge, is in the state file.
    const Json saved = page(
        "return await tovrenStandIn.saveBlockList(true, "
        "[{id: 'site:example.org', name: 'Example'}]);");
    ASSERT_EQ(saved.value("ok", false), true) << saved.dump();
    EXPECT_EQ(saved["list"]["rev"], 1);
    ASSERT_TRUE(
        test::waitForFileText(settings_.dataDir.value() / "blocker.json", "example.org", 10s));

    // The installed apps: the person's own entry among the machine's.
    const Json apps = page("return await tovrenStandIn.scanApps();");
    ASSERT_TRUE(apps.is_array()) << apps.dump();
    bool found = false;
    for (const auto& app : apps) found = found || app.value("id", "") == "app:org.example.StandIn";
    EXPECT_TRUE(found) << apps.dump();
    EXPECT_GT(apps.size(), 1u);

    // A focus session, reported and armed: the engine blocks, the host runs,
    // the stop item shows, and the page heard of the change.
    const Json session = page("return await tovrenStandIn.startFocusSession(25);");
    ASSERT_TRUE(session.contains("sessionId")) << session.dump();
    const std::string id = session["sessionId"];
    const Json state = page("return await tovrenStandIn.blocker('getState');");
    EXPECT_EQ(state["session"]["armed"], true) << state.dump();
    EXPECT_EQ(state["session"]["blocking"], true);
    EXPECT_NE(stateFile().find(id), std::string::npos);
    ASSERT_TRUE(delegate_->blocker());
    EXPECT_TRUE(delegate_->blocker()->hostRunning());
    EXPECT_EQ(record_->started, 1);
    EXPECT_EQ(stopItem(), "Stop blocking for this session");
    ASSERT_TRUE(test::runUntil(
        [&] {
            return page(
                       "return tovrenStandIn.events.some(e => e.hook === "
                       "'__tovrenBlockerChanged');") == true;
        },
        10s));

    // Ending it: the host stops, the item hides, the engine lets the
    // session go and the file no longer holds it.
    page("return await tovrenStandIn.endFocusSession();");
    EXPECT_FALSE(delegate_->blocker()->hostRunning());
    EXPECT_EQ(record_->stopped, 1);
    EXPECT_EQ(stopItem(), "");
    EXPECT_FALSE(delegate_->blocker()->core().session());
    const Json file = json::parse(stateFile()).value_or(Json());
    EXPECT_TRUE(file.is_object() && !file.contains("session")) << file.dump();

    // End pressed while a start is still under way ends the session started.
    const Json both = page(
        "const started = tovrenStandIn.startFocusSession(25);"
        "const ended = tovrenStandIn.endFocusSession();"
        "return [await started, await ended];");
    ASSERT_TRUE(both.is_array() && both[0].contains("sessionId")) << both.dump();
    EXPECT_FALSE(delegate_->blocker()->core().session()) << both.dump();
    EXPECT_EQ(page("return await tovrenStandIn.blocker('getState');")["session"], nullptr);
    EXPECT_FALSE(delegate_->blocker()->hostRunning());
    EXPECT_EQ(stopItem(), "");
}

// The person saves the sites written in the field: a list the blocker would
// refuse says what is wrong with it, where the reply shows, and leaves the
// stored list as it was.
TEST_F(BlockerPage, SavingAListTheBlockerRefusesSaysWhatIsWrong) {
    const auto sites = [](int count) {
        std::string text;
        for (int i = 0; i < count; ++i) text += "s" + std::to_string(i) + ".example.org ";
        return text;
    };
    struct Case {
        const char* name;
        std::string sites;
        const char* reply;  // how the reply begins
        std::size_t stored;  // the items the blocker holds afterwards
    };
    const Case cases[] = {
        {"200 sites, as many as it takes", sites(200), "{\"list\":", 200},
        {"201 sites",
         sites(201),
         "error: nothing was saved: at most 200 sites and apps can be blocked, and this list has "
         "201",
         200},
        {"a site that is no host name", "example.org exa..mple.org",
         "error: nothing was saved: the blocker refused the list (invalid); each site is a host "
         "name such as example.org",
         200},
        {"one site", "example.org", "{\"list\":", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        page("document.getElementById('blocker-reply').textContent = '';"
             "document.getElementById('blocker-sites').value = " +
             Json(c.sites).dump() +
             ";"
             "document.querySelector('#blocker-list-form button[type=submit]').click();");
        // The save button comes back once the reply is final: a change
        // notice may show the new state while the save still waits on its own
        // reading, and its last word would land on the next case's reply.
        const std::string items = std::to_string(c.stored) + " item(s)";
        std::string shown;
        ASSERT_TRUE(test::runUntil(
            [&] {
                shown = page("return document.getElementById('blocker-reply').textContent;")
                            .get<std::string>();
                return !shown.empty() &&
                       page("return document.querySelector('#blocker-list-form "
                            "button[type=submit]').disabled;") == false &&
                       page("return document.getElementById('blocker-state').textContent;")
                               .get<std::string>()
                               .find(items) != std::string::npos;
            },
            20s))
            << shown.substr(0, 300);
        EXPECT_EQ(shown.rfind(c.reply, 0), 0u) << shown.substr(0, 300);
        EXPECT_EQ(delegate_->blocker()->core().list().items.size(), c.stored);
    }
}

// This process has `path` open.
bool holdsOpen(const std::string& path) {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
        std::error_code unreadable;
        if (std::filesystem::read_symlink(entry.path(), unreadable) == path) return true;
    }
    return false;
}

TEST_F(BlockerPage, AfterItsProcessEndsThePageComesBackInANewOneAndAnswers) {
    // A focus session the page runs, kept as the page keeps it.
    const Json session = page("return await tovrenStandIn.startFocusSession(25);");
    ASSERT_TRUE(session.contains("sessionId")) << session.dump();
    const Json before = page("return await tovrenStandIn.blocker('getState');");
    // The web engine opens files of its own without close-on-exec a few
    // seconds after its first process started (its memory monitor reads
    // /proc/zoneinfo among others); they are open before the page ends
    // here, as they are when a page ends later on. A file of the test's own,
    // opened the same way, stands for anything else.
    test::runUntil([] { return holdsOpen("/proc/zoneinfo"); }, 30s);
    const int open = ::open("/proc/meminfo", O_RDONLY);
    ASSERT_GE(open, 0);
    struct Close {
        int fd;
        ~Close() { ::close(fd); }
    } closeAtEnd{open};

    const pid_t crashed = test::crashThePage();
    ASSERT_NE(crashed, 0);
    std::optional<pid_t> next;
    ASSERT_TRUE(test::runUntil([&] { return (next = test::pageProcess(crashed)).has_value(); },
                               test::kStartLimit))
        << "no new web process";
    ASSERT_TRUE(test::waitForStandIn(*delegate_->webView(), appURL_))
        << "the page did not come back";

    // The person adds a task, and it appears.
    page(
        "document.getElementById('task-title').value = 'After the crash';"
        "document.getElementById('task-form').requestSubmit();");
    EXPECT_TRUE(test::runUntil(
        [&] {
            return page("return document.getElementById('tasks').textContent;")
                       .get<std::string>()
                       .find("After the crash") != std::string::npos;
        },
        20s))
        << page("return document.getElementById('tasks').textContent;").dump();

    // The bridges serve the new document: the page took its session up
    // again, and the blocker answers it.
    const Json resumed = page("return await tovrenStandIn.blockerSettled();");
    EXPECT_TRUE(resumed.is_object() && !resumed.contains("ended") && !resumed.contains("ignored"))
        << resumed.dump();
    const Json state = page("return await tovrenStandIn.blocker('getState');");
    EXPECT_EQ(state["session"], before["session"]) << state.dump();
    EXPECT_EQ(state["session"]["sessionId"], session["sessionId"]) << state.dump();

    // The new process holds nothing of the application's but the engine's
    // random device (see ProcessDescriptorsTests.cpp).
    bool randomDevice = false;
    for (const auto& [theirs, ours] : testkit::sharedOpenFiles(getpid(), *next)) {
        const std::string what = testkit::descriptorTarget(*next, theirs);
        if (what == "/dev/urandom" && !randomDevice) {
            randomDevice = true;
            continue;
        }
        ADD_FAILURE() << "the new web process holds the application's descriptor " << ours << " as "
                      << theirs << ": " << what;
    }
}

class SecondSession;

// How the first of two focus sessions goes away before the second starts.
struct FirstSessionEnd {
    const char* name;
    double minutes;  // the first session's length
    // Ends it (or lets it end) in the test's shell; may start the shell
    // again.
    std::function<void(SecondSession&, const std::string& sessionId)> end;
};

void PrintTo(const FirstSessionEnd& end, std::ostream* out) { *out << end.name; }

class SecondSession : public BlockerPage, public testing::WithParamInterface<FirstSessionEnd> {
public:
    using BlockerPage::page;
    using BlockerPage::relaunch;
    void stopShell() { InProcessShellTest::TearDown(); }
    void startShell() { launch(); }

    // Clicks a button of the page and waits for the answer it shows.
    Json click(const std::string& id) {
        page(
            "document.getElementById('blocker-reply').textContent = ''; "
            "document.getElementById('" +
            id + "').click();");
        std::string shown;
        test::runUntil(
            [&] {
                shown = page("return document.getElementById('blocker-reply').textContent;")
                            .get<std::string>();
                return !shown.empty();
            },
            20s);
        return json::parse(shown).value_or(Json(shown));
    }
    // The session the engine holds; empty when none.
    std::string heldSession() {
        const auto session = delegate_->blocker()->core().session();
        return session ? session->sessionId : std::string();
    }
    // What the page did at load with the session it found.
    Json settled() { return page("return await tovrenStandIn.blockerSettled();"); }
    // The session the page ended at load; its whole answer when it ended none.
    std::string endedAtLoad() {
        const Json answer = settled();
        return answer.is_object() && answer.contains("ended") ? answer["ended"].dump()
                                                              : answer.dump();
    }
};

TEST_P(SecondSession, StartsOnceTheFirstHasEnded) {
    const Json first = page("return await tovrenStandIn.startFocusSession(" +
                            std::to_string(GetParam().minutes) + ");");
    ASSERT_TRUE(first.contains("sessionId")) << first.dump();
    const std::string id = first["sessionId"];
    ASSERT_EQ(heldSession(), id);

    GetParam().end(*this, id);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(test::runUntil([&] { return heldSession().empty(); }, 30s))
        << "the engine still holds " << heldSession();

    // The person starts the next one with the page's button.
    const Json second = click("blocker-start");
    ASSERT_TRUE(second.is_object() && second.contains("sessionId")) << second.dump();
    EXPECT_NE(second["sessionId"], id);
    EXPECT_EQ(heldSession(), second["sessionId"].get<std::string>());
    const Json state = page("return await tovrenStandIn.blocker('getState');");
    EXPECT_EQ(state["session"]["armed"], true) << state.dump();
}

// The wall clock has passed `endsAt` (an ISO date the page wrote).
bool pastEnd(const Json& session) {
    const auto ends = iso8601::parse(session["endsAt"].get<std::string>());
    return ends && systemNow() > *ends;
}

const FirstSessionEnd kFirstSessionEnds[] = {
    {"ThePersonEndsIt", 25,
     [](SecondSession& shell, const std::string& id) {
         const Json ended = shell.click("blocker-end");
         EXPECT_EQ(ended.value("ended", ""), id) << ended.dump();
         EXPECT_TRUE(ended.contains("blocker") && !ended["blocker"].contains("error"))
             << ended.dump();
         // Pressed again: nothing runs, and the page says so.
         EXPECT_EQ(shell.click("blocker-end"), Json("nothing to end: no focus session runs"));
     }},
    // The page ends it when its time is up, with nobody looking, and says
    // so.
    {"ItRunsOut", 0.05,
     [](SecondSession& shell, const std::string& id) {
         Json said;
         EXPECT_TRUE(test::runUntil(
             [&] {
                 said = json::parse(shell
                                        .page("return document.getElementById('blocker-reply')"
                                              ".textContent;")
                                        .get<std::string>())
                            .value_or(Json());
                 return said.is_object() && said.contains("ranOut");
             },
             30s));
         EXPECT_EQ(said.value("ranOut", ""), id) << said.dump();
     }},
    // The quit ends it through the page; the next start finds nothing left.
    {"TovrenQuitsDuringItAndStartsAgain", 25,
     [](SecondSession& shell, const std::string&) {
         ASSERT_EQ(kill(getpid(), SIGTERM), 0);
         ASSERT_TRUE(test::runUntil([&] { return shell.heldSession().empty(); }, 20s));
         shell.relaunch();
         ASSERT_FALSE(shell.HasFatalFailure());
         EXPECT_EQ(shell.settled(), nullptr);
     }},
    // Tovren ended without a word (killed, or the machine went off) and the
    // session's time ran out before it started again: the page ends it at
    // load instead of taking it up again.
    {"ItRanOutWhileTovrenWasNotRunning", 0.2,
     [](SecondSession& shell, const std::string& id) {
         const Json kept = shell.page(
             "return (await tovrenStandIn.api('GET', "
             "'/api/workspace/local/tasks/standin-focus')).body.focusSession;");
         ASSERT_TRUE(kept.contains("endsAt")) << kept.dump();
         shell.stopShell();
         ASSERT_TRUE(test::runUntil([&] { return pastEnd(kept); }, 60s));
         shell.startShell();
         ASSERT_FALSE(shell.HasFatalFailure());
         EXPECT_EQ(shell.endedAtLoad(), Json(id).dump());
     }},
    // What an earlier page left: the session released in the blocker and the
    // page's own record of it gone. Started again, the page ends it.
    {"AnEarlierPageOnlyReleasedIt", 25,
     [](SecondSession& shell, const std::string& id) {
         const Json released =
             shell.page("await tovrenStandIn.blocker('release', {sessionId: " + Json(id).dump() +
                        "});"
                        "return (await tovrenStandIn.api('DELETE', "
                        "'/api/workspace/local/tasks/standin-focus', undefined, "
                        "{mutation: 'm-forget'})).status;");
         ASSERT_TRUE(released.is_number()) << released.dump();
         shell.relaunch();
         ASSERT_FALSE(shell.HasFatalFailure());
         EXPECT_EQ(shell.endedAtLoad(), Json(id).dump());
     }},
};

INSTANTIATE_TEST_SUITE_P(Ends, SecondSession, testing::ValuesIn(kFirstSessionEnds),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(BlockerPage, ThePageOffersFirefoxAndChromiumWhenInstalled) {
    for (const char* entry : {"firefox-esr.desktop", "chromium.desktop"}) {
        if (!std::filesystem::exists(std::filesystem::path("/usr/share/applications") / entry))
            TOVREN_SKIP_MISSING(std::string(entry) + " is not installed");
    }
    const Json buttons = page(
        "await tovrenStandIn.refreshBlocker();"
        "return Array.from(document.querySelectorAll('#blocker-browsers button'))"
        "  .map(b => [b.dataset.browser, b.textContent]);");
    ASSERT_TRUE(buttons.is_array()) << buttons.dump();
    std::map<std::string, std::string> shown;
    for (const auto& button : buttons) shown[button[0]] = button[1];
    ASSERT_TRUE(shown.contains("firefox")) << buttons.dump();
    ASSERT_TRUE(shown.contains("chromium")) << buttons.dump();
    EXPECT_TRUE(shown["firefox"].starts_with("Firefox: ")) << shown["firefox"];
    EXPECT_TRUE(shown["chromium"].starts_with("Chromium: ")) << shown["chromium"];
    // Firefox's tabs are checked: it is not among the browsers that cannot be.
    const std::string text =
        page("return document.getElementById('blocker-browsers').textContent;");
    const auto others = text.find("cannot be checked in:");
    if (others != std::string::npos) {
        EXPECT_EQ(text.find("Firefox", others), std::string::npos) << text;
    }
}

// The confirmation the stop item shows, once it is on screen.
GtkDialog* confirmation() {
    GListModel* windows = gtk_window_get_toplevels();
    for (guint i = 0; i < g_list_model_get_n_items(windows); ++i) {
        const GObjectPtr<GObject> window(G_OBJECT(g_list_model_get_item(windows, i)));
        if (GTK_IS_MESSAGE_DIALOG(window.get())) return GTK_DIALOG(window.get());
    }
    return nullptr;
}

TEST_F(BlockerPage, StopBlockingAsksFirst) {
    ASSERT_TRUE(page("return await tovrenStandIn.saveBlockList(true, "
                     "[{id: 'site:example.org', name: 'Example'}]);")
                    .value("ok", false));
    ASSERT_TRUE(page("return await tovrenStandIn.startFocusSession(25);").contains("sessionId"));
    ASSERT_TRUE(delegate_->blocker()->hostRunning());

    // The question has its title and only a close button besides its own;
    // Return answers neither button, Escape cancels.
    delegate_->stopBlocking();
    ASSERT_TRUE(test::runUntil([] { return confirmation() != nullptr; }, 10s));
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(confirmation())),
                 "Stop blocking for this session");
    EXPECT_FALSE(gtk_window_get_resizable(GTK_WINDOW(confirmation())));
    const auto motif = test::motifHintsOf(GTK_WIDGET(confirmation()));
    ASSERT_EQ(motif.size(), 5u) << "no window-manager hints";
    constexpr unsigned long minimise = 1ul << 5, maximise = 1ul << 6, all = 1ul;
    EXPECT_EQ(motif[2] & (minimise | maximise | all), 0u) << motif[2];
    ASSERT_TRUE(test::runUntil([] { return gtk_widget_get_mapped(GTK_WIDGET(confirmation())); },
                               10s));
    const auto key = [](const char* name) {
        auto r = ChildProcess::run({"/usr/bin/xdotool", {"key", name}}, std::chrono::seconds(5));
        ASSERT_TRUE(r);
    };
    key("Return");
    test::runUntil([] { return false; }, 500ms);
    EXPECT_NE(confirmation(), nullptr) << "Return answered the question";
    key("Escape");
    ASSERT_TRUE(test::runUntil([] { return confirmation() == nullptr; }, 10s))
        << "the keys did not reach the question";
    EXPECT_TRUE(delegate_->blocker()->hostRunning());

    // Cancel changes nothing.
    delegate_->stopBlocking();
    ASSERT_TRUE(test::runUntil([] { return confirmation() != nullptr; }, 10s));
    gtk_dialog_response(confirmation(), GTK_RESPONSE_CANCEL);
    ASSERT_TRUE(test::runUntil([] { return confirmation() == nullptr; }, 10s));
    EXPECT_TRUE(delegate_->blocker()->hostRunning());
    EXPECT_EQ(stopItem(), "Stop blocking for this session");

    // "Stop blocking" ends what blocks: the host stops, the item hides.
    g_action_group_activate_action(G_ACTION_GROUP(application_), "stop-blocking", nullptr);
    ASSERT_TRUE(test::runUntil([] { return confirmation() != nullptr; }, 10s));
    gtk_dialog_response(confirmation(), GTK_RESPONSE_ACCEPT);
    ASSERT_TRUE(test::runUntil([&] { return !delegate_->blocker()->hostRunning(); }, 10s));
    EXPECT_EQ(stopItem(), "");
    EXPECT_EQ(page("return (await tovrenStandIn.blocker('getState')).session.blocking;"), false);
    // Nothing left to stop: the item does not ask.
    delegate_->stopBlocking();
    for (int i = 0; i < 20; ++i) g_main_context_iteration(nullptr, FALSE);
    EXPECT_EQ(confirmation(), nullptr);
}

// SIGTERM during a session is a quit the system asks for: one line says so,
// and the session ends through the page, which tells the engine of its end
// and forgets the session it kept.
TEST_F(BlockerPage, ASigtermEndsTheSessionThroughThePageAndSaysSo) {
    ASSERT_TRUE(page("return await tovrenStandIn.startFocusSession(25);").contains("sessionId"));
    BlockerCore& core = delegate_->blocker()->core();
    ASSERT_TRUE(core.session());

    testing::internal::CaptureStderr();
    ASSERT_EQ(kill(getpid(), SIGTERM), 0);
    const bool ended = test::runUntil(
        [&] { return !core.session() && !core.pendingExit() && delegate_->termination().quitting(); },
        10s);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(ended) << "the session did not end through the page";
    EXPECT_EQ(said,
              "[tovren] SIGTERM: quitting as the system asks; the focus session ends through the "
              "page first\n");
    EXPECT_EQ(page("return tovrenStandIn.events.filter(e => e.hook === '__tovrenEndSession')"
                   ".length;"),
              1);
    EXPECT_EQ(page("return (await tovrenStandIn.api('GET', "
                   "'/api/workspace/local/tasks/standin-focus')).status;"),
              404);
}

// A service manager ends every process of the session at once: the page's
// process ends with the signal that quits. The page loaded anew is asked to
// end the session, and does.
TEST_F(BlockerPage, APageWhoseProcessEndsWithTheQuitIsAskedAgainOnceItIsBack) {
    ASSERT_TRUE(page("return await tovrenStandIn.startFocusSession(25);").contains("sessionId"));
    BlockerCore& core = delegate_->blocker()->core();
    const std::string before = page("return location.href;");

    ASSERT_EQ(kill(getpid(), SIGTERM), 0);
    test::crashThePage();
    const auto ended = [&] {
        return !core.session() && !core.pendingExit() && delegate_->termination().quitting();
    };
    ASSERT_TRUE(test::runUntil(ended, test::kStartLimit)) << "the session did not end";
    // Asked by the quit, not only ended by its own load.
    const std::string askedToEnd =
        "return tovrenStandIn.events.filter(e => e.hook === '__tovrenEndSession').length;";
    ASSERT_TRUE(test::runUntil([&] { return page(askedToEnd) == Json(1); }, test::kStartLimit))
        << "the page that came back was not asked to end the session";
    EXPECT_EQ(page("return location.href;"), before);
    EXPECT_EQ(page("return (await tovrenStandIn.api('GET', "
                   "'/api/workspace/local/tasks/standin-focus')).status;"),
              404);
}

TEST_F(BlockerPage, ACrossOriginFrameIsRefused) {
    test::PageServer other(
        "<script>window.webkit.messageHandlers.tovrenBlocker.postMessage({v: 1, op: 'getList'})"
        ".then(v => parent.postMessage('answered', '*'), e => parent.postMessage(e.message, "
        "'*'));</script>");
    const Json answer = page(
        "const frame = document.createElement('iframe');"
        "frame.src = 'http://localhost:" +
        std::to_string(other.port()) +
        "/';"
        "const said = new Promise(r => addEventListener('message', e => r(e.data), {once: true}));"
        "document.body.appendChild(frame);"
        "return await said;");
    EXPECT_EQ(answer, "forbidden");
}

}  // namespace
}  // namespace tovren
