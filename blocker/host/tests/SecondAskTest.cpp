// The host's second ask to hide an app, shortly after the first, through the
// desktop environment the app runs, on hand-fired waits over a desktop whose
// front app the test moves: it ends with blocking, and a return that comes
// while it is due is counted once.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "BlockerHostFakes.h"
#include "EngineTest.h"
#include "blocker/host/BlockerReturnWindow.h"
#include "blocker/host/BlockerRuntime.h"
#include "blocker/host/BrowserTabReading.h"
#include "blocker/host/DesktopBlockerEnvironment.h"
#include "blocker/host/DesktopSession.h"
#include "testkit/desktop/PrivateDesktop.h"

namespace tovren {
namespace {

using hosttest::FakeWaits;

// One app with one window. A hide minimises the window unless the window
// manager passes over it; what is in front and shown changes only as the
// test says, and the desktop's news reach the host when the test delivers
// them.
class HandDesktop final : public DesktopSession {
public:
    const BlockerFrontmost app{"org.example.Blocked", 4242};
    static constexpr std::uint32_t window = 7;

    bool inFront = true;
    bool minimized = false;
    bool passesOver = false;
    // Whether the desktop lists the windows shown (their shownCount 0, as
    // under Wayland).
    bool lists = false;
    int hides = 0;

    std::string name() const override { return "hand"; }
    DesktopAbilities abilities() override { return {true, true, true, true}; }
    std::optional<BlockerFrontmost> frontmost(std::uint32_t) override {
        return inFront ? std::optional(app) : std::nullopt;
    }
    std::optional<std::uint32_t> frontWindow(std::uint32_t) override {
        return inFront ? std::optional(window) : std::nullopt;
    }
    bool hide(const std::string& appID) override {
        if (appID != app.bundleID) return false;
        ++hides;
        if (!passesOver) {
            minimized = true;
            inFront = false;
        }
        return true;
    }
    bool activate(const std::string&) override { return false; }
    std::vector<BlockerReturnPlacement::Window> windows() override { return {}; }
    std::string titleOf(std::uint32_t) override { return {}; }
    std::optional<std::uint32_t> activeWindow() override { return std::nullopt; }
    std::optional<std::vector<BlockerWindow>> shownWindows() override {
        if (!lists) return std::nullopt;
        std::vector<BlockerWindow> shown;
        if (!minimized) shown.push_back(BlockerWindow{window, app.pid, app.bundleID, "", 0});
        return shown;
    }
    std::unique_ptr<BlockerWaitToken> observeActivation(
        std::function<void(BlockerFrontmost)> activated) override {
        activationNews = activated;
        return std::make_unique<hosttest::PendingToken>(std::make_shared<hosttest::Pending>());
    }
    std::unique_ptr<BlockerWaitToken> observeWindows(std::function<void()> changed) override {
        if (!lists) return nullptr;
        windowsNews = changed;
        return std::make_unique<hosttest::PendingToken>(std::make_shared<hosttest::Pending>());
    }

    // The person brings the app back; the desktop has not told of it yet.
    void bringBack() {
        minimized = false;
        inFront = true;
    }
    void tellActivation() {
        if (activationNews) activationNews(app);
    }
    void tellWindows() {
        if (windowsNews) windowsNews();
    }

private:
    std::function<void(BlockerFrontmost)> activationNews;
    std::function<void()> windowsNews;
};

// The desktop environment and the runtime over a hand-driven desktop, made
// anew for each case.
struct Host {
    HandDesktop desktop;
    BlockerReturnWindow card{[] { return BlockerTimeFormat(BlockerTimeFormat::twentyFour); },
                             [](BlockerReturnAction) {}};
    hosttest::NoTabs tabs;
    FakeWaits waits;
    DesktopBlockerEnvironment environment{desktop, card, tabs, waits};
    BlockerRuntime runtime;

    explicit Host(BlockerCore& core)
        : runtime(core, environment, BlockerRuntimeServices{waits, waits, waits},
                  BlockerFirstBlockNote::inMemory(), [] {}) {}
    ~Host() { runtime.stop(); }

    // Fires every second ask due, as the main loop would 0.3 s on.
    void fireSecondAsks() {
        const auto due = waits.waits;
        for (const auto& wait : due)
            if (wait->seconds == 0.3) FakeWaits::fire(wait, true);
    }
    std::size_t returnsCounted() {
        const auto& counted = runtime.enforcer().tracker().hiddenAt();
        auto found = counted.find(desktop.app.bundleID);
        return found == counted.end() ? 0 : found->second.size();
    }
};

class SecondAskTest : public blockertest::EngineTest {
protected:
    testkit::PrivateDesktop& display = testkit::PrivateDesktop::shared();
    bool gtkReady = gtk_init_check();

    void SetUp() override {
        ASSERT_TRUE(gtkReady);
        setList(true, {BlockItem{"app:org.example.Blocked", "Blocked"}},
                std::vector<BlockWindow>{daily(540, 720)});
    }
};

TEST_F(SecondAskTest, AHidePassedOverIsAskedAgainWhileBlockingRunsAndNeverAfterItStopped) {
    for (const bool stopped : {false, true}) {
        SCOPED_TRACE(stopped ? "stopped" : "running");
        Host host(*core);
        host.desktop.passesOver = true;
        host.runtime.start();
        const int asked = host.desktop.hides;
        ASSERT_GE(asked, 1);
        if (stopped) host.runtime.stop();
        host.fireSecondAsks();
        EXPECT_EQ(host.desktop.hides, stopped ? asked : asked + 1);
    }
}

TEST_F(SecondAskTest, AReturnWhileTheSecondAskIsDueIsCountedOnce) {
    struct Case {
        bool lists;
        // The second ask comes before the notice of the return.
        bool askFirst;
    };
    for (const Case& c : {Case{false, true}, Case{false, false}, Case{true, true},
                          Case{true, false}}) {
        SCOPED_TRACE(std::string(c.lists ? "listed" : "not listed") +
                     (c.askFirst ? ", ask first" : ", notice first"));
        Host host(*core);
        HandDesktop& desktop = host.desktop;
        desktop.lists = c.lists;
        host.runtime.start();
        ASSERT_EQ(desktop.hides, 1);
        ASSERT_TRUE(desktop.minimized);
        desktop.tellWindows();
        desktop.bringBack();
        if (c.askFirst) {
            host.fireSecondAsks();
            desktop.tellActivation();
        } else {
            desktop.tellActivation();
            host.fireSecondAsks();
        }
        desktop.tellWindows();
        host.fireSecondAsks();
        EXPECT_EQ(host.returnsCounted(), 1u);
        EXPECT_TRUE(desktop.minimized) << "the app that came back was not hidden again";
        EXPECT_EQ(host.runtime.enforcer().shownItemID(), "app:org.example.Blocked");
    }
}

}  // namespace
}  // namespace tovren
