#include "blocker/host/BlockerEnforcer.h"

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
        clearChecks();
    } else if (checkFrontmost || !e.newlyBlocked.empty() || !e.newlyUnblocked.empty()) {
        inspectFrontmost();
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
    if (!current || *current != front) return;  // a stale notice
    if (shownBrowser_) {
        browserChecks_.clear();
        closeReturn();
    }
    const AppActivationDecision decision =
        core_.appActivation(front.bundleID, front.bundleID, tracker_);
    switch (decision.kind) {
        case AppActivationDecision::Kind::hideAndReturn:
            environment_.captureDisplayBeforeHide(front.bundleID);
            if (environment_.hide(front.bundleID)) tracker_.didHide(front.bundleID);
            showApp(decision.itemId, false);
            break;
        case AppActivationDecision::Kind::rest:
            showApp(decision.itemId, true);
            break;
        case AppActivationDecision::Kind::ignore:
            break;
    }
}

void BlockerEnforcer::setShown(std::optional<std::string> itemID, bool browser,
                               std::optional<std::int32_t> browserPID) {
    const bool changed = shownItemID_.has_value() != itemID.has_value();
    shownItemID_ = std::move(itemID);
    shownBrowser_ = browser;
    shownBrowserPID_ = browserPID;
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
    const std::int64_t generation = browserChecks_.begin();
    const double startedAt = core_.clockReading().monotonic;
    std::weak_ptr<BlockerEnforcer*> weak = self_;
    environment_.read(
        browser, pid, [weak, browser, pid, generation, startedAt](std::optional<BrowserTab> tab) {
            auto locked = weak.lock();
            if (!locked) return;
            BlockerEnforcer& self = **locked;
            std::optional<std::int32_t> frontPID;
            if (auto front = self.environment_.frontmost()) frontPID = front->pid;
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
                    self.closeReturn();
                    break;
                case BrowserCheckAction::Kind::show:
                    if (!item) break;
                    self.setShown(item->id, true, pid);
                    self.showsRest_ = false;
                    if (!self.showsFirstNote_ && !self.firstNote_.shown()) {
                        self.firstNote_.markShown();
                        self.showsFirstNote_ = true;
                    }
                    self.environment_.showBrowserReturn(self.content(*item, false), action.tab);
                    break;
            }
        });
}

bool BlockerEnforcer::browserTick() {
    auto front = environment_.frontmost();
    if (front) {
        if (auto browser = watchedBrowser(front->bundleID, core_.evaluate(false))) {
            checkBrowser(*browser, front->pid);
            return true;
        }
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

void BlockerEnforcer::closeReturn() {
    setShown(std::nullopt, false, std::nullopt);
    waitItemID_.reset();
    showsFirstNote_ = false;
    showsRest_ = false;
    environment_.closeReturn();
}

}  // namespace tovren
