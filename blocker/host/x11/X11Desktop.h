#pragma once
// The front app, the window list, hiding and activating apps on an X11
// desktop through the window manager's EWMH properties, over a connection of
// its own. A window's process is the one the X server knows for its client
// (the X-Resource extension; else the window's _NET_WM_PID), and its app the
// one AppResolver names from that process, else from the window's
// _GTK_APPLICATION_ID and WM_CLASS. It lists every window shown and tells of
// their changes (each window's properties and mapping, heard once blocking
// watches them). It holds the return card's window itself (X11CardHold) and
// never takes the card for the window in front. Under
// Wayland an ordinary client can neither see nor hide other apps: the
// desktop then reports nothing in front, hides nothing and says so once in
// the log. Main thread only.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "blocker/host/AppResolver.h"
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
    // windows mapped on the desktop in view, not minimised, that name an app
    // (so also one that never takes keyboard focus), other than `passOver`
    // and the held card, passing over the windows kept above the others
    // (_NET_WM_STATE_ABOVE) but the active one; else the active window.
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
    // The process of a window's client, 0 when not known.
    std::int32_t processOf(std::uint32_t window);
    std::optional<std::uint32_t> activeWindow() override;

    // Calls `activated` each time another window comes to the front (a
    // front app with an id), until the token is dropped.
    std::unique_ptr<BlockerWaitToken> observeActivation(
        std::function<void(BlockerFrontmost)> activated) override;

    // The ordinary windows mapped on the desktop in view, not minimised,
    // other than the held card, front-most first; a window's shownCount is
    // how often it was mapped while its changes are heard of.
    std::optional<std::vector<BlockerWindow>> shownWindows() override;
    // Told of a window mapped or unmapped, of the stacking order, the
    // desktop in view, and of a window's state, desktop or title changed.
    std::unique_ptr<BlockerWaitToken> observeWindows(std::function<void()> changed) override;
    // Iconifies the window.
    bool minimizeWindow(std::uint32_t window) override;

    std::unique_ptr<CardHold> holdCard(GtkWindow* card) override;
    bool accessiblePlacesOnScreen() override { return true; }
    std::optional<bool> hasWindows(const std::string& appID) override;
    // The work area the window manager gives the desktop in view
    // (_NET_WORKAREA) within the monitor.
    std::optional<BrowserBounds> workArea(const BrowserBounds& monitor) override;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tovren
