// A wlroots compositor through the foreign-toplevel protocol: without one,
// and a headless sway as one of the compositors the shared Wayland desktop
// steps walk (WaylandDesktopTest), with what only it can show: its own tree
// holding a hidden app in the scratchpad, and its connection let go.
#include <gtest/gtest.h>

#include <unistd.h>

#include "CompositorUnderTest.h"
#include "HeadlessSway.h"
#include "blocker/host/wlroots/SwayIpc.h"
#include "blocker/host/wlroots/WlrootsDesktop.h"
#include "platform/ChildProcess.h"
#include "testkit/desktop/PrivateDesktop.h"

namespace tovren {
namespace {

using hosttest::HeadlessSway;
using testkit::runUntil;

TEST(WlrootsDesktopTest, WithoutACompositorNothingIsSeenOrHidden) {
    WlrootsDesktop desktop(std::string("/nonexistent/wayland-9"));
    EXPECT_FALSE(desktop.available());
    EXPECT_EQ(desktop.abilities(), DesktopAbilities{});
    EXPECT_FALSE(desktop.frontmost());
    EXPECT_FALSE(desktop.hide("org.example.App"));
    EXPECT_FALSE(desktop.activate("org.example.App"));
    EXPECT_TRUE(desktop.windows().empty());
    EXPECT_FALSE(WlrootsDesktop::offeredOn(std::string("/nonexistent/wayland-9")));
}

class SwayUnderTest final : public hosttest::CompositorUnderTest {
public:
    std::string failure() const override { return sway_.failure(); }
    std::filesystem::path socket() const override { return sway_.socket(); }
    DesktopAbilities abilities() const override { return {true, true, false, false}; }

    std::unique_ptr<DesktopSession> connect() override {
        EXPECT_TRUE(WlrootsDesktop::offeredOn(sway_.socket().string()));
        auto desktop = std::make_unique<WlrootsDesktop>(
            sway_.socket().string(), sway_.ipcSocket().string(), std::vector<std::string>{});
        if (!desktop->available()) {
            ADD_FAILURE() << "root could not bind the toplevel manager";
            return nullptr;
        }
        return desktop;
    }

    // What sway itself says: a hidden app's window is in its scratchpad.
    std::optional<bool> holdsHidden(const std::string& appID) override {
        auto ipc = SwayIpc::at(sway_.ipcSocket().string());
        if (!ipc) {
            ADD_FAILURE() << "sway's IPC socket does not answer";
            return false;
        }
        for (const auto& view : ipc->views().value_or(std::vector<SwayIpc::View>{})) {
            if (view.appID == appID) return view.inScratchpad;
        }
        return false;
    }

    // Dropped, the desktop lets go of its connection and everything on it
    // (sway may close the short IPC connections of the steps before at the
    // same time: at least one fewer).
    void expectLetGo(std::unique_ptr<DesktopSession> desktop) override {
        const int socketsWith = hosttest::openSocketsOf(sway_.process().pid());
        desktop.reset();
        EXPECT_TRUE(runUntil([&] {
            return hosttest::openSocketsOf(sway_.process().pid()) <= socketsWith - 1;
        })) << "sway still holds the connection: "
            << socketsWith << " sockets before, " << hosttest::openSocketsOf(sway_.process().pid())
            << " after";
    }

private:
    HeadlessSway sway_;
};

}  // namespace

std::unique_ptr<hosttest::CompositorUnderTest> hosttest::startSway() {
    return std::make_unique<SwayUnderTest>();
}

}  // namespace tovren
