// The page's web process ends (killed here, as a crash would end it): the
// window loads the page again in a new process, which the bridges serve as a
// new document and which inherits none of the application's descriptors;
// past a few times a minute the waiting page says why instead.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <list>
#include <nlohmann/json.hpp>
#include <webkit/webkit.h>

#include "GatedWebViewTest.h"
#include "InProcessShellTest.h"
#include "ShellLaunch.h"
#include "ShellTestSupport.h"
#include "server/StaticServer.h"
#include "shell/AppDelegate.h"
#include "shell/AppNavigationGate.h"
#include "shell/PageWebView.h"
#include "support/Clock.h"
#include "testkit/Descriptors.h"

namespace tovren {
namespace {

using namespace std::chrono_literals;

constexpr const char* kWebProcess = "WebKitWebProces";  // as the kernel shortens it

// The web process this test's view runs its page in, other than `not`.
std::optional<pid_t> webProcess(pid_t not_ = 0) {
    for (const pid_t child : testkit::descendants(getpid()))
        if (child != not_ && test::commandOf(child) == kWebProcess) return child;
    return std::nullopt;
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

// Kills the page's web process as a crash would end it; answers its id.
pid_t crashThePage() {
    const auto pid = webProcess();
    if (!pid) {
        ADD_FAILURE() << "no web process runs the page";
        return 0;
    }
    // Held by a descriptor first, so the id cannot be another process's by
    // the time the signal goes; still ours and still the web process.
    const int held = static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0));
    EXPECT_GE(held, 0) << "the web process ended by itself";
    if (held < 0) return *pid;
    const auto family = testkit::descendants(getpid());
    if (family.contains(*pid) && test::commandOf(*pid) == kWebProcess) {
        EXPECT_EQ(::syscall(SYS_pidfd_send_signal, held, SIGKILL, nullptr, 0), 0);
    }
    ::close(held);
    return *pid;
}

class PageProcessEnd : public test::InProcessShellTest {
protected:
    void SetUp() override {
        InProcessShellTest::SetUp();
        if (IsSkipped()) return;
        settings_ = test::shellTestSettings(temp_.path(), variables_);
        test::useTestDesktop(temp_.path(), variables_);
        settings_.flags.isolated = true;
        settings_.flags.blocker = true;
        appURL_ = test::appURLOf(settings_);
        const std::string secret = StaticServer::makePageSecret();
        server_ = test::startShellServer(settings_, secret);
        ASSERT_TRUE(server_);
        LaunchContext context = test::shellLaunchContext(settings_, secret, server_.get());
        context.bundleCanNotify = false;
        delegate_ = std::make_unique<AppDelegate>(std::move(context));
        application_ =
            test::registerApplication(*delegate_, "com.quelvarion.TovrenWeb.PageProcessEnd");
        delegate_->applicationDidFinishLaunching();
        ASSERT_TRUE(test::waitForStandIn(*delegate_->webView(), appURL_));
    }

    Json page(const std::string& body) { return test::runInPageJson(*delegate_->webView(), body); }

    testkit::TempFolder temp_{"tovren-page-process-"};
    std::list<testkit::ScopedVariable> variables_;
    AppSettings settings_;
    std::string appURL_;
};

TEST_F(PageProcessEnd, ThePageComesBackInANewProcessAndAnswers) {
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

    const pid_t crashed = crashThePage();
    ASSERT_NE(crashed, 0);
    std::optional<pid_t> next;
    ASSERT_TRUE(
        test::runUntil([&] { return (next = webProcess(crashed)).has_value(); }, test::kStartLimit))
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

class PageProcessEndLimit : public test::GatedWebViewTest {};

// The clock stands still: every end falls within the same minute.
TEST_F(PageProcessEndLimit, TheFourthEndWithinAMinuteShowsTheWaitingPageWithTheReason) {
    test::RecordingServer app({{"/", test::RecordingServer::page("<title>app</title>")}});
    const std::string appURL = app.origin();
    FakeClock clock;
    makeView(appURL);
    auto gate = std::make_unique<AppNavigationGate>(
        appURL, [](const std::string&) {}, GLibMainQueue::main(), clock);
    int ended = 0;
    gate->onContentProcessTerminated = [&] { ++ended; };
    attachAndShow(std::move(gate));
    gate_->load(appURL + "/", 20s);

    const auto shows = [&](const std::string& text) {
        return test::runUntil(
            [&] {
                const auto body = test::runInPage(
                    *view_, "return document.title + ' ' + document.body.textContent;");
                return body && body->find(text) != std::string::npos;
            },
            test::kStartLimit);
    };
    const auto loads = [&] {
        const auto requests = app.requests();
        return std::count(requests.begin(), requests.end(), "GET /");
    };
    ASSERT_TRUE(shows("app"));
    for (int time = 1; time <= 3; ++time) {
        SCOPED_TRACE(time);
        const pid_t crashed = crashThePage();
        ASSERT_TRUE(test::runUntil([&] { return ended == time; }, test::kStartLimit));
        ASSERT_TRUE(
            test::runUntil([&] { return webProcess(crashed).has_value(); }, test::kStartLimit));
        ASSERT_TRUE(shows("app"));
        EXPECT_EQ(loads(), 1 + time);
    }
    crashThePage();
    ASSERT_TRUE(test::runUntil([&] { return ended == 4; }, test::kStartLimit));
    EXPECT_TRUE(shows("The page's process ended 4 times within a minute (it crashed)."));
    EXPECT_TRUE(shows("This window tries again in 60 seconds."));
    EXPECT_EQ(loads(), 4);
}

}  // namespace
}  // namespace tovren
