// A headless sway as one of the compositors the Wayland desktop steps walk,
// with what only it can show: its own tree holding a hidden app in the
// scratchpad, and its IPC connection let go.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "CompositorUnderTest.h"
#include "HeadlessSway.h"
#include "WaylandProbe.h"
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

    // Floating windows lie over the tiled ones, in the order sway lays them
    // on their workspace (the one raised last on top).
    std::optional<bool> stacksAbove(DesktopSession&, std::uint32_t upper,
                                    std::uint32_t lower) override {
        const auto all = views();
        const auto find = [&](std::uint32_t id) {
            return std::find_if(all.begin(), all.end(), [&](const auto& v) { return v.id == id; });
        };
        const auto u = find(upper), l = find(lower);
        if (u == all.end() || l == all.end()) return false;
        return u->floating && !u->inScratchpad &&
               (!l->floating ||
                (u->workspace == l->workspace ? u->floatingPlace > l->floatingPlace : u < l));
    }

    // On the workspace in view and every other, no window full screen over
    // it, and drawn: a transparent window shows the empty desktop behind
    // it, all of one colour (sway's tree does not tell opacity).
    std::optional<bool> shows(std::uint32_t window) override {
        const auto all = views();
        const auto it =
            std::find_if(all.begin(), all.end(), [&](const auto& v) { return v.id == window; });
        if (it == all.end() || it->inScratchpad || !it->visible || !it->floating || !it->sticky ||
            it->fullScreen != 0)
            return false;
        const bool covered = std::any_of(all.begin(), all.end(), [&](const auto& other) {
            return other.id != it->id && !other.inScratchpad &&
                   (other.fullScreen == 2 ||
                    (other.fullScreen == 1 && other.visible && other.workspace == it->workspace));
        });
        if (covered) return false;
        const auto picture = screenshot(it->frame);
        if (!picture) return false;
        return std::any_of(picture->begin(), picture->end(),
                           [&](std::uint32_t pixel) { return pixel != picture->front(); });
    }

    // What a person does with swaymsg: into the scratchpad, floated off the
    // screen, closed, sent to another workspace (sway moves no sticky
    // window), left behind on this one, made transparent, made full screen.
    std::vector<std::string> waysToPutAway() const override {
        return {"scratchpad", "off screen",  "kill",       "other workspace",
                "not sticky", "transparent", "full screen"};
    }
    void putAway(std::uint32_t window, const std::string& way) override {
        const std::string criteria = "[con_id=" + std::to_string(window) + "] ";
        const std::map<std::string, std::string> commands{
            {"scratchpad", "move scratchpad"},
            {"off screen", "floating enable, move absolute position 5000 px 5000 px"},
            {"kill", "kill"},
            {"other workspace", "sticky disable, move container to workspace 7"},
            {"not sticky", "sticky disable"},
            {"transparent", "opacity 0"},
            {"full screen", "fullscreen enable"},
        };
        run(criteria + commands.at(way));
        if (way != "kill") return;
        // Closed once the app has let its window go.
        const auto listed = [&] {
            const auto all = views();
            return std::any_of(all.begin(), all.end(), [&](const auto& v) { return v.id == window; });
        };
        ASSERT_TRUE(runUntil([&] { return !listed(); })) << "the window was not closed";
    }

    // What a person does with swaymsg: the window into the scratchpad and
    // shown again (floating from then on), or sent to another workspace and
    // fetched back with the focus.
    std::vector<std::string> waysToHideAWindow() const override {
        return {"scratchpad", "other workspace"};
    }
    void hideWindow(std::uint32_t window, const std::string& way) override {
        run("[con_id=" + std::to_string(window) + "] " +
            (way == "scratchpad" ? "move scratchpad" : "move container to workspace 8"));
    }
    void bringWindowBack(std::uint32_t window, const std::string& way) override {
        run("[con_id=" + std::to_string(window) + "] " +
            (way == "scratchpad" ? "scratchpad show" : "move container to workspace current, focus"));
    }

    bool tellsWhetherAppsHaveWindows() const override { return true; }
    bool listsShownWindows() const override { return true; }
    bool keepsAccessibilitySwitch() const override { return true; }

    // What a person does with swaymsg (sway keeps no window above the
    // others: floating ones lie above the tiles, the one focused last on
    // top).
    std::vector<OverOthers> waysToStandOver() const override { return {OverOthers::fullScreen}; }
    void standOver(DesktopSession&, std::uint32_t window, OverOthers) override {
        run("[con_id=" + std::to_string(window) + "] fullscreen enable");
    }

    // What a person does with swaymsg: the hidden app shown from the
    // scratchpad into the tiles, beside the other windows in a tabbed or a
    // stacked container.
    std::vector<std::string> waysToBringBack() const override { return {"tabbed", "stacked"}; }
    void bringBack(const std::string& appID, const std::string& way) override {
        run("[app_id=\"" + appID + "\"] scratchpad show, floating disable, layout " +
            (way == "tabbed" ? "tabbed" : "stacking"));
    }

    // What a person sets with swaymsg: a `no_focus` rule; the app assigned
    // to the workspace in view of a second output (sway never gives a window
    // mapped on a workspace other than the focused one the focus).
    std::vector<std::string> waysToMapWithoutFocus() const override {
        return {"no focus", "other output"};
    }
    std::shared_ptr<ChildProcess> launchWithoutFocus(DesktopSession&,
                                                     const std::filesystem::path& runtime,
                                                     const std::string& appID,
                                                     const std::string& way) override {
        mapWithoutFocus(appID, way);
        if (testing::Test::HasFatalFailure()) return nullptr;
        return launchWaylandProbe(socket(), runtime, appID, true);
    }
    void mapWithTheFocusAgain() override {
        if (addedOutput_.empty()) return;
        run("output \"" + addedOutput_ + "\" disable");
        addedOutput_.clear();
    }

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
    // Sets sway to map the app `appID`'s windows without the focus `way`,
    // done once sway has taken it.
    void mapWithoutFocus(const std::string& appID, const std::string& way) {
        const std::string criteria = "[app_id=\"" + appID + "\"] ";
        if (way == "no focus") {
            run("no_focus " + criteria);
            return;
        }
        const auto before = outputs();
        run("create_output");
        nlohmann::json added;
        ASSERT_TRUE(runUntil([&] {
            for (const auto& output : outputs()) {
                const bool known = std::any_of(before.begin(), before.end(), [&](const auto& o) {
                    return o.value("name", "") == output.value("name", "");
                });
                if (!known && output.value("current_workspace", nlohmann::json()).is_string())
                    added = output;
            }
            return !added.is_null();
        })) << "sway made no second output with a workspace";
        addedOutput_ = added.value("name", "");
        run("assign " + criteria + "workspace \"" + added.value("current_workspace", "") + "\"");
    }

    // Runs a command list; each must succeed.
    void run(const std::string& commands) const {
        auto ipc = SwayIpc::at(sway_.ipcSocket().string());
        ASSERT_TRUE(ipc);
        const auto answer = ipc->request(0, commands);
        ASSERT_TRUE(answer) << commands;
        for (const auto& result : nlohmann::json::parse(*answer))
            ASSERT_TRUE(result.value("success", false)) << commands << ": " << *answer;
    }
    // What sway shows within `frame`, pixel by pixel (0xRRGGBB); none when
    // grim took no picture.
    std::optional<std::vector<std::uint32_t>> screenshot(const BrowserBounds& frame) const {
        const auto geometry = std::to_string(std::lround(frame.x)) + "," +
                              std::to_string(std::lround(frame.y)) + " " +
                              std::to_string(std::lround(frame.width)) + "x" +
                              std::to_string(std::lround(frame.height));
        if (!std::filesystem::exists("/usr/bin/grim")) {
            ADD_FAILURE() << "grim is not installed (scripts/install-deps.sh test)";
            return std::nullopt;
        }
        ChildProcess::Options options{"/usr/bin/grim", {"-t", "ppm", "-g", geometry, "-"}};
        options.environment =
            std::vector<std::string>{"WAYLAND_DISPLAY=" + sway_.socket().string(),
                                     "XDG_RUNTIME_DIR=" + sway_.clientRuntime().string()};
        options.input = ChildProcess::Input::null;
        const auto taken = ChildProcess::run(options, std::chrono::seconds(10));
        if (!taken || !taken->exit.cleanExit()) {
            ADD_FAILURE() << "grim took no picture of " << geometry;
            return std::nullopt;
        }
        // "P6\n<width> <height>\n255\n", then the pixels' red, green, blue.
        std::istringstream text(taken->output);
        std::string magic;
        int width = 0, height = 0, depth = 0;
        text >> magic >> width >> height >> depth;
        text.get();
        const auto start = static_cast<std::size_t>(text.tellg());
        const auto count = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
        if (magic != "P6" || depth != 255 || count == 0 ||
            taken->output.size() < start + 3 * count) {
            ADD_FAILURE() << "grim's picture is no PPM of " << geometry;
            return std::nullopt;
        }
        std::vector<std::uint32_t> pixels(count);
        for (std::size_t i = 0; i < count; ++i) {
            const auto* rgb =
                reinterpret_cast<const unsigned char*>(taken->output.data() + start + 3 * i);
            pixels[i] = std::uint32_t(rgb[0]) << 16 | std::uint32_t(rgb[1]) << 8 | rgb[2];
        }
        return pixels;
    }

    // sway's outputs as it tells them (GET_OUTPUTS).
    std::vector<nlohmann::json> outputs() const {
        auto ipc = SwayIpc::at(sway_.ipcSocket().string());
        const auto answer = ipc ? ipc->request(3, "") : std::nullopt;
        auto listed = answer ? nlohmann::json::parse(*answer, nullptr, false) : nlohmann::json();
        if (!listed.is_array()) ADD_FAILURE() << "sway's IPC socket lists no outputs";
        return listed.is_array() ? listed.get<std::vector<nlohmann::json>>()
                                 : std::vector<nlohmann::json>{};
    }
    // sway's tree as it tells it itself.
    std::vector<SwayIpc::View> views() const {
        auto ipc = SwayIpc::at(sway_.ipcSocket().string());
        auto all = ipc ? ipc->views() : std::nullopt;
        if (!all) ADD_FAILURE() << "sway's IPC socket does not answer";
        return all.value_or(std::vector<SwayIpc::View>{});
    }

    HeadlessSway sway_;
    std::string version_;
    // The output launchWithoutFocus() added, until it is taken back.
    std::string addedOutput_;
};

}  // namespace

std::unique_ptr<CompositorUnderTest> startSway(const testkit::DebianRoot* root) {
    return std::make_unique<SwayUnderTest>(root);
}


}  // namespace tovren::hosttest
