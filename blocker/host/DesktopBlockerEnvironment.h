#pragma once
// The enforcer's environment on the Linux desktop: the desktop session for
// the front app, hiding and the card's place, the accessibility bus for the
// browser's tab, the return window for the card and GDK for the displays. The card's own window never counts as
// the front app: while it is active, the app under it is the front one (the
// browser under a cover stays the front app).
#include <memory>

#include "blocker/host/BlockerEnforcementEnvironment.h"
#include "blocker/host/BlockerReturnPlacement.h"

namespace tovren {

class DesktopSession;
class BlockerReturnWindow;
class BrowserTabReading;

class DesktopBlockerEnvironment final : public BlockerEnforcementEnvironment {
public:
    // The card's window is held by `desktop` from its next showing on.
    DesktopBlockerEnvironment(DesktopSession& desktop, BlockerReturnWindow& window,
                              BrowserTabReading& tabs, BlockerWaitSource& waits);
    ~DesktopBlockerEnvironment() override;

    bool isReturnVisible() override;
    std::optional<BlockerFrontmost> frontmost() override;
    bool hide(const std::string& bundleID) override;
    std::unique_ptr<BlockerWaitToken> afterHide(std::function<void()> then) override;
    void activate(const std::string& bundleID) override;
    void read(SupportedBrowser browser, std::int32_t pid,
              std::function<void(std::optional<BrowserTab>)> completion) override;
    std::unique_ptr<BlockerWaitToken> observeActivation(
        std::function<void(BlockerFrontmost)> activated) override;
    std::optional<std::vector<BlockerWindow>> shownWindows() override;
    std::optional<std::uint32_t> frontWindow() override;
    std::unique_ptr<BlockerWaitToken> observeWindows(std::function<void()> changed) override;
    bool minimizeWindow(std::uint32_t window) override;
    void readWindow(SupportedBrowser browser, std::int32_t pid, std::uint32_t window,
                    std::function<void(std::optional<BrowserTab>)> completion) override;
    void showAppReturn(const BlockerReturnContent& content) override;
    // A desktop notification with the rest card's own words.
    void tellRest(const BlockerReturnContent& content) override;
    void showBrowserReturn(const BlockerReturnContent& content, const BrowserTab& tab) override;
    void updateReturn(const BlockerReturnContent& content, BlockerReturnStage stage) override;
    void closeReturn() override;
    void redrawReturn() override;
    void holdReturnInPlace() override;
    std::optional<bool> appHasWindows(const std::string& bundleID) override;
    void captureDisplayBeforeHide(const std::string& bundleID) override;
    std::vector<BrowserBounds> displays() override;

    // The monitors with their work areas, the primary one first.
    std::vector<BlockerReturnPlacement::Screen> screens();

private:
    // The card's window in the session when the session does not hold it.
    std::optional<BlockerReturnPlacement::Window> cardOnSession();
    // The card's window id in the session, 0 when it has none.
    std::uint32_t cardWindow();
    // Asks the session to put the card where the window placed it, trying
    // again every 0.1 s up to `attemptsLeft` times while the session does
    // not list it yet.
    void placeCardOnSession(int attemptsLeft);
    bool cardIsActive();
    // Reads the tab of the browser's `window` (none: the browser's own
    // choice of its front frame).
    void readIn(SupportedBrowser browser, std::int32_t pid, std::optional<std::uint32_t> window,
                std::function<void(std::optional<BrowserTab>)> completion);

    DesktopSession& desktop_;
    BlockerReturnWindow& window_;
    BrowserTabReading& tabs_;
    BlockerWaitSource& waits_;
    // The next attempt to place a card just shown.
    std::unique_ptr<BlockerWaitToken> placeLater_;
    // The card shown last has not been placed by the desktop yet.
    bool placeShownCard_ = false;
};

}  // namespace tovren
