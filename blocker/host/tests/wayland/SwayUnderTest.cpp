// A headless sway as one of the compositors the Wayland desktop steps walk,
// with what only it can show: its own tree holding a hidden app in the
// scratchpad, and its IPC connection let go.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "CompositorUnderTest.h"
#include "HeadlessSway.h"
#include "blocker/host/wlroots/SwayIpc.h"
#include "blocker/host/wlroots/SwayDesktop.h"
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
    DesktopAbilities abilities() const override { return {true, true, true, true}; }

    std::unique_ptr<DesktopSession> connect() override { return connectNaming({}); }
    std::unique_ptr<DesktopSession> connectNaming(std::vector<std::string> entryFolders) override {
        EXPECT_TRUE(SwayDesktop::answersOn(sway_.ipcSocket().string()));
        auto desktop =
            std::make_unique<SwayDesktop>(sway_.ipcSocket().string(), std::move(entryFolders));
        if (!desktop->available()) {
            ADD_FAILURE() << "sway's IPC took no subscription";
            return nullptr;
        }
        return desktop;
    }

    // What sway itself says: a hidden app's window is in its scratchpad.
    std::optional<bool> holdsHidden(const std::string& appID) override {
        for (const auto& view : views()) {
            if (view.appID == appID) return view.inScratchpad;
        }
        return false;
    }

    // Floating windows lie over the tiled ones, the one focused last on top.
    std::optional<bool> stacksAbove(DesktopSession&, std::uint32_t upper,
                                    std::uint32_t lower) override {
        const auto all = views();
        const auto find = [&](std::uint32_t id) {
            return std::find_if(all.begin(), all.end(), [&](const auto& v) { return v.id == id; });
        };
        const auto u = find(upper), l = find(lower);
        if (u == all.end() || l == all.end()) return false;
        return u->floating && !u->inScratchpad && (!l->floating || u < l);
    }

    // What a person does with swaymsg: into the scratchpad, floated off the
    // screen, closed.
    std::vector<std::string> waysToPutAway() const override {
        return {"scratchpad", "off screen", "kill"};
    }
    void putAway(std::uint32_t window, const std::string& way) override {
        const std::string criteria = "[con_id=" + std::to_string(window) + "] ";
        const std::string command = way == "scratchpad" ? "move scratchpad"
                                    : way == "off screen"
                                        ? "floating enable, move absolute position 5000 px 5000 px"
                                        : "kill";
        auto ipc = SwayIpc::at(sway_.ipcSocket().string());
        ASSERT_TRUE(ipc);
        const auto answer = ipc->request(0, criteria + command);
        ASSERT_TRUE(answer) << way;
        for (const auto& result : nlohmann::json::parse(*answer))
            ASSERT_TRUE(result.value("success", false)) << way << ": " << *answer;
        if (way != "kill") return;
        // Closed once the app has let its window go.
        const auto listed = [&] {
            const auto all = views();
            return std::any_of(all.begin(), all.end(), [&](const auto& v) { return v.id == window; });
        };
        ASSERT_TRUE(runUntil([&] { return !listed(); })) << "the window was not closed";
    }

    bool tellsWhetherAppsHaveWindows() const override { return true; }

    // Dropped, the desktop lets go of its subscription (sway may close the
    // short IPC connections of the steps before at the same time: at least
    // one fewer).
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
    // sway's tree as it tells it itself.
    std::vector<SwayIpc::View> views() const {
        auto ipc = SwayIpc::at(sway_.ipcSocket().string());
        auto all = ipc ? ipc->views() : std::nullopt;
        if (!all) ADD_FAILURE() << "sway's IPC socket does not answer";
        return all.value_or(std::vector<SwayIpc::View>{});
    }

    HeadlessSway sway_;
    std::string version_;
};

}  // namespace

std::unique_ptr<CompositorUnderTest> startSway(const testkit::DebianRoot* root) {
    return std::make_unique<SwayUnderTest>(root);
}


}  // namespace tovren::hosttest
