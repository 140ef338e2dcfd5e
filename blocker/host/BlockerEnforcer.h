#pragma once
// Turns the engine's answers into actions on the desktop: hides a blocked app
// that comes to the front or shows a window and shows the return card (or,
// on the third quick return, grants a rest), reads the front browser tab
// while a site is blocked and covers it once two readings agree, minimises
// another window showing a blocked site, and runs the pass wait and grant.
// Main thread only.
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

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
    // An app came to the front; not a return while its windows are still
    // being hidden.
    void appActivated(const BlockerFrontmost& front);
    // Judges every window shown, where the desktop lists them: a blocked
    // app with a window shown is hidden as if it had come to the front (a
    // window whose hiding is under way is no return), and a watched
    // browser's window shown beside the one in front is read, when it is new,
    // its title changed or it was the one in front, and minimised once two
    // readings in a row find a blocked site in it: the card covers the window
    // in front only.
    void inspectWindows();
    // Reads the tab of a watched browser in front, and any window beside it
    // whose last read found no page; false when there is nothing to follow
    // until the desktop tells of another app in front: another app known in
    // front, no card shown.
    bool browserTick();
    // Puts the shown card back in place, and withdraws an app's card once
    // the app has no window left (it quit).
    void holdCard();
    void updateWait();
    void cancelPass();
    bool grantPass();
    void closeReturn();
    // Blocking stopped: drops every ask still due and closes the card.
    void stop();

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
    // A window beside the front one could not be read: the next
    // browserTick() reads it again.
    std::function<void()> onRereadOwed;

private:
    // A window of a watched browser beside the one in front, to be read.
    struct WindowRead {
        std::uint32_t window = 0;
        SupportedBrowser browser;
        std::int32_t pid = 0;
        std::string title;
        // The blocked address a first reading found, which the next one
        // must find again.
        std::optional<std::string> blockedURL;
    };

    std::optional<SupportedBrowser> watchedBrowser(const std::string& appID,
                                                   const BlockerEvaluation& evaluation);
    void checkBrowser(SupportedBrowser browser, std::int32_t pid);
    // What a blocked app seen calls for: hidden and carded, or rested.
    // `inFront`: it came to the front, and a browser's cover goes; else a
    // window of it shows elsewhere, and a browser's cover stays.
    void judgeApp(const BlockerFrontmost& app, bool inFront);
    // The app's hiding is under way: every window of it shown is one asked
    // to hide (and not shown again since), or is hidden but not judged since.
    bool hidingUnderWay(const std::string& appID, const std::vector<BlockerWindow>& shown) const;
    // A blocked app other than the covered browser in front of its cover.
    bool blockedAppOverCover(const BlockerFrontmost& front, const BlockerEvaluation& e) const;
    // Asks the desktop to hide the app, and to hide it again shortly after
    // while it is still in front.
    bool askToHide(const std::string& appID);
    // The second ask: the app still in front was passed over, or came back.
    void askAgain(const std::string& appID);
    void readWindows(const std::vector<BlockerWindow>& shown, const BlockerEvaluation& e);
    // Minimises the window the cover stands over while it shows beside
    // another app in front.
    void minimizeCoveredWindow();
    // Reads the next window waiting, while no other read is under way.
    void readNextWindow();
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
    // The window the cover stands over, where the desktop names its windows.
    std::optional<std::uint32_t> coveredWindow_;
    std::optional<std::string> waitItemID_;
    // The windows asked to hide, with their app and their shownCount then;
    // forgotten once they are judged while no longer shown.
    struct Hiding {
        std::string appID;
        std::uint64_t shownCount = 0;
    };
    std::map<std::uint32_t, Hiding> hiding_;
    // The second ask due for each app asked to hide.
    std::map<std::string, std::unique_ptr<BlockerWaitToken>> secondAsks_;
    // Apps a second ask hid again where the desktop lists no windows: it
    // cannot tell whether the app had come back meanwhile, so a notice of
    // it in front that comes after is that return.
    std::set<std::string> hiddenAgain_;
    // The title of each window beside the front one when it was last read.
    std::map<std::uint32_t, std::string> readTitles_;
    std::deque<WindowRead> windowReads_;
    bool readingWindow_ = false;
    // A window's read found no page since the last browserTick().
    bool rereadOwed_ = false;
    // Reads of the front tab under way.
    int frontReads_ = 0;
    // A front tab check that waits for a window's read to end.
    std::optional<std::pair<SupportedBrowser, std::int32_t>> frontOwed_;
    BlockerFirstBlockNote firstNote_;
    bool showsFirstNote_ = false;
    bool showsRest_ = false;
    // Held weakly by tab-reading completions.
    std::shared_ptr<BlockerEnforcer*> self_;
};

}  // namespace tovren
