#pragma once
// The desktop under GNOME Shell on Wayland, through Tovren's own shell
// extension and its narrow interface on the session bus (front window, the
// windows shown, the windows of a process with their frames, minimising an
// app or one window, activating an app, placing this process's own window). Made when blocking starts, and kept
// while it runs:
// - the extension is put in place and kept on: turned off meanwhile (in
//   GNOME's Extensions app, `gnome-extensions disable`, or every extension
//   at once), it is turned back on and the person is told so; removed from
//   disk, it is put back for the next login (the shell loads none before);
// - when it does not run for another reason (the shell loads a newly
//   installed extension at the next login, out of date, failed), the
//   person is told why and what to do, once, and the log says it as the
//   shell tells it; it is taken up as soon as the shell runs it, and the
//   window the person brought forward meanwhile is then told to the
//   observers at once;
// - the extension answers only the connection that owns Tovren's application
//   id (its metadata names it): this process's connection takes the name
//   where the application has not;
// - only GNOME Shell's own connection (the owner of org.gnome.Shell) is
//   asked and listened to: calls go to it, and news from any other
//   connection is ignored.
// Window ids are the shell's own. Main thread only.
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
    // The extension does not run (yet).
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
    // The extension's list, with its count of each window's showings; none
    // while it does not answer (or runs a copy older than this one).
    std::optional<std::vector<BlockerWindow>> shownWindows() override;
    // Told by the extension, which sends its news to this process alone.
    std::unique_ptr<BlockerWaitToken> observeWindows(std::function<void()> changed) override;
    bool minimizeWindow(std::uint32_t window) override;
    std::optional<std::uint32_t> activeWindow() override;
    std::unique_ptr<BlockerWaitToken> observeActivation(
        std::function<void(BlockerFrontmost)> activated) override;
    bool placeOwnWindow(std::uint32_t window, BrowserBounds frame) override;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tovren
