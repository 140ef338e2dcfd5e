#pragma once
// The enforcer's and the runtime's whole view of the desktop: the front app,
// hiding and activating apps, reading the front browser tab, and the return
// card.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "blocker/core/BrowserTab.h"
#include "blocker/core/SupportedBrowser.h"
#include "blocker/host/BlockerReturnContent.h"
#include "blocker/host/BlockerWaitSource.h"

namespace tovren {

// The front application: its id (the desktop-entry id that "app:" items
// name) and its process.
struct BlockerFrontmost {
    std::string bundleID;
    std::int32_t pid = 0;

    friend bool operator==(const BlockerFrontmost&, const BlockerFrontmost&) = default;
};

// A window shown on the workspace in view (mapped, not minimised) with its
// app, named as BlockerFrontmost names apps.
struct BlockerWindow {
    std::uint32_t id = 0;
    std::int32_t pid = 0;
    // Empty when nothing names its app.
    std::string appID;
    std::string title;
    // Changes each time the window is shown again (brought back from
    // minimised, mapped anew); the same while it stays shown. Always 0 where
    // the desktop does not tell, and then a window is known to have been
    // hidden only once it is seen hidden.
    std::uint64_t shownCount = 0;

    friend bool operator==(const BlockerWindow&, const BlockerWindow&) = default;
};

class BlockerEnforcementEnvironment {
public:
    virtual ~BlockerEnforcementEnvironment() = default;

    // The card's window exists, is shown and is not covered: as the desktop
    // shows it, where the desktop tells.
    virtual bool isReturnVisible() = 0;
    // None when nothing is in front or the front app has no id.
    virtual std::optional<BlockerFrontmost> frontmost() = 0;
    // Hides every window of the app; true when it was asked to.
    virtual bool hide(const std::string& bundleID) = 0;
    // Calls `then` once on the main loop shortly after a hide (a window
    // manager may pass over a request for a window it is still taking on),
    // unless the token is dropped first.
    virtual std::unique_ptr<BlockerWaitToken> afterHide(std::function<void()> then) = 0;
    virtual void activate(const std::string& bundleID) = 0;
    // The completion runs once, later, on the main loop.
    virtual void read(SupportedBrowser browser, std::int32_t pid,
                      std::function<void(std::optional<BrowserTab>)> completion) = 0;
    // Calls `activated` on the main loop each time another app comes to the
    // front, until the token is dropped.
    virtual std::unique_ptr<BlockerWaitToken> observeActivation(
        std::function<void(BlockerFrontmost)> activated) = 0;

    // The windows shown, front-most first, the card's aside; none where the
    // desktop cannot list them (then only the app in front is judged).
    virtual std::optional<std::vector<BlockerWindow>> shownWindows() = 0;
    // The window of frontmost(), when the desktop names it.
    virtual std::optional<std::uint32_t> frontWindow() = 0;
    // Calls `changed` on the main loop when the windows shown may have
    // changed, until the token is dropped; null where the desktop does not
    // tell.
    virtual std::unique_ptr<BlockerWaitToken> observeWindows(std::function<void()> changed) = 0;
    // Minimises one window; false where the desktop cannot.
    virtual bool minimizeWindow(std::uint32_t window) = 0;
    // Reads the tab shown in one window of the browser, as read() reads the
    // front one.
    virtual void readWindow(SupportedBrowser browser, std::int32_t pid, std::uint32_t window,
                            std::function<void(std::optional<BrowserTab>)> completion) = 0;

    virtual void showAppReturn(const BlockerReturnContent& content) = 0;
    // Tells the person of a rest just granted (the app keeps coming back)
    // outside the card as well: the card goes at the next look, which may
    // come at once.
    virtual void tellRest(const BlockerReturnContent& content) = 0;
    virtual void showBrowserReturn(const BlockerReturnContent& content, const BrowserTab& tab) = 0;
    virtual void updateReturn(const BlockerReturnContent& content, BlockerReturnStage stage) = 0;
    virtual void closeReturn() = 0;
    // Draws the shown card again with its own content and stage (a new clock
    // style); nothing when no card is up.
    virtual void redrawReturn() = 0;
    // Puts a shown card back over what it covers when it was moved.
    virtual void holdReturnInPlace() = 0;
    // Whether the app has any window left, minimised ones included; none
    // where the desktop does not tell.
    virtual std::optional<bool> appHasWindows(const std::string& bundleID) = 0;
    // Remembers the display of the app's front window before it is hidden.
    virtual void captureDisplayBeforeHide(const std::string& bundleID) = 0;
    // One rectangle per display, top-left coordinates.
    virtual std::vector<BrowserBounds> displays() = 0;
};

}  // namespace tovren
