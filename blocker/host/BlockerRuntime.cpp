#include "blocker/host/BlockerRuntime.h"

#include "blocker/core/BlockerCore.h"

namespace tovren {

namespace {

// Runs `work` on the runtime while it still exists.
template <class Work>
auto weakly(const std::shared_ptr<BlockerRuntime*>& self, Work work) {
    return [weak = std::weak_ptr<BlockerRuntime*>(self), work](auto&&... args) {
        if (auto locked = weak.lock()) work(**locked, args...);
    };
}

}  // namespace

BlockerRuntime::BlockerRuntime(BlockerCore& core, BlockerEnforcementEnvironment& environment,
                               BlockerRuntimeServices services, BlockerFirstBlockNote firstNote,
                               std::function<void()> showMainWindow)
    : core_(core),
      environment_(environment),
      services_(services),
      showMainWindow_(std::move(showMainWindow)),
      enforcer_(std::make_unique<BlockerEnforcer>(core, environment, std::move(firstNote))),
      self_(std::make_shared<BlockerRuntime*>(this)) {
    scheduler_ = std::make_unique<BlockerLookScheduler>(services_.waiter, [this] {
        return enforcer_ ? enforcer_->look(false) : core_.evaluate(true);
    });
    enforcer_->onStateChange = weakly(self_, [](BlockerRuntime& runtime) {
        runtime.refreshWatching();
        if (runtime.onActivityChange) runtime.onActivityChange();
    });
    enforcer_->onCardChange = weakly(self_, [](BlockerRuntime& runtime) { runtime.watchCard(); });
    // The watch may rest (another app in front): it ticks again for the read.
    enforcer_->onRereadOwed =
        weakly(self_, [](BlockerRuntime& runtime) { runtime.refreshWatching(); });
}

void BlockerRuntime::watchCard() {
    if (!running_ || !enforcer_->shownItemID()) {
        cardTimer_.reset();
        return;
    }
    if (cardTimer_) return;
    cardTimer_ = services_.timers.every(cardHoldSeconds, weakly(self_, [](BlockerRuntime& runtime) {
                                            if (runtime.running_) runtime.enforcer_->holdCard();
                                        }));
}

BlockerRuntime::~BlockerRuntime() {
    // Every callback holds the runtime weakly; dropping the pointer first
    // makes any that is still queued do nothing.
    self_.reset();
    scheduler_->stop();
}

void BlockerRuntime::start() {
    if (running_) return;
    running_ = true;
    observers_.push_back(services_.clockEvents.watch(
        weakly(self_, [](BlockerRuntime& runtime) { runtime.scheduler_->trigger(); })));
    scheduler_->running = true;
    scheduler_->trigger();
    // The trigger's look may have led the shell to stop this runtime.
    if (!running_) return;
    enforcer_->inspectFrontmost();
    enforcer_->inspectWindows();
    refreshWatching();
}

void BlockerRuntime::stop() {
    if (!running_) return;
    running_ = false;
    scheduler_->stop();
    observers_.clear();
    activationObserver_.reset();
    windowsObserver_.reset();
    browserTimer_.reset();
    passTimer_.reset();
    enforcer_->stop();
}

void BlockerRuntime::refreshWatching() {
    if (!running_) return;
    const BlockerEvaluation e = core_.evaluate(false);
    if (!e.blockedItems.empty()) {
        if (!activationObserver_) {
            activationObserver_ = environment_.observeActivation(
                weakly(self_, [](BlockerRuntime& runtime, const BlockerFrontmost& front) {
                    runtime.onActivation(front);
                }));
            windowsObserver_ = environment_.observeWindows(
                weakly(self_, [](BlockerRuntime& runtime) { runtime.onWindowsChanged(); }));
        }
        bool site = false;
        for (const auto& id : e.blockedItems) site = site || id.starts_with("site:");
        if (site) {
            // The tab is read while a watched browser is in front or the card
            // shows; otherwise the desktop is not asked again until it tells
            // of another app in front (refreshWatching runs then).
            if (!browserTimer_) {
                browserTimer_ =
                    services_.timers.every(1.0, weakly(self_, [](BlockerRuntime& runtime) {
                                               if (!runtime.running_ ||
                                                   !runtime.enforcer_->browserTick())
                                                   runtime.browserTimer_.reset();
                                           }));
            }
            return;
        }
        browserTimer_.reset();
        return;
    }
    windowsObserver_.reset();
    if (activationObserver_) {
        activationObserver_.reset();
        // A rest granted for the last blocked app leaves nothing blocked:
        // its card stays to tell of it, until the next look.
        if (!enforcer_->showsRest()) enforcer_->closeReturn();
    }
    browserTimer_.reset();
}

void BlockerRuntime::onActivation(const BlockerFrontmost& front) {
    if (!running_ || front.bundleID.empty()) return;
    enforcer_->appActivated(front);
    refreshWatching();
    // The app that came to the front is looked at now, not at the watch's
    // next tick: a browser's tab is read at once, and another app lets the
    // watch rest at once.
    if (browserTimer_ && !enforcer_->browserTick()) browserTimer_.reset();
}

void BlockerRuntime::onWindowsChanged() {
    if (!running_) return;
    enforcer_->inspectWindows();
    refreshWatching();
}

void BlockerRuntime::beginPassWait() {
    if (!running_) return;
    if (const auto& shown = enforcer_->shownItemID()) {
        enforcer_->setWaitItemID(*shown);
        core_.beginPassWait(*shown);
        enforcer_->updateWait();
    }
    passTimer_ = services_.timers.every(
        0.1, weakly(self_, [](BlockerRuntime& runtime) { runtime.passTick(); }));
}

void BlockerRuntime::passTick() {
    if (running_ && environment_.isReturnVisible()) {
        enforcer_->updateWait();
        return;
    }
    passTimer_.reset();
    enforcer_->cancelPass();
}

bool BlockerRuntime::grantPass() {
    const bool ok = enforcer_->grantPass();
    if (ok) {
        passTimer_.reset();
        scheduler_->trigger();
    }
    return ok;
}

void BlockerRuntime::cancelPass() {
    passTimer_.reset();
    enforcer_->cancelPass();
}

void BlockerRuntime::stopPassCountdown() { passTimer_.reset(); }

void BlockerRuntime::backToTovren() {
    passTimer_.reset();
    // Our window is asked forward while the card still has the focus: on
    // Wayland only the focused window may hand the focus on (GNOME Shell
    // refuses the request once the card is gone and another app has it).
    if (showMainWindow_) showMainWindow_();
    enforcer_->closeReturn();
}

void BlockerRuntime::refresh() {
    if (!running_) return;
    scheduler_->trigger();
    enforcer_->inspectFrontmost();
    environment_.redrawReturn();
    if (onChange) onChange();
}

void BlockerRuntime::lookAfterStop() {
    if (!running_) return;
    enforcer_->look(true);
    scheduler_->trigger();
    if (onChange) onChange();
}

}  // namespace tovren
