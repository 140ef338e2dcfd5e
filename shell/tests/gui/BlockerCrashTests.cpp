// A block outlives a crash. A copy of the shell in a child process (this
// test program, running the helper case below) puts an app on the block
// list, arms a focus session through the stand-in page and is killed with
// SIGKILL; the shell started again on the same data blocks the app again
// once the page, on load, has told the engine of the session it keeps (a
// session restored from the engine's file blocks only after that), also
// when a busy machine holds the application up for longer than the page
// has to confirm the session once it has loaded.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <gtk/gtk.h>
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <list>
#include <mutex>
#include <thread>

#include "InProcessShellTest.h"
#include "ShellLaunch.h"
#include "ShellTestSupport.h"
#include "blocker/desktop/BlockerWiring.h"
#include "blocker/host/DesktopBlockerHost.h"
#include "blocker/host/x11/X11Desktop.h"
#include "platform/ChildProcess.h"
#include "server/StaticServer.h"
#include "shell/AppDelegate.h"
#include "shell/PageWebView.h"
#include "support/Log.h"

namespace tovren {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kCrashProbeID = "org.tovren.ShellProbe";
// Names the folder of the run the helper case joins.
constexpr const char* kCrashFolderVariable = "TOVREN_TEST_CRASH_FOLDER";
constexpr const char* kHelperCase = "BlockerAfterCrash.DISABLED_HelperArmsASessionUntilKilled";
constexpr const char* kArmedLine = "[helper] session armed\n";

class BlockerAfterCrash : public test::InProcessShellTest {
protected:
    void TearDown() override {
        probe_.reset();
        InProcessShellTest::TearDown();
        if (windowManager_) windowManager_->stop(2s);
    }

    // The shell of a test run with the blocker, on the data of `folder`, with
    // the desktop's enforcement host, its stand-in page loaded. `held`: the
    // application stands still that long once launched, as on a machine too
    // busy to run it, before its page loads.
    void launchOn(const fs::path& folder, std::chrono::milliseconds held = {}) {
        AppSettings settings = test::shellTestSettings(folder, variables_);
        test::useTestDesktop(folder, variables_, {{kCrashProbeID, "Shell Probe"}});
        settings.flags.isolated = true;
        settings.flags.blocker = true;
        const std::string appURL = test::appURLOf(settings);
        const std::string secret = StaticServer::makePageSecret();
        server_ = test::startShellServer(settings, secret);
        ASSERT_TRUE(server_);
        LaunchContext context = test::shellLaunchContext(settings, secret, server_.get());
        context.bundleCanNotify = false;
        delegate_ = std::make_unique<AppDelegate>(std::move(context));
        delegate_->setBlockerHostFactory(makeDesktopBlockerHost(folder / "data" / "settings.ini"));
        application_ =
            test::registerApplication(*delegate_, "com.quelvarion.TovrenWeb.BlockerAfterCrash");
        delegate_->applicationDidFinishLaunching();
        std::this_thread::sleep_for(held);
        ASSERT_TRUE(test::waitForStandIn(*delegate_->webView(), appURL));
    }

    Json page(const std::string& body) { return test::runInPageJson(*delegate_->webView(), body); }

    std::optional<bool> probeMinimized(X11Desktop& x11) {
        for (const auto& w : x11.windows()) {
            if (probe_ && w.pid == probe_->pid()) return w.minimized;
        }
        return std::nullopt;
    }

    testkit::TempFolder temp_{"tovren-blocker-crash-"};
    std::list<testkit::ScopedVariable> variables_;
    std::shared_ptr<ChildProcess> windowManager_;
    std::shared_ptr<ChildProcess> probe_;
};

// Run only by the case below, in a child process of its own.
TEST_F(BlockerAfterCrash, DISABLED_HelperArmsASessionUntilKilled) {
    const char* folder = std::getenv(kCrashFolderVariable);
    if (!folder) GTEST_SKIP() << "a helper of ASessionKilledWithSigkillBlocksAgainAfterRestart";
    launchOn(folder);
    ASSERT_FALSE(HasFatalFailure());
    const Json saved = page(std::string("return await tovrenStandIn.saveBlockList(true, "
                                        "[{id: 'app:") +
                            kCrashProbeID + "', name: 'Shell Probe'}]);");
    ASSERT_EQ(saved.value("ok", false), true) << saved.dump();
    ASSERT_TRUE(page("return await tovrenStandIn.startFocusSession(25);").contains("sessionId"));
    ASSERT_TRUE(delegate_->blocker()->hostRunning());
    std::cerr << kArmedLine << std::flush;
    test::runUntil([] { return false; }, 300s);  // until killed
}

TEST_F(BlockerAfterCrash, ASessionKilledWithSigkillBlocksAgainAfterRestart) {
    windowManager_ = ChildProcess::spawn({"/usr/bin/openbox", {"--sm-disable"}});
    ASSERT_TRUE(test::runUntil([] { return X11Desktop().hasWindowManager(); }, 10s))
        << "openbox did not start";
    {
        test::Child helper(fs::read_symlink("/proc/self/exe"),
                           {std::string("--gtest_filter=") + kHelperCase,
                            "--gtest_also_run_disabled_tests"},
                           {{kCrashFolderVariable, temp_.path().string()}});
        ASSERT_TRUE(helper.waitForError(kArmedLine, 120s)) << helper.err();
        helper.signal(SIGKILL);
        EXPECT_EQ(helper.waitForExit(20s), std::nullopt);  // ended by the signal
    }

    // What the blocker says of the restored session.
    std::mutex linesHeld;
    std::vector<std::string> lines;
    setLogSink([&](std::string_view line) {
        std::lock_guard lock(linesHeld);
        lines.emplace_back(line);
    });
    struct SinkBack {
        ~SinkBack() { setLogSink(nullptr); }
    } sinkBack;
    const auto said = [&](std::string_view words) {
        std::lock_guard lock(linesHeld);
        return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
            return line.find(words) != std::string::npos;
        });
    };
    // Held up longer than the 10 s the page has to confirm the session once
    // it has loaded: the wait counts from the page's load.
    launchOn(temp_.path(), 11s);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(delegate_->blocker());
    EXPECT_TRUE(test::runUntil([&] { return delegate_->blocker()->hostRunning(); }, 20s))
        << "nothing blocks after the restart: "
        << page("return await tovrenStandIn.blocker('getState');").dump();
    EXPECT_TRUE(said("the page confirmed the focus session restored from the last run"));
    const Json state = page("return await tovrenStandIn.blocker('getState');");
    ASSERT_EQ(state["session"]["blocking"], true) << state.dump();

    // And the app on the list is hidden when it comes to the front.
    X11Desktop x11;
    ASSERT_TRUE(x11.available());
    probe_ = ChildProcess::spawn({TOVREN_BLOCKER_PROBE, {kCrashProbeID, "400", "300"}});
    ASSERT_TRUE(test::runUntil([&] { return probeMinimized(x11).has_value(); }, 20s));
    // Asked again now and then: a window manager may pass over a request
    // that comes while it is still taking the window on.
    auto lastAsked = std::chrono::steady_clock::now() - 1h;
    EXPECT_TRUE(test::runUntil(
        [&] {
            if (probeMinimized(x11) == true) return true;
            if (std::chrono::steady_clock::now() - lastAsked > 2s) {
                x11.activate(kCrashProbeID);
                lastAsked = std::chrono::steady_clock::now();
            }
            return false;
        },
        20s))
        << "the blocked app was not hidden after the restart";
}

}  // namespace
}  // namespace tovren
