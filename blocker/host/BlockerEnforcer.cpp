#include "blocker/host/BlockerEnforcer.h"

#include <algorithm>
#include <set>

#include "blocker/core/BlockerCore.h"
#include "blocker/host/LinuxBrowsers.h"
#include "support/Url.h"

namespace tovren {

namespace {

constexpr std::string_view appPrefix = "app:";
constexpr std::string_view sitePrefix = "site:";

bool anySite(const BlockerEvaluation& e) {
    for (const auto& id : e.blockedItems) {
        if (id.starts_with(sitePrefix)) return true;
    }
    return false;
}

// The host of a tab's address. Some browsers show the address without its
// scheme ("example.org/path"); such an address is read as a web address.
std::optional<std::string> hostOf(const std::string& url) {
    auto parts = splitUrl(url);
    if (!parts || parts->host.empty() || !parts->hasAuthority) {
        if (url.find("://") != std::string::npos) return std::nullopt;
        parts = splitUrl("http://" + url);
    }
    if (!parts || parts->host.empty()) return std::nullopt;
    return parts->host;
}

}  // namespace

BlockerEnforcer::BlockerEnforcer(BlockerCore& core, BlockerEnforcementEnvironment& environment,
                                 BlockerFirstBlockNote firstNote)
    : core_(core),
      environment_(environment),
      firstNote_(std::move(firstNote)),
      self_(std::make_shared<BlockerEnforcer*>(this)) {}

BlockerEvaluation BlockerEnforcer::look(bool checkFrontmost) {
    BlockerEvaluation e = core_.evaluate(true);
    if (shownItemID_ && !e.blockedItems.contains(*shownItemID_)) closeReturn();
    holdCard();
    if (e.blockedItems.empty()) {
        windowReads_.clear();
        clearChecks();
    } else {
        if (checkFrontmost || !e.newlyBlocked.empty() || !e.newlyUnblocked.empty())
            inspectFrontmost();
        // Every window beside the front one is read again at each look.
        readTitles_.clear();
        inspectWindows();
    }
    if (onStateChange) onStateChange();
    return e;
}

void BlockerEnforcer::clearChecks() {
    if (browserChecks_.clear().kind == BrowserCheckAction::Kind::remove) closeReturn();
}

void BlockerEnforcer::inspectFrontmost() {
    const BlockerEvaluation e = core_.evaluate(false);
    if (e.blockedItems.empty()) return;
    auto front = environment_.frontmost();
    if (!front) return;
    if (auto browser = watchedBrowser(front->bundleID, e)) {
        checkBrowser(*browser, front->pid);
    } else {
        appActivated(*front);
    }
}

std::optional<SupportedBrowser> BlockerEnforcer::watchedBrowser(const std::string& appID,
                                                                const BlockerEvaluation& e) {
    auto browser = LinuxBrowsers::browserFor(appID);
    if (!browser) return std::nullopt;
    // A browser blocked as an app is handled as an app.
    if (e.blockedItems.contains(std::string(appPrefix) + appID)) return std::nullopt;
    return browser;
}

void BlockerEnforcer::appActivated(const BlockerFrontmost& front) {
    auto current = environment_.frontmost();
    if (!current || *current != front) {
        // Brought back while the second ask of its hiding was due, and hidden
        // again by that ask before this notice came: still one return.
        if (hiddenAgain_.contains(front.bundleID)) judgeApp(front, true);
        return;  // else a stale notice
    }
    // Seen in front before the window manager has hidden it: no return.
    if (auto shown = environment_.shownWindows(); shown && hidingUnderWay(front.bundleID, *shown))
        return;
    judgeApp(front, true);
}

void BlockerEnforcer::judgeApp(const BlockerFrontmost& app, bool inFront) {
    hiddenAgain_.erase(app.bundleID);
    const AppActivationDecision decision =
        core_.appActivation(app.bundleID, app.bundleID, tracker_);
    // Another app in front takes a browser's cover away; the covered
    // browser told of again (its window made full screen, say) keeps it,
    // for its tab's readings to judge. So does a blocked app brought in
    // front of it and hidden at once: the browser comes back in front with
    // its page, which a card moved away would leave readable until the tab
    // is read again.
    const bool overCover = inFront && shownBrowser_ && app.pid != shownBrowserPID_;
    const auto takeCoverAway = [&] {
        if (!overCover || !shownBrowser_) return;
        minimizeCoveredWindow();
        browserChecks_.clear();
        closeReturn();
    };
    // The app's card, unless a browser's cover stays standing beside the
    // app or in front of it.
    const auto card = [&] { return !shownBrowser_ || (inFront && app.pid == shownBrowserPID_); };
    switch (decision.kind) {
        case AppActivationDecision::Kind::hideAndReturn: {
            environment_.captureDisplayBeforeHide(app.bundleID);
            const auto shown = environment_.shownWindows();
            if (askToHide(app.bundleID)) {
                tracker_.didHide(app.bundleID);
                for (const auto& w : shown.value_or(std::vector<BlockerWindow>{})) {
                    if (w.appID == app.bundleID) hiding_[w.id] = Hiding{w.appID, w.shownCount};
                }
            } else {
                takeCoverAway();
            }
            if (card()) showApp(decision.itemId, false);
            break;
        }
        case AppActivationDecision::Kind::rest:
            // The rest card shows whatever card was up, a browser's cover
            // too, however the app was seen (its window shown or it in
            // front): kept only told of, the cover went at the next news of
            // the app in front and no card was left. Its tab is covered anew
            // once read twice in front; its window, left beside the app in
            // front, goes out of sight as when any other app comes in front.
            if (shownBrowser_) {
                minimizeCoveredWindow();
                closeReturn();
            }
            showApp(decision.itemId, true);
            break;
        case AppActivationDecision::Kind::ignore:
            takeCoverAway();
            break;
    }
}

bool BlockerEnforcer::askToHide(const std::string& appID) {
    if (!environment_.hide(appID)) return false;
    std::weak_ptr<BlockerEnforcer*> weak = self_;
    secondAsks_[appID] = environment_.afterHide([weak, appID] {
        if (auto locked = weak.lock()) (*locked)->askAgain(appID);
    });
    return true;
}

void BlockerEnforcer::askAgain(const std::string& appID) {
    auto front = environment_.frontmost();
    if (!front || front->bundleID != appID ||
        !core_.evaluate(false).blockedItems.contains(std::string(appPrefix) + appID))
        return;
    if (auto shown = environment_.shownWindows()) {
        // Seen hidden since, or shown anew: a return, judged as its notice
        // would be (the notice then finds it hidden already).
        if (!hidingUnderWay(appID, *shown)) {
            judgeApp(*front, true);
            return;
        }
        environment_.hide(appID);
        return;
    }
    environment_.hide(appID);
    hiddenAgain_.insert(appID);
}

bool BlockerEnforcer::hidingUnderWay(const std::string& appID,
                                     const std::vector<BlockerWindow>& shown) const {
    for (const auto& w : shown) {
        if (w.appID != appID) continue;
        auto asked = hiding_.find(w.id);
        if (asked == hiding_.end() || asked->second.shownCount != w.shownCount) return false;
    }
    // Also once the windows are hidden, until they are judged again.
    return std::any_of(hiding_.begin(), hiding_.end(),
                       [&](const auto& asked) { return asked.second.appID == appID; });
}

void BlockerEnforcer::inspectWindows() {
    auto shown = environment_.shownWindows();
    if (!shown) return;
    const auto isShown = [&](std::uint32_t id) {
        return std::any_of(shown->begin(), shown->end(),
                           [id](const BlockerWindow& w) { return w.id == id; });
    };
    // Hidden (or gone) since: shown again, it is a return, and read again.
    std::erase_if(hiding_, [&](const auto& asked) { return !isShown(asked.first); });
    std::erase_if(readTitles_, [&](const auto& read) { return !isShown(read.first); });
    const BlockerEvaluation e = core_.evaluate(false);
    if (e.blockedItems.empty()) return;
    std::set<std::string> judged;
    for (const auto& w : *shown) {
        if (w.appID.empty() || !e.blockedItems.contains(std::string(appPrefix) + w.appID) ||
            !judged.insert(w.appID).second)
            continue;
        if (hidingUnderWay(w.appID, *shown)) {
            // The window manager may pass over a request that comes while
            // it takes a new window on: asked again.
            askToHide(w.appID);
            continue;
        }
        judgeApp(BlockerFrontmost{w.appID, w.pid}, false);
    }
    readWindows(*shown, e);
}

void BlockerEnforcer::readWindows(const std::vector<BlockerWindow>& shown,
                                  const BlockerEvaluation& e) {
    if (!anySite(e)) {
        windowReads_.clear();
        return;
    }
    const auto front = environment_.frontWindow();
    for (const auto& w : shown) {
        if (front && w.id == *front) {
            // Read as the front tab while in front; beside the front one
            // again, it is read anew: the page it was read with before may
            // have gone meanwhile under the same title.
            readTitles_.erase(w.id);
            continue;
        }
        auto browser = watchedBrowser(w.appID, e);
        if (!browser) continue;
        if (auto read = readTitles_.find(w.id); read != readTitles_.end() && read->second == w.title)
            continue;
        if (std::any_of(windowReads_.begin(), windowReads_.end(),
                        [&](const WindowRead& r) { return r.window == w.id; }))
            continue;
        windowReads_.push_back(WindowRead{w.id, *browser, w.pid, w.title, std::nullopt});
    }
    readNextWindow();
}

void BlockerEnforcer::readNextWindow() {
    if (readingWindow_ || frontReads_ > 0 || windowReads_.empty()) return;
    const WindowRead next = windowReads_.front();
    windowReads_.pop_front();
    readTitles_[next.window] = next.title;
    readingWindow_ = true;
    std::weak_ptr<BlockerEnforcer*> weak = self_;
    environment_.readWindow(
        next.browser, next.pid, next.window, [weak, next](std::optional<BrowserTab> tab) {
            auto locked = weak.lock();
            if (!locked) return;
            BlockerEnforcer& self = **locked;
            self.readingWindow_ = false;
            // A document without an address yet is no reading of a page:
            // Chromium's new window shows one until its page has loaded.
            if (tab && tab->url.empty()) tab.reset();
            std::optional<std::string> blockedURL;
            if (tab) {
                if (auto host = hostOf(tab->url); host && self.core_.blockedSiteItem(*host))
                    blockedURL = tab->url;
            }
            if (blockedURL && next.blockedURL != blockedURL) {
                // Seen once: read again at once, as a front tab is.
                WindowRead again = next;
                again.blockedURL = blockedURL;
                self.windowReads_.push_front(std::move(again));
            } else if (blockedURL && self.environment_.frontWindow() != next.window) {
                self.environment_.minimizeWindow(next.window);
                self.readTitles_.erase(next.window);
            } else if (!tab) {
                // Not read (a browser slow to answer, a lookup still under
                // way, a page still loading): read again at the watch's next
                // tick, not at the next look, which may be a minute away.
                self.readTitles_.erase(next.window);
                self.rereadOwed_ = true;
                if (self.onRereadOwed) self.onRereadOwed();
            }
            if (auto owed = std::exchange(self.frontOwed_, std::nullopt))
                self.checkBrowser(owed->first, owed->second);
            self.readNextWindow();
        });
}

void BlockerEnforcer::minimizeCoveredWindow() {
    // Its page was blocked at the cover's last reading: left beside the app
    // now in front, it would be readable until two readings of it as a
    // window beside found the site again.
    if (!coveredWindow_ || environment_.frontWindow() == coveredWindow_) return;
    const auto shown = environment_.shownWindows();
    if (!shown || std::none_of(shown->begin(), shown->end(), [&](const BlockerWindow& w) {
            return w.id == *coveredWindow_ && w.pid == shownBrowserPID_;
        }))
        return;
    environment_.minimizeWindow(*coveredWindow_);
}

void BlockerEnforcer::setShown(std::optional<std::string> itemID, bool browser,
                               std::optional<std::int32_t> browserPID) {
    const bool changed = shownItemID_.has_value() != itemID.has_value();
    shownItemID_ = std::move(itemID);
    shownBrowser_ = browser;
    shownBrowserPID_ = browserPID;
    if (!browser) coveredWindow_.reset();
    if (changed && onCardChange) onCardChange();
}

void BlockerEnforcer::holdCard() {
    if (!shownItemID_) return;
    if (!shownBrowser_ && shownItemID_->starts_with(appPrefix) &&
        environment_.appHasWindows(shownItemID_->substr(appPrefix.size())) == false) {
        closeReturn();
        return;
    }
    environment_.holdReturnInPlace();
}

void BlockerEnforcer::showApp(const std::string& itemID, bool rest) {
    auto item = core_.item(itemID);
    if (!item) return;
    setShown(itemID, false, std::nullopt);
    showsRest_ = rest;
    if (!rest && !showsFirstNote_ && !firstNote_.shown()) {
        firstNote_.markShown();
        showsFirstNote_ = true;
    }
    const BlockerReturnContent shown = content(*item, rest);
    environment_.showAppReturn(shown);
    if (rest) environment_.tellRest(shown);
}

void BlockerEnforcer::checkBrowser(SupportedBrowser browser, std::int32_t pid) {
    const BlockerEvaluation e = core_.evaluate(false);
    if (!anySite(e)) {
        clearChecks();
        return;
    }
    // One read at a time: this one once the window's read has ended.
    if (readingWindow_) {
        frontOwed_ = std::make_pair(browser, pid);
        return;
    }
    const std::int64_t generation = browserChecks_.begin();
    const double startedAt = core_.clockReading().monotonic;
    // The window read, which the cover goes over.
    const std::optional<std::uint32_t> window = environment_.frontWindow();
    std::weak_ptr<BlockerEnforcer*> weak = self_;
    ++frontReads_;
    environment_.read(
        browser, pid,
        [weak, browser, pid, generation, startedAt, window](std::optional<BrowserTab> tab) {
            auto locked = weak.lock();
            if (!locked) return;
            BlockerEnforcer& self = **locked;
            --self.frontReads_;
            std::optional<std::int32_t> frontPID;
            if (auto front = self.environment_.frontmost()) {
                // Read before a blocked app came in front of the cover: the
                // reading tells nothing of the tab, whose cover stays.
                if (self.blockedAppOverCover(*front, self.core_.evaluate(false))) {
                    self.readNextWindow();
                    return;
                }
                frontPID = front->pid;
            }
            // A card the desktop no longer shows (put away, closed, or lying
            // under the browser's own window brought back) covers nothing:
            // the tab is a new sighting, covered again after two readings.
            if (self.browserChecks_.covered() && !self.environment_.isReturnVisible())
                self.browserChecks_.coverGone();
            std::optional<BlockItem> item;
            if (tab) {
                if (auto host = hostOf(tab->url)) item = self.core_.blockedSiteItem(*host);
            }
            const BrowserCheckAction action = self.browserChecks_.receive(
                generation, startedAt, self.core_.clockReading().monotonic, frontPID, tab,
                item.has_value(), self.environment_.displays());
            switch (action.kind) {
                case BrowserCheckAction::Kind::none:
                    break;
                case BrowserCheckAction::Kind::confirm:
                    self.checkBrowser(browser, pid);
                    break;
                case BrowserCheckAction::Kind::remove:
                    // Another app came in front before its notice: the
                    // covered window goes out of sight as the notice would
                    // have put it.
                    if (frontPID && *frontPID != pid && self.shownBrowser_)
                        self.minimizeCoveredWindow();
                    self.closeReturn();
                    break;
                case BrowserCheckAction::Kind::show:
                    if (!item) break;
                    self.setShown(item->id, true, pid);
                    self.coveredWindow_ = window;
                    self.showsRest_ = false;
                    if (!self.showsFirstNote_ && !self.firstNote_.shown()) {
                        self.firstNote_.markShown();
                        self.showsFirstNote_ = true;
                    }
                    self.environment_.showBrowserReturn(self.content(*item, false), action.tab);
                    break;
            }
            self.readNextWindow();
        });
}

bool BlockerEnforcer::blockedAppOverCover(const BlockerFrontmost& front,
                                          const BlockerEvaluation& e) const {
    // Such an app is hidden (its own notice judges it): the cover stays over
    // the page the browser shows again.
    return shownBrowser_ && front.pid != shownBrowserPID_ &&
           e.blockedItems.contains(std::string(appPrefix) + front.bundleID);
}

bool BlockerEnforcer::browserTick() {
    if (std::exchange(rereadOwed_, false)) {
        if (auto shown = environment_.shownWindows()) {
            const BlockerEvaluation e = core_.evaluate(false);
            if (!e.blockedItems.empty()) readWindows(*shown, e);
        }
    }
    auto front = environment_.frontmost();
    if (front) {
        const BlockerEvaluation e = core_.evaluate(false);
        if (auto browser = watchedBrowser(front->bundleID, e)) {
            checkBrowser(*browser, front->pid);
            return true;
        }
        // The browser's page is read again once it is back in front.
        if (blockedAppOverCover(*front, e)) return true;
        // Another app came in front before its notice: the covered window
        // goes out of sight as the notice would have put it.
        if (shownBrowser_ && front->pid != shownBrowserPID_) minimizeCoveredWindow();
    }
    clearChecks();
    // Nothing known in front (a window between two): looked at again at
    // the next tick, since the desktop may not tell of the same app again.
    return !front || environment_.isReturnVisible();
}

BlockerReturnContent BlockerEnforcer::content(const BlockItem& item, bool rest) {
    const BlockerEvaluation e = core_.evaluate(false);
    BlockerReturnContent c;
    c.itemID = item.id;
    c.itemName = item.name;
    if (e.sessionBlocking && core_.sessionBlocksItem(item.id)) {
        if (auto session = core_.session()) c.taskTitle = session->taskTitle;
    }
    if (e.scheduleStretch) {
        c.hoursUntil = e.scheduleStretch->until;
        c.continuousHours = e.scheduleStretch->continuous;
    }
    if (rest) c.restUntil = core_.clockReading().wall + BlockerCore::passSeconds;
    c.firstBlockNote = showsFirstNote_ && !rest;
    return c;
}

void BlockerEnforcer::updateWait() {
    if (!waitItemID_ || !shownItemID_ || *waitItemID_ != *shownItemID_) return;
    auto item = core_.item(*waitItemID_);
    if (!item) return;
    const std::int64_t remaining = core_.passWaitRemaining(*waitItemID_);
    environment_.updateReturn(content(*item, false), remaining > 0
                                                         ? BlockerReturnStage::waiting(remaining)
                                                         : BlockerReturnStage::confirm());
}

void BlockerEnforcer::cancelPass() {
    waitItemID_.reset();
    if (!shownItemID_) return;
    if (auto item = core_.item(*shownItemID_)) {
        environment_.updateReturn(content(*item, false), BlockerReturnStage::blocked());
    }
}

bool BlockerEnforcer::grantPass() {
    if (!shownItemID_) return false;
    const std::string id = *shownItemID_;
    if (!core_.passReady(id)) return false;
    try {
        core_.grantPass(id);
    } catch (const std::exception&) {
        return false;
    }
    const bool coveredBrowser = shownBrowser_;
    closeReturn();
    if (!coveredBrowser && id.starts_with(appPrefix)) {
        environment_.activate(id.substr(appPrefix.size()));
    }
    look(false);
    return true;
}

void BlockerEnforcer::stop() {
    secondAsks_.clear();
    hiddenAgain_.clear();
    closeReturn();
}

void BlockerEnforcer::closeReturn() {
    // A cover closed from outside the tab's readings (back to Tovren): the
    // same tab seen again is a new sighting, covered after two readings.
    if (browserChecks_.covered()) browserChecks_.clear();
    setShown(std::nullopt, false, std::nullopt);
    waitItemID_.reset();
    showsFirstNote_ = false;
    showsRest_ = false;
    environment_.closeReturn();
}

}  // namespace tovren
