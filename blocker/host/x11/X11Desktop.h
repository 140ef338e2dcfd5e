#pragma once
// The front app, the window list, hiding and activating apps on an X11
// desktop through the window manager's EWMH properties, over a connection of
// its own. Apps are named by their desktop-entry id, worked out from a
// window's _GTK_APPLICATION_ID and WM_CLASS (matched against the installed
// entries' file names and StartupWMClass). Under Wayland an ordinary client
// can neither see nor hide other apps: the desktop then reports nothing in
// front, hides nothing and says so once in the log. Main thread only.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "blocker/host/DesktopEntryIds.h"
#include "blocker/host/DesktopSession.h"

namespace tovren {

class X11Desktop final : public DesktopSession {
public:
    // Connects to $DISPLAY; `desktopEntryFolders` are searched for
    // "*.desktop" files (default: the XDG data folders' "applications").
    explicit X11Desktop(std::optional<std::vector<std::string>> desktopEntryFolders = std::nullopt);
    ~X11Desktop();
    X11Desktop(const X11Desktop&) = delete;
    X11Desktop& operator=(const X11Desktop&) = delete;

    std::string name() const override;
    // Everything, with a window manager; nothing without one.
    DesktopAbilities abilities() override;

    // Connected to an X server.
    bool available() const;
    // An EWMH window manager runs (_NET_SUPPORTING_WM_CHECK on the root):
    // without one nothing is reported active.
    bool hasWindowManager();

    // The app of frontWindow(passOver).
    std::optional<BlockerFrontmost> frontmost(std::uint32_t passOver = 0) override;
    // The window in front: the top of the stacking order among the ordinary
    // windows shown that name an app (so also one that never takes keyboard
    // focus), other than `passOver`; else the active window.
    std::optional<std::uint32_t> frontWindow(std::uint32_t passOver = 0) override;
    // Iconifies every window of the app; true when it had at least one.
    bool hide(const std::string& appID) override;
    // Raises and focuses the app's top-most window, if it has one.
    bool activate(const std::string& appID) override;
    // Top-level windows, front-most first.
    std::vector<BlockerReturnPlacement::Window> windows() override;
    // A window's title (_NET_WM_NAME, else WM_NAME), or empty.
    std::string titleOf(std::uint32_t window) override;
    // The desktop-entry id of a window's app, or empty.
    std::string appIDOf(std::uint32_t window);
    std::optional<std::uint32_t> activeWindow() override;

    // Calls `activated` each time another window comes to the front (a
    // front app with an id), until the token is dropped.
    std::unique_ptr<BlockerWaitToken> observeActivation(
        std::function<void(BlockerFrontmost)> activated) override;

    // The desktop-entry id for a window's application id and WM_CLASS
    // (instance, class), from the entries known.
    static std::string resolveAppID(const std::string& gtkApplicationID,
                                    const std::string& wmInstance, const std::string& wmClass,
                                    const DesktopEntryIds& entries);
    // The same, the entries given by lower-cased id and StartupWMClass.
    static std::string resolveAppID(const std::string& gtkApplicationID,
                                    const std::string& wmInstance, const std::string& wmClass,
                                    const std::map<std::string, std::string>& idsByLowerName,
                                    const std::map<std::string, std::string>& idsByLowerWMClass);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tovren
