#pragma once
// The desktop under GNOME Shell on Wayland, through Tovren's own shell
// extension and its narrow interface on the session bus (front window, the
// windows of a process with their frames, minimising and activating an app,
// placing this process's own window). Made when blocking starts: it puts the
// extension in place and enables it then. The shell loads a newly installed
// extension at the next login, so until the interface answers the desktop
// sees nothing and says why in the log, as the shell tells it ("needs log
// out once", out of date, turned off, failed); it takes up the interface as
// soon as it appears on the bus. Window ids are the shell's own. Main thread
// only.
#include <filesystem>
#include <memory>
#include <optional>

#include "blocker/host/DesktopHelperState.h"
#include "blocker/host/DesktopSession.h"

namespace tovren {

class GnomeShellDesktop final : public DesktopSession {
public:
    struct Options {
        // The extension's shipped source; none leaves it as installed.
        std::optional<std::filesystem::path> extensionSource;
        // The shell's major version; nullopt asks the installed gnome-shell.
        std::optional<int> shellMajor;
    };
    explicit GnomeShellDesktop(Options options);
    ~GnomeShellDesktop();
    GnomeShellDesktop(const GnomeShellDesktop&) = delete;
    GnomeShellDesktop& operator=(const GnomeShellDesktop&) = delete;

    std::string name() const override;
    // Everything while the interface answers; nothing before.
    DesktopAbilities abilities() override;
    // The interface is not on the bus (yet).
    bool needsLogOut() const;
    // Whether the extension runs and, when not, the shell's reason: not
    // installed, loaded at the next login, out of date for this shell,
    // turned off, or failed with the shell's error text.
    DesktopHelperState helperState() const;

    std::optional<BlockerFrontmost> frontmost(std::uint32_t passOver = 0) override;
    std::optional<std::uint32_t> frontWindow(std::uint32_t passOver = 0) override;
    bool hide(const std::string& appID) override;
    bool activate(const std::string& appID) override;
    // The shell answers windows per process: the front app's and this
    // process's, front-most first.
    std::vector<BlockerReturnPlacement::Window> windows() override;
    std::vector<BlockerReturnPlacement::Window> windowsOf(std::int32_t pid) override;
    std::string titleOf(std::uint32_t window) override;
    std::optional<std::uint32_t> activeWindow() override;
    std::unique_ptr<BlockerWaitToken> observeActivation(
        std::function<void(BlockerFrontmost)> activated) override;
    bool placeOwnWindow(std::uint32_t window, BrowserBounds frame) override;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tovren
