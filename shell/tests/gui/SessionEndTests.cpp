// A logout or power-off while a focus session runs: the desktop's session
// manager and logind wait until the page has ended the session. Both are
// fakes on private buses of the test's own (the "system" bus too), served
// from a thread of their own so that the application's blocking calls to
// them are answered.
#include <gtest/gtest.h>

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <future>
#include <list>
#include <mutex>

#include "InProcessShellTest.h"
#include "ShellLaunch.h"
#include "ShellTestSupport.h"
#include "server/StaticServer.h"
#include "shell/AppDelegate.h"
#include "shell/PageWebView.h"
#include "shell/ShutdownDelay.h"
#include "platform/GObjectPtr.h"

namespace tovren {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// GDBus checks an incoming call against this description before `call` runs: a method that is not
// listed, or arguments of another type, is answered with an error and leaves no event. The
// argument types here therefore have to agree with the format strings `call` unpacks them with,
// such as (susu) for Inhibit.
constexpr const char* kSessionManagerXml = R"(<node>
  <interface name="org.gnome.SessionManager">
    <method name="RegisterClient"><arg type="s" direction="in"/><arg type="s" direction="in"/>
      <arg type="o" direction="out"/></method>
    <method name="UnregisterClient"><arg type="o" direction="in"/></method>
    <method name="Inhibit"><arg type="s" direction="in"/><arg type="u" direction="in"/>
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="u" direction="out"/></method>
    <method name="Uninhibit"><arg type="u" direction="in"/></method>
    <method name="IsInhibited"><arg type="u" direction="in"/><arg type="b" direction="out"/></method>
  </interface>
  <interface name="org.gnome.SessionManager.ClientPrivate">
    <method name="EndSessionResponse"><arg type="b" direction="in"/><arg type="s" direction="in"/></method>
    <signal name="QueryEndSession"><arg type="u"/></signal>
    <signal name="EndSession"><arg type="u"/></signal>
    <signal name="CancelEndSession"/>
    <signal name="Stop"/>
  </interface>
</node>)";

// The "h" that Inhibit returns is an index into the descriptors sent along with the reply, not a
// descriptor number. PrepareForSleep is declared but not emitted by this fake.
constexpr const char* kLogindXml = R"(<node>
  <interface name="org.freedesktop.login1.Manager">
    <method name="Inhibit"><arg type="s" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="h" direction="out"/></method>
    <signal name="PrepareForShutdown"><arg type="b"/></signal>
    <signal name="PrepareForSleep"><arg type="b"/></signal>
  </interface>
</node>)";

// One path in three places: RegisterClient returns it, the ClientPrivate object is exported on it
// and QueryEndSession is emitted from it. If they differed, the application would listen on one
// object and be signalled from another.
constexpr const char* kClientPath = "/org/gnome/SessionManager/Client1";

// The session manager on one bus and logind on the other (either may be
// left out). Every call they get becomes a line of `events()`, in order.
class FakeDesktop {
public:
    // The addresses are captured by value, because the thread goes on using its own copies
    // whatever becomes of the constructor's arguments.
    FakeDesktop(const std::string& sessionBus, const std::string& systemBus, bool logind)
        : thread_([this, sessionBus, systemBus, logind] { serve(sessionBus, systemBus, logind); }) {
        // Waits until the objects are exported and the names requested, so that an application
        // launched after this constructor finds both services at its first call.
        ready_.get_future().wait();
    }

    // The quit is queued to the fake's own thread, which has owned the context since it was pushed
    // as thread default. Even if that thread has not entered its loop yet, the quit then runs
    // inside the loop; called directly from here before the loop ran, it would have been lost.
    ~FakeDesktop() {
        g_main_context_invoke(
            context_.get(),
            [](gpointer loop) -> gboolean {
                g_main_loop_quit(static_cast<GMainLoop*>(loop));
                return G_SOURCE_REMOVE;
            },
            loop_.get());
        // Joined before the read ends are closed: until the loop has ended, watches on those
        // descriptors may still be polled, and `call` may still add to `readEnds_`.
        thread_.join();
        for (int fd : readEnds_) close(fd);
    }

    // Takes D-Bus calls from the fake's thread and the page's requests from the recording server
    // into one list. Their order in that list is what the tests compare.
    void record(const std::string& event) {
        const std::lock_guard lock(mutex_);
        events_.push_back(event);
    }
    // Returns a copy, so that a caller can walk the list without the lock while the fake's thread
    // goes on adding to it.
    std::vector<std::string> events() const {
        const std::lock_guard lock(mutex_);
        return events_;
    }
    // The position of the first event that begins with `prefix`; -1 when none.
    int indexOf(const std::string& prefix) const {
        // Searches one snapshot. With "RegisterClient", "Inhibit 1", "Uninhibit 7" the prefix
        // "Inhibit" gives 1 and "Uninhibit" gives 2. Letter case counts: "logind Inhibit" finds
        // the taking of a delay and not "logind inhibitor released".
        const auto all = events();
        for (std::size_t i = 0; i < all.size(); ++i) {
            if (all[i].starts_with(prefix)) return static_cast<int>(i);
        }
        return -1;
    }

    // Called on the test's thread while the connection is served on the other one, which
    // GDBusConnection allows. No destination is named, so the signal is broadcast to whoever
    // subscribed to it, and a failure to emit it is not reported.
    void queryEndSession() {
        g_dbus_connection_emit_signal(session_.get(), nullptr, kClientPath,
                                      "org.gnome.SessionManager.ClientPrivate", "QueryEndSession",
                                      g_variant_new("(u)", 0u), nullptr);
    }
    // True announces a power-off, false that it was called off. It is emitted on the path and
    // interface that `serve` exports for logind.
    void prepareForShutdown(bool starting) {
        g_dbus_connection_emit_signal(system_.get(), nullptr, "/org/freedesktop/login1",
                                      "org.freedesktop.login1.Manager", "PrepareForShutdown",
                                      g_variant_new("(b)", starting), nullptr);
    }

private:
    // Opens a connection of the fake's own instead of GIO's shared one, which the application in
    // this same process uses. The message-bus flag makes it greet the bus and get a unique name,
    // without which it could not own a well-known name. Gives null when the connection fails,
    // which `serve` checks for.
    static GDBusConnection* connect(const std::string& address) {
        return g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
    }

    // Blocks until the bus has answered, so the request has been dealt with before `serve` reports
    // ready. The reply is kept only to be freed.
    static void own(GDBusConnection* bus, const char* name) {
        const GVariantPtr reply(g_dbus_connection_call_sync(
            bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "RequestName", g_variant_new("(su)", name, 4u), nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
            nullptr, nullptr));
    }

    // Handles the calls to both services. It runs on the fake's thread, since the objects were
    // registered while that thread's context was its default. Every path has to answer the
    // invocation once: the application may be blocked on the reply, and answering gives the
    // invocation up.
    static void call(GDBusConnection*, const char*, const char*, const char* interface,
                     const char* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                     gpointer data) {
        auto* self = static_cast<FakeDesktop*>(data);
        const std::string name = method;
        // The interface is looked at before the method name because both services have an Inhibit,
        // one taking (ssss) and the other (susu). Login1.Manager has no other method in its
        // description, so the name needs no check here.
        if (g_str_equal(interface, "org.freedesktop.login1.Manager")) {
            const char *what, *who, *why, *mode;
            // The & forms borrow the strings from `parameters`, so there is nothing to free, and
            // they are valid only as long as the call's parameters are.
            g_variant_get(parameters, "(&s&s&s&s)", &what, &who, &why, &mode);
            // The reason is left out of the line, so the tests do not depend on its wording.
            self->record(std::string("logind Inhibit ") + what + " " + who + " " + mode);
            int ends[2];
            // Close-on-exec matters because the application under test shares this process: a
            // program started meanwhile would otherwise inherit a copy of the write end, and the
            // hang-up that marks the release would not come while that program lived.
            if (pipe2(ends, O_CLOEXEC) != 0) {
                g_dbus_method_invocation_return_dbus_error(invocation, "org.test.Failed", "pipe");
                return;
            }
            // The list takes over the write end and closes it when it is freed, so it must not be
            // closed here as well. Once the reply is sent, the application's received copy is the
            // one that keeps the pipe open.
            const GObjectPtr<GUnixFDList> fds(g_unix_fd_list_new_from_array(&ends[1], 1));
            self->readEnds_.push_back(ends[0]);
            // The holder closing its descriptor (the last write end) ends the
            // inhibitor.
            // Watched on this fake's own thread, so that no watch outlives it
            // on the test's main loop.
            GSource* released =
                g_unix_fd_source_new(ends[0], static_cast<GIOCondition>(G_IO_HUP | G_IO_ERR));
            g_source_set_callback(
                released,
                G_SOURCE_FUNC(+[](int, GIOCondition, gpointer data) -> gboolean {
                    static_cast<FakeDesktop*>(data)->record("logind inhibitor released");
                    // A hang-up is a lasting condition: a watch left in place would fire again at
                    // each turn of the loop and fill the list with the same event.
                    return G_SOURCE_REMOVE;
                }),
                self, nullptr);
            g_source_attach(released, self->context_.get());
            // The context holds its own reference to the attached watch, so the one from its
            // creation can go.
            g_source_unref(released);
            // The 0 is the position in `fds`. If the pipe were descriptors 20 and 21, the list
            // would hold 21 at position 0, and the reply would still carry 0.
            g_dbus_method_invocation_return_value_with_unix_fd_list(
                invocation, g_variant_new("(h)", 0), fds.get());
            return;
        }
        if (name == "RegisterClient") {
            self->record("RegisterClient");
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", kClientPath));
        } else if (name == "Inhibit") {
            const char *app, *reason;
            guint32 window = 0, flags = 0;
            g_variant_get(parameters, "(&su&su)", &app, &window, &reason, &flags);
            // Only the flags are recorded: the logout test looks for "Inhibit 1".
            self->record("Inhibit " + std::to_string(flags));
            // The cookie is fixed at 7, so the test can look for "Uninhibit 7" and see that the
            // application gave back the very inhibitor it was granted.
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 7u));
        } else if (name == "Uninhibit") {
            guint32 cookie = 0;
            g_variant_get(parameters, "(u)", &cookie);
            self->record("Uninhibit " + std::to_string(cookie));
            g_dbus_method_invocation_return_value(invocation, nullptr);
        } else if (name == "EndSessionResponse") {
            // The "b" format writes a gboolean, which is an int; a C++ bool here would be overrun.
            gboolean ok = FALSE;
            const char* reason = nullptr;
            g_variant_get(parameters, "(b&s)", &ok, &reason);
            self->record(std::string("EndSessionResponse ") + (ok ? "true" : "false"));
            g_dbus_method_invocation_return_value(invocation, nullptr);
        } else if (name == "IsInhibited") {
            // Answered without an event, so this question does not show up among the lines the
            // tests read.
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
        } else {
            // What is left of the described methods is UnregisterClient, which returns nothing;
            // its name is the event.
            self->record(name);
            g_dbus_method_invocation_return_value(invocation, nullptr);
        }
    }

    // Registers one object for each pair of path and interface, with `this` as the data that
    // `call` gets back. The interface must be one that `xml` describes, as it is looked up there
    // by name.
    void exportAll(GDBusConnection* bus, const char* xml,
                   const std::vector<std::pair<const char*, const char*>>& objects) {
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, nullptr);
        static const GDBusInterfaceVTable vtable = {call, nullptr, nullptr, {}};
        for (const auto& [path, interface] : objects) {
            g_dbus_connection_register_object(bus, path,
                                              g_dbus_node_info_lookup_interface(node, interface),
                                              &vtable, this, nullptr, nullptr);
        }
        // Each registration holds its own reference to its interface description, so the parsed
        // document can be released here.
        g_dbus_node_info_unref(node);
    }

    // The body of the fake's thread. The context is made the thread's default before connecting
    // and registering, because GDBus delivers calls to the context that was the default at
    // registration. Objects are exported before the name is requested, so nobody who sees the name
    // finds it empty.
    void serve(const std::string& sessionBus, const std::string& systemBus, bool logind) {
        context_.reset(g_main_context_new());
        loop_.reset(g_main_loop_new(context_.get(), FALSE));
        g_main_context_push_thread_default(context_.get());
        session_.reset(connect(sessionBus));
        system_.reset(connect(systemBus));
        if (session_) {
            exportAll(session_.get(), kSessionManagerXml,
                      {{"/org/gnome/SessionManager", "org.gnome.SessionManager"},
                       {kClientPath, "org.gnome.SessionManager.ClientPrivate"}});
            own(session_.get(), "org.gnome.SessionManager");
        }
        // Without logind the bus is still connected, but the name has no owner, so a call to
        // login1 fails as it does on a system without it.
        if (system_ && logind) {
            exportAll(system_.get(), kLogindXml,
                      {{"/org/freedesktop/login1", "org.freedesktop.login1.Manager"}});
            own(system_.get(), "org.freedesktop.login1");
        }
        // Reached also when a connection failed, so the constructor does not wait for ever.
        ready_.set_value();
        g_main_loop_run(loop_.get());
        // The connections are dropped on this thread, after the loop has ended and while its
        // context is still the default.
        session_.reset();
        system_.reset();
        g_main_context_pop_thread_default(context_.get());
    }

    struct LoopRelease {
        void operator()(GMainLoop* loop) const { g_main_loop_unref(loop); }
    };
    struct ContextRelease {
        void operator()(GMainContext* context) const { g_main_context_unref(context); }
    };
    std::unique_ptr<GMainContext, ContextRelease> context_;
    std::unique_ptr<GMainLoop, LoopRelease> loop_;
    GObjectPtr<GDBusConnection> session_;
    GObjectPtr<GDBusConnection> system_;
    std::vector<int> readEnds_;
    // Mutable so that the const `events()` can lock it.
    mutable std::mutex mutex_;
    std::vector<std::string> events_;
    std::promise<void> ready_;
    // Declared last because it starts running in the initialiser list: the members above, which
    // `serve` uses at once, are then already constructed.
    std::thread thread_;
};

// One optional identifier stands for the whole focus session: while it is set there is something
// to finish and the application keeps running, and `prepareExit` empties it. An empty `session`
// after a logout therefore shows that the exit was prepared.
class FakeSession final : public FocusSessionSource {
public:
    std::optional<std::string> lifecycleSessionId() const override { return session; }
    void prepareExit(SystemTime) override { session.reset(); }
    bool keepsRunningAfterWindowClose() const override { return session.has_value(); }
    std::optional<std::string> session;
};

// Both buses exist before anything in this process connects to a bus (each
// test runs in a process of its own under CTest: GIO keeps the first
// connection to each bus for the whole process).
class SessionEnd : public test::InProcessShellTest {
protected:
    // The order matters: the bus addresses are in the environment before gtk_init, which may
    // connect to a bus. GTK's accessibility backend is turned off so that it makes no connection
    // of its own. gtk_init ends the program when there is no display, hence the check.
    static void SetUpTestSuite() {
        sessionBus_ = new test::SessionBus;
        systemBus_ = new test::SessionBus;
        variables_ = new std::list<testkit::ScopedVariable>;
        variables_->emplace_back("DBUS_SESSION_BUS_ADDRESS", sessionBus_->address);
        variables_->emplace_back("DBUS_SYSTEM_BUS_ADDRESS", systemBus_->address);
        variables_->emplace_back("GTK_A11Y", "none");
        if (test::haveDisplay()) gtk_init();
    }
    static void TearDownTestSuite() {
        delete variables_;
        delete sessionBus_;
        delete systemBus_;
    }

    void SetUp() override {
        InProcessShellTest::SetUp();
        // A skip inside the base class's SetUp only returns from that function, so it has to be
        // asked about here before going on.
        if (IsSkipped()) return;
        ASSERT_FALSE(sessionBus_->address.empty());
        ASSERT_FALSE(systemBus_->address.empty());
    }

    // The delegate belongs to the base class and outlives this class's members, `session_` among
    // them. The pointer to it is taken back first, so that nothing reaches for the session after
    // it is gone. A test that did not launch has no delegate.
    void TearDown() override {
        if (delegate_) delegate_->termination().setSessionSource(nullptr);
        InProcessShellTest::TearDown();
    }

    // The application as start-up makes it, on the stand-in page, with a
    // focus session running.
    void launch() {
        AppSettings settings = test::shellTestSettings(temp_.path(), folders_);
        settings.flags.isolated = true;
        appURL_ = test::appURLOf(settings);
        // The same secret goes to the server and to the launch context below.
        const std::string secret = StaticServer::makePageSecret();
        server_ = test::startShellServer(settings, secret);
        ASSERT_TRUE(server_);

        delegate_ = std::make_unique<AppDelegate>(
            test::shellLaunchContext(settings, secret, server_.get()));
        application_ = test::registerApplication(*delegate_, "com.quelvarion.TovrenWeb.SessionEnd",
                                                 G_APPLICATION_HANDLES_OPEN);
        ASSERT_TRUE(g_application_get_is_registered(G_APPLICATION(application_)));
        delegate_->applicationDidFinishLaunching();
        ASSERT_TRUE(test::waitForStandIn(*delegate_->webView(), appURL_));
        // Set once the page is loaded. The identifier reaches the page's hook as its argument and
        // comes back in the request "/ended/s-42". `desktop_` must exist before `launch`, since
        // the application registers during start-up.
        session_.session = "s-42";
        delegate_->termination().setSessionSource(&session_);
    }

    // The page's end-session hook takes a while, then tells the recorder.
    void slowEndSessionHook() {
        // The recorder's requests go into the fake desktop's list, which puts the page's finish
        // and the release of the inhibitor in one order. The hook's 300 ms make the difference
        // visible: an application that did not wait would release before "page GET /ended/s-42".
        // The recorder is another origin, so the fetch uses no-cors and needs no permission
        // headers; dump() turns the address into a quoted script string.
        recorder_ = std::make_unique<test::RecordingServer>(
            std::map<std::string, std::string>{{"*", test::RecordingServer::page("ok")}});
        recorder_->onRequest = [this](const std::string& request) {
            if (desktop_) desktop_->record("page " + request);
        };
        const std::string script =
            "window.__tovrenEndSession = async function (id, at) {"
            "  await new Promise(function (r) { setTimeout(r, 300); });"
            "  await fetch(" +
            Json(recorder_->origin() + "/ended/").dump() +
            " + id, { mode: 'no-cors' });"
            "  return { ok: true }; }; return true;";
        ASSERT_EQ(test::runInPage(*delegate_->webView(), script), "true");
    }

    // Matches by prefix as `indexOf` does, and also counts an event that is already in the list.
    bool waitForEvent(const std::string& prefix, std::chrono::milliseconds limit = 10s) {
        return test::runUntil([&] { return desktop_->indexOf(prefix) >= 0; }, limit);
    }

    static test::SessionBus* sessionBus_;
    static test::SessionBus* systemBus_;
    static std::list<testkit::ScopedVariable>* variables_;
    testkit::TempFolder temp_{"tovren-session-end-"};
    std::list<testkit::ScopedVariable> folders_;
    std::string appURL_;
    std::unique_ptr<FakeDesktop> desktop_;
    std::unique_ptr<test::RecordingServer> recorder_;
    FakeSession session_;
};

test::SessionBus* SessionEnd::sessionBus_ = nullptr;
test::SessionBus* SessionEnd::systemBus_ = nullptr;
std::list<testkit::ScopedVariable>* SessionEnd::variables_ = nullptr;

// The expected order is "Inhibit 1", "page GET /ended/s-42", "Uninhibit 7". The release comes
// last, so the test waits for it and then reads the positions of the others.
TEST_F(SessionEnd, ALogoutWaitsForThePageToEndTheFocusSession) {
    desktop_ = std::make_unique<FakeDesktop>(sessionBus_->address, systemBus_->address, true);
    launch();
    ASSERT_GE(desktop_->indexOf("RegisterClient"), 0);  // registered at start-up
    slowEndSessionHook();

    desktop_->queryEndSession();
    ASSERT_TRUE(waitForEvent("Uninhibit")) << testing::PrintToString(desktop_->events());
    const int inhibit = desktop_->indexOf("Inhibit 1");  // a logout is held back
    const int ended = desktop_->indexOf("page GET /ended/s-42");
    const int released = desktop_->indexOf("Uninhibit 7");
    const int answered = desktop_->indexOf("EndSessionResponse true");
    // A missing event has position -1, so this check comes first: with `inhibit` at 0 or more, a
    // missing page request fails the comparison after it.
    EXPECT_GE(inhibit, 0);
    EXPECT_GT(ended, inhibit);
    EXPECT_GT(released, ended) << testing::PrintToString(desktop_->events());
    EXPECT_GE(answered, 0);  // the toolkit's own answer; the inhibitor is what holds
    EXPECT_FALSE(session_.session.has_value());
    EXPECT_TRUE(delegate_->termination().quitting());
}

TEST_F(SessionEnd, APowerOffWaitsForThePageOrThreeSeconds) {
    desktop_ = std::make_unique<FakeDesktop>(sessionBus_->address, systemBus_->address, true);
    launch();
    ASSERT_TRUE(waitForEvent("logind Inhibit"));
    // The wait above guarantees that the position is not -1. The whole line is compared: what is
    // delayed, in whose name and in which mode.
    EXPECT_EQ(desktop_->events()[desktop_->indexOf("logind Inhibit")],
              "logind Inhibit shutdown:sleep Tovren delay");
    slowEndSessionHook();

    desktop_->prepareForShutdown(true);
    ASSERT_TRUE(waitForEvent("logind inhibitor released"))
        << testing::PrintToString(desktop_->events());
    EXPECT_GT(desktop_->indexOf("logind inhibitor released"),
              desktop_->indexOf("page GET /ended/s-42"))
        << testing::PrintToString(desktop_->events());
    EXPECT_TRUE(delegate_->termination().powerOff());
}

TEST_F(SessionEnd, APageThatNeverAnswersHoldsPowerOffForThreeSecondsOnly) {
    desktop_ = std::make_unique<FakeDesktop>(sessionBus_->address, systemBus_->address, true);
    launch();
    ASSERT_TRUE(waitForEvent("logind Inhibit"));
    // The promise stays reachable (WebKit fails a call whose promise was
    // collected unsettled), and never settles.
    ASSERT_EQ(
        test::runInPage(*delegate_->webView(),
                        "window.__tovrenEndSession = function () {"
                        "  return new Promise(function (settle) { window.held = settle; }); };"
                        " return true;"),
        "true");
    // Taken before the signal goes out, so the time measured includes the way to the application
    // and back and is, if anything, longer than the application's own wait.
    const auto asked = SteadyClock::now();
    desktop_->prepareForShutdown(true);
    ASSERT_TRUE(waitForEvent("logind inhibitor released", 10s));
    const auto held = SteadyClock::now() - asked;
    // The bounds lie around three seconds: 100 ms less for the timers' rounding, and up to twice
    // as long for a busy machine.
    EXPECT_GE(held, 2900ms);
    EXPECT_LT(held, 6s);
}

TEST_F(SessionEnd, WithNothingToFinishPowerOffAndSleepGoOnAtOnce) {
    desktop_ = std::make_unique<FakeDesktop>(sessionBus_->address, systemBus_->address, true);
    launch();
    // The application keeps its pointer to `session_`, which now says that no session runs, so
    // there is nothing to wait for.
    session_.session.reset();
    ASSERT_TRUE(waitForEvent("logind Inhibit"));
    desktop_->prepareForShutdown(true);
    ASSERT_TRUE(waitForEvent("logind inhibitor released", 3s));
    EXPECT_FALSE(delegate_->termination().quitting());
    // A cancelled power-off takes the delay again.
    desktop_->prepareForShutdown(false);
    // Counts two takings of the delay: the one at start-up and the one after the cancelled
    // power-off. "logind inhibitor released" has a small i and is not counted.
    EXPECT_TRUE(test::runUntil(
        [&] {
            const auto all = desktop_->events();
            return std::count_if(all.begin(), all.end(), [](const std::string& e) {
                       return e.starts_with("logind Inhibit");
                   }) == 2;
        },
        10s));
    EXPECT_FALSE(delegate_->termination().powerOff());
}

// Uses a ShutdownDelay by itself, without launching the application. `lines` is declared before
// `delay` because the callback refers to it and must not outlive it.
TEST_F(SessionEnd, WithoutLogindOneLineSaysSoAndNothingWaits) {
    desktop_ = std::make_unique<FakeDesktop>(sessionBus_->address, systemBus_->address, false);
    std::vector<std::string> lines;
    ShutdownDelay delay([&](const std::string& line) { lines.push_back(line); });
    delay.start();
    ASSERT_TRUE(test::runUntil([&] { return !lines.empty(); }, 10s));
    delay.acquire();  // asks again, fails again, says nothing more
    delay.acquire();
    // Half a second in which a second line could still arrive, as the condition does not become
    // true.
    test::runUntil([] { return false; }, 500ms);
    EXPECT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("power-off and sleep do not wait for the page: ")) << lines[0];
    EXPECT_FALSE(delay.held());
    delay.release();  // nothing held: nothing happens
}

}  // namespace
}  // namespace tovren
