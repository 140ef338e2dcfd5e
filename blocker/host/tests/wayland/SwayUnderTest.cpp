// A headless sway as one of the compositors the Wayland desktop steps walk,
// with what only it can show: its own tree holding a hidden app in the
// scratchpad, and its connection let go.
#include <gtest/gtest.h>

#include "CompositorUnderTest.h"
#include "HeadlessSway.h"
#include "blocker/host/wlroots/SwayIpc.h"
#include "blocker/host/wlroots/WlrootsDesktop.h"
#include "platform/ChildProcess.h"
#include "testkit/desktop/PrivateDesktop.h"

namespace tovren::hosttest {

namespace {

using testkit::runUntil;

class SwayUnderTest final : public CompositorUnderTest {
public:
    explicit SwayUnderTest(const testkit::DebianRoot* root)
        : sway_(root), version_(installedVersion("sway", root)) {}

    std::string failure() const override { return sway_.failure(); }
    std::filesystem::path socket() const override { return sway_.socket(); }
    std::filesystem::path runtime() const override { return sway_.clientRuntime(); }
    std::string busAddress() const override { return sway_.busAddress(); }
    std::string version() const override { return version_; }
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
        const int socketsWith = openSocketsOf(sway_.process().pid());
        desktop.reset();
        EXPECT_TRUE(runUntil([&] {
            return openSocketsOf(sway_.process().pid()) <= socketsWith - 1;
        })) << "sway still holds the connection: "
            << socketsWith << " sockets before, " << openSocketsOf(sway_.process().pid())
            << " after";
    }

private:
    HeadlessSway sway_;
    std::string version_;
};

}  // namespace

std::unique_ptr<CompositorUnderTest> startSway(const testkit::DebianRoot* root) {
    return std::make_unique<SwayUnderTest>(root);
}


}  // namespace tovren::hosttest
