#pragma once
// The front app, its windows, hiding and activating apps, and the card's
// place under sway, through sway's own IPC: its tree names each window's
// app id, process, title, frame and focus (so a browser's front window is
// known and the card laid over it), its window and workspace events tell at
// once when another window takes the focus or the windows shown change, and
// its commands hide windows in the
// scratchpad (sway has no minimised state), bring them back and float the
// card where it belongs, kept there when something moves it away. Window
// ids are sway's container ids. The subscription is dropped with the
// desktop. Main thread only.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "blocker/host/DesktopSession.h"

namespace tovren {

class SwayDesktop final : public DesktopSession {
public:
    // Talks to sway on `socket` (default: $SWAYSOCK); `desktopEntryFolders`
    // hold the installed entries that app ids are matched against.
    explicit SwayDesktop(std::optional<std::string> socket = std::nullopt,
                         std::optional<std::vector<std::string>> desktopEntryFolders =
                             std::nullopt);
    ~SwayDesktop() override;
    SwayDesktop(const SwayDesktop&) = delete;
    SwayDesktop& operator=(const SwayDesktop&) = delete;

    // Whether sway answers on `socket` (default: $SWAYSOCK).
    static bool answersOn(std::optional<std::string> socket = std::nullopt);

    std::string name() const override;
    DesktopAbilities abilities() override;
    // sway answered and tells its window events.
    bool available() const;

    // The focused window; else the one focused last that is shown; never
    // the window placed last (the card), also while it closes.
    std::optional<BlockerFrontmost> frontmost(std::uint32_t passOver = 0) override;
    std::optional<std::uint32_t> frontWindow(std::uint32_t passOver = 0) override;
    // Moves the app's windows to the scratchpad.
    bool hide(const std::string& appID) override;
    // Windows hidden here come back from the scratchpad as they were;
    // otherwise the app's window focused last is focused.
    bool activate(const std::string& appID) override;
    // Every window, the one focused last first; those in the scratchpad
    // count as minimised.
    std::vector<BlockerReturnPlacement::Window> windows() override;
    std::string titleOf(std::uint32_t window) override;
    // Any window of the app, those in the scratchpad too.
    std::optional<bool> hasWindows(const std::string& appID) override;
    // Every window shown on the workspace in view of each output: tiled,
    // floating, the one in view of a tabbed or stacked container; none in
    // the scratchpad or under another window full screen. The focused one
    // first, then as they were focused. A window is shown again each time
    // it comes back from the scratchpad.
    std::optional<std::vector<BlockerWindow>> shownWindows() override;
    // Told on sway's window events (mapped, moved, focused, titled, ...) and
    // its workspace events (another workspace in view).
    std::unique_ptr<BlockerWaitToken> observeWindows(std::function<void()> changed) override;
    // Moves the window to the scratchpad, as hide() does each of an app's;
    // activate() brings it back as it was.
    bool minimizeWindow(std::uint32_t window) override;
    std::optional<std::uint32_t> activeWindow() override;
    std::unique_ptr<BlockerWaitToken> observeActivation(
        std::function<void(BlockerFrontmost)> activated) override;
    // Floats this process's window `window` at `frame` over everything, on
    // every workspace, opaque, focused; put back at once when sway tells it
    // was moved (to the scratchpad, the tiles, elsewhere, another
    // workspace) or made full screen, or another window full screen over
    // it, and looked at twice a second (its stickiness, its opacity), until
    // it closes or another is placed. Observers of activation hear of the
    // window in front other than it.
    bool placeOwnWindow(std::uint32_t window, BrowserBounds frame) override;
    // Shown on the workspace in view, out of the scratchpad, with no window
    // full screen over it and no other window lying on it: sway lays the
    // floating window that took the focus last on top (a covered browser
    // floated and brought back over the card, say).
    std::optional<bool> showsOwnWindow(std::uint32_t window) override;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tovren
