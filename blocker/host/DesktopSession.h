#pragma once
// What the blocker needs of the desktop it runs on: the app in front, its
// windows, hiding an app and bringing it back, and news of activation. One
// implementation per kind of desktop: X11 through the window manager's EWMH
// properties, each Wayland compositor family through its own way in. Window
// ids are the back-end's own (an X11 window id, or a number the back-end
// hands out), stable while the window lives. Main thread only.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "blocker/host/BlockerEnforcementEnvironment.h"
#include "blocker/host/BlockerReturnPlacement.h"
#include "blocker/host/CardHold.h"

typedef struct _GtkWindow GtkWindow;

namespace tovren {

// What a desktop lets the blocker do; what is false is not done, and the
// log and the page's access words say so.
struct DesktopAbilities {
    // The app in front and its changes are known.
    bool seesFrontApp = false;
    // Apps can be hidden (minimised) and brought back.
    bool hidesApps = false;
    // Windows come with their frames on the screen.
    bool knowsWindowFrames = false;
    // The card's own window can be put over another app's window.
    bool placesCardOverWindows = false;

    friend bool operator==(const DesktopAbilities&, const DesktopAbilities&) = default;
};

class DesktopSession {
public:
    virtual ~DesktopSession() = default;

    // A short name for the log ("x11", ...).
    virtual std::string name() const = 0;
    virtual DesktopAbilities abilities() = 0;

    // The app of frontWindow(passOver).
    virtual std::optional<BlockerFrontmost> frontmost(std::uint32_t passOver = 0) = 0;
    // The window in front other than `passOver`.
    virtual std::optional<std::uint32_t> frontWindow(std::uint32_t passOver = 0) = 0;
    // Minimises every window of the app; true when it had at least one.
    virtual bool hide(const std::string& appID) = 0;
    // Brings the app's top-most window back to the front, if it has one.
    virtual bool activate(const std::string& appID) = 0;
    // Top-level windows, front-most first.
    virtual std::vector<BlockerReturnPlacement::Window> windows() = 0;
    // The windows of one process, front-most first. A desktop that answers
    // per process only (GNOME Shell's extension) overrides it.
    virtual std::vector<BlockerReturnPlacement::Window> windowsOf(std::int32_t pid) {
        std::vector<BlockerReturnPlacement::Window> result;
        for (auto& w : windows())
            if (w.pid == pid) result.push_back(w);
        return result;
    }
    // A window's title, or empty.
    virtual std::string titleOf(std::uint32_t window) = 0;

    // What a back-end that lists the windows shown implements, so that every
    // window is judged, not only the one in front: a blocked app's windows
    // are hidden wherever they show, and a browser's window beside the one
    // in front is read and minimised while it shows a blocked site. A
    // back-end that implements none of them keeps today's behaviour: only
    // the app in front is judged. A browser's window beside the front one is
    // read as the front one is, by its frame and title from windowsOf() and
    // titleOf().
    //
    // Every window shown on the workspace in view (mapped, not minimised,
    // ordinary application windows only; on every output), front-most first,
    // with its app named as frontmost() names it (empty when nothing names
    // it), its process (0 when not known), title and shownCount (see
    // BlockerWindow: a number that changes each time the window is shown
    // again, or 0 throughout); none where the back-end cannot list them. The
    // card's own window may be among them: the host looks past it.
    virtual std::optional<std::vector<BlockerWindow>> shownWindows() { return std::nullopt; }
    // Calls `changed` on the main loop, until the token is dropped, soon
    // after the windows shown may have changed: a window mapped, brought
    // back from minimised, moved to or from the workspace in view, another
    // workspace in view, or a window's title changed (a browser's page).
    // Null where the back-end does not tell: shownWindows() is then judged at
    // each look only.
    virtual std::unique_ptr<BlockerWaitToken> observeWindows(std::function<void()> /*changed*/) {
        return nullptr;
    }
    // Minimises one window, as hide() does each window of an app; false
    // where the back-end cannot.
    virtual bool minimizeWindow(std::uint32_t /*window*/) { return false; }
    virtual std::optional<std::uint32_t> activeWindow() = 0;
    // Calls `activated` on the main loop each time another window comes to
    // the front (a front app with an id), until the token is dropped.
    virtual std::unique_ptr<BlockerWaitToken> observeActivation(
        std::function<void(BlockerFrontmost)> activated) = 0;
    // Puts this process's own window (the card) at `frame`, above the
    // others, and activates it, where the client cannot (Wayland); false
    // when the desktop does not. X11 holds the card itself (holdCard).
    virtual bool placeOwnWindow(std::uint32_t /*window*/, BrowserBounds /*frame*/) {
        return false;
    }
    // Whether the person sees this process's own window `window` (the card
    // placed through placeOwnWindow) where it lies: on the workspace in view,
    // not put away, no window full screen or stacked over it; none where the
    // desktop does not tell.
    virtual std::optional<bool> showsOwnWindow(std::uint32_t /*window*/) { return std::nullopt; }
    // Takes charge of the card's window (realised, not yet shown) where the
    // desktop lets this process place and keep its own window (X11); null
    // where the card is placed through placeOwnWindow, or not at all. The
    // session looks past the held card when it finds the window in front.
    virtual std::unique_ptr<CardHold> holdCard(GtkWindow* /*card*/) { return nullptr; }
    // Accessible objects (a browser's frames) report their place on the
    // screen in the coordinates of the session's windows (X11; not under
    // Wayland, where no client knows where it is).
    virtual bool accessiblePlacesOnScreen() { return false; }
    // Whether the app has any window, minimised ones included; none where the
    // desktop does not tell.
    virtual std::optional<bool> hasWindows(const std::string& /*appID*/) { return std::nullopt; }
    // The part of a monitor (its frame, top-left coordinates) that windows
    // may take, without panels and docks; none where the desktop does not
    // tell.
    virtual std::optional<BrowserBounds> workArea(const BrowserBounds& /*monitor*/) {
        return std::nullopt;
    }
};

}  // namespace tovren
