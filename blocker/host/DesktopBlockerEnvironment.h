#pragma once
// The enforcer's environment on the Linux desktop: the desktop session for
// the front app and hiding, the accessibility bus for the browser's tab, the return window for
// the card and GDK for the displays. The card's own window never counts as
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
    DesktopBlockerEnvironment(DesktopSession& desktop, BlockerReturnWindow& window,
                              BrowserTabReading& tabs, BlockerWaitSource& waits);

    bool isReturnVisible() override;
    std::optional<BlockerFrontmost> frontmost() override;
    bool hide(const std::string& bundleID) override;
    void activate(const std::string& bundleID) override;
    void read(SupportedBrowser browser, std::int32_t pid,
              std::function<void(std::optional<BrowserTab>)> completion) override;
    std::unique_ptr<BlockerWaitToken> observeActivation(
        std::function<void(BlockerFrontmost)> activated) override;
    void showAppReturn(const BlockerReturnContent& content) override;
    void showBrowserReturn(const BlockerReturnContent& content, const BrowserTab& tab) override;
    void updateReturn(const BlockerReturnContent& content, BlockerReturnStage stage) override;
    void closeReturn() override;
    void redrawReturn() override;
    void holdReturnInPlace() override;
    void captureDisplayBeforeHide(const std::string& bundleID) override;
    std::vector<BrowserBounds> displays() override;

    // The monitors with their work areas, the primary one first.
    static std::vector<BlockerReturnPlacement::Screen> screens();

private:
    // The card's window id in the session, 0 when it has none.
    std::uint32_t cardWindow();
    bool cardIsActive();

    DesktopSession& desktop_;
    BlockerReturnWindow& window_;
    BrowserTabReading& tabs_;
    BlockerWaitSource& waits_;
    // The second request to hide, shortly after the first.
    std::unique_ptr<BlockerWaitToken> recheck_;
};

}  // namespace tovren
