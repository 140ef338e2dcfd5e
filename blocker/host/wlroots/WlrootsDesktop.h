#pragma once
// The front app, hiding and activating apps on a wlroots compositor
// (Hyprland, labwc, river, Wayfire; sway has a back-end of its own,
// SwayDesktop) through its foreign-toplevel protocol
// (zwlr_foreign_toplevel_manager_v1), over a Wayland connection of its own
// whose events the GLib main loop reads. The protocol tells each window's
// app id, title and whether it is active or minimised; it tells neither
// frames nor processes, so the card goes to the centre and pids are 0.
// Window ids are numbers handed out here. Everything is let go (the manager
// stopped, every handle destroyed, the connection closed) when the desktop
// is dropped. Main thread only.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "blocker/host/DesktopSession.h"

namespace tovren {

class WlrootsDesktop final : public DesktopSession {
public:
    // Connects to the Wayland display `display` (default: $WAYLAND_DISPLAY)
    // and takes the compositor's list of windows; `desktopEntryFolders` hold
    // the installed entries that app ids are matched against.
    explicit WlrootsDesktop(std::optional<std::string> display = std::nullopt,
                            std::optional<std::vector<std::string>> desktopEntryFolders =
                                std::nullopt);
    ~WlrootsDesktop() override;
    WlrootsDesktop(const WlrootsDesktop&) = delete;
    WlrootsDesktop& operator=(const WlrootsDesktop&) = delete;

    // Whether the compositor on `display` offers the foreign-toplevel
    // protocol (a short connection of its own).
    static bool offeredOn(std::optional<std::string> display = std::nullopt);

    std::string name() const override;
    // The front app and hiding; no frames, no card over other windows.
    DesktopAbilities abilities() override;
    // Connected, with the toplevel manager bound.
    bool available() const;

    std::optional<BlockerFrontmost> frontmost(std::uint32_t passOver = 0) override;
    // The active window; else the one active last that is not minimised.
    std::optional<std::uint32_t> frontWindow(std::uint32_t passOver = 0) override;
    // Minimises the app's windows.
    bool hide(const std::string& appID) override;
    // Activates the app's window active last (for a seat).
    bool activate(const std::string& appID) override;
    // Windows, the one active last first; bounds are empty (not told).
    std::vector<BlockerReturnPlacement::Window> windows() override;
    std::string titleOf(std::uint32_t window) override;
    std::optional<std::uint32_t> activeWindow() override;
    std::unique_ptr<BlockerWaitToken> observeActivation(
        std::function<void(BlockerFrontmost)> activated) override;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tovren
