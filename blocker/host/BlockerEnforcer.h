#pragma once
// Turns the engine's answers into actions on the desktop: hides a blocked app
// that comes to the front and shows the return card (or, on the third quick
// return, grants a rest), reads the front browser tab while a site is
// blocked and covers it once two readings agree, and runs the pass wait and
// grant. Main thread only.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "blocker/core/ActivationTracker.h"
#include "blocker/core/BlockList.h"
#include "blocker/core/BlockerEvaluation.h"
#include "blocker/core/BrowserChecks.h"
#include "blocker/host/BlockerEnforcementEnvironment.h"
#include "blocker/host/BlockerFirstBlockNote.h"

namespace tovren {

class BlockerCore;

class BlockerEnforcer final {
public:
    BlockerEnforcer(BlockerCore& core, BlockerEnforcementEnvironment& environment,
                    BlockerFirstBlockNote firstNote);
    BlockerEnforcer(const BlockerEnforcer&) = delete;
    BlockerEnforcer& operator=(const BlockerEnforcer&) = delete;

    // The one evaluation that records changes (tracked).
    BlockerEvaluation look(bool checkFrontmost);
    void inspectFrontmost();
    void appActivated(const BlockerFrontmost& front);
    // Reads the tab of a watched browser in front; false when there is
    // nothing to follow until the desktop tells of another app in front:
    // another app known in front, no card shown.
    bool browserTick();
    // Puts the shown card back in place, and withdraws an app's card once
    // the app has no window left (it quit).
    void holdCard();
    void updateWait();
    void cancelPass();
    bool grantPass();
    void closeReturn();

    const std::optional<std::string>& shownItemID() const { return shownItemID_; }
    bool shownBrowser() const { return shownBrowser_; }
    std::optional<std::int32_t> shownBrowserPID() const { return shownBrowserPID_; }
    const std::optional<std::string>& waitItemID() const { return waitItemID_; }
    void setWaitItemID(std::optional<std::string> id) { waitItemID_ = std::move(id); }
    bool showsFirstNote() const { return showsFirstNote_; }
    // The card shown tells of a rest (the app came back too often).
    bool showsRest() const { return showsRest_; }
    const ActivationTracker& tracker() const { return tracker_; }

    std::function<void()> onStateChange;
    // A card was shown where none was, or the card went.
    std::function<void()> onCardChange;

private:
    std::optional<SupportedBrowser> watchedBrowser(const std::string& appID,
                                                   const BlockerEvaluation& evaluation);
    void checkBrowser(SupportedBrowser browser, std::int32_t pid);
    void showApp(const std::string& itemID, bool rest);
    BlockerReturnContent content(const BlockItem& item, bool rest);
    void clearChecks();
    // Records the card shown now (none when it went); tells onCardChange
    // when there was none before, or is none now.
    void setShown(std::optional<std::string> itemID, bool browser,
                  std::optional<std::int32_t> browserPID);

    BlockerCore& core_;
    BlockerEnforcementEnvironment& environment_;
    ActivationTracker tracker_;
    BrowserChecks browserChecks_;
    std::optional<std::string> shownItemID_;
    bool shownBrowser_ = false;
    std::optional<std::int32_t> shownBrowserPID_;
    std::optional<std::string> waitItemID_;
    BlockerFirstBlockNote firstNote_;
    bool showsFirstNote_ = false;
    bool showsRest_ = false;
    // Held weakly by tab-reading completions.
    std::shared_ptr<BlockerEnforcer*> self_;
};

}  // namespace tovren
