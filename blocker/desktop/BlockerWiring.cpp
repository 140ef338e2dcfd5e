/*
 * Decides when blocking is enforced and keeps the stop menu and the page in step with it. Page
 * changes, waking, clock changes, page loads and confirmed stops all lead to sync, which evaluates
 * the engine and then starts, keeps or stops the active host. While no host is needed but
 * scheduled windows exist, a timed wait brings sync back. The callbacks given out hold weak
 * pointers, so they do nothing once the object is gone.
 */
#include "blocker/desktop/BlockerWiring.h"

#include <algorithm>

#include "blocker/core/BlockerCore.h"
#include "blocker/core/BlockerLifecycle.h"
#include "blocker/desktop/BlockerBridge.h"
#include "blocker/desktop/BlockerWait.h"

namespace tovren {

BlockerWiring::BlockerWiring(std::shared_ptr<BlockerCore> core,
                             std::shared_ptr<BlockerBridge> bridge,
                             BlockerActiveHostFactory factory,
                             std::shared_ptr<BlockerWaitSource> waits, bool enforceable,
                             Shell shell)
    : core_(std::move(core)),
      bridge_(std::move(bridge)),
      factory_(std::move(factory)),
      waits_(std::move(waits)),
      enforceable_(enforceable),
      shell_(std::move(shell)) {}

BlockerWiring::~BlockerWiring() {
    if (host_) host_->stop();
    // The bridge is shared and may live on, so the hook is removed from it.
    if (bridge_) bridge_->onChange = nullptr;
}

// Separate from the constructor because weak_from_this gives an empty pointer until a shared_ptr
// owns the object.
void BlockerWiring::attach() {
    if (!bridge_) return;
    bridge_->onChange = [weak = weak_from_this()] {
        if (const auto wiring = weak.lock()) wiring->bridgeChanged();
    };
}

BlockerTimeFormat BlockerWiring::timeFormat() const {
    return bridge_ ? bridge_->timeFormat() : BlockerTimeFormat::device();
}

void BlockerWiring::sync() {
    // Returns before touching the waits, so those already pending stay in place.
    if ((shell_.quitting && shell_.quitting()) || !core_ || !shell_.hasWindow ||
        !shell_.hasWindow())
        return;
    // Each run replaces both waits, so repeated calls do not pile up timers.
    if (dormant_) dormant_->cancel();
    dormant_.reset();
    const BlockerEvaluation evaluation = core_->evaluate(false);
    if (recovery_) recovery_->cancel();
    recovery_.reset();
    if (const auto left = core_->recoveryDecisionIn(); left && waits_) {
        // The remaining time is raised to shortestDormantWait when less is left, which also covers
        // a decision already due.
        recovery_ = waits_->wait(std::max(*left, shortestDormantWait), [weak = weak_from_this()] {
            if (const auto wiring = weak.lock()) wiring->sync();
        });
    }
    const std::pair<bool, bool> triggers{evaluation.sessionBlocking, evaluation.scheduleBlocking};
    // The page is nudged only when the pair differs from the last run: (true, false) followed by
    // (true, true) nudges, while the first run only records.
    if (lastTriggers_ && *lastTriggers_ != triggers) nudgePage();
    lastTriggers_ = triggers;

    // A host already running is kept as it is. No dormant wait is set meanwhile; the host's own
    // activity callback leads back here.
    if (enforceable_ && bridge_ && (triggers.first || triggers.second)) {
        if (!host_) startHost();
        refreshStopMenu();
        return;
    }
    if (host_) {
        // Dropped right after stopping: a held host always runs.
        auto host = std::move(host_);
        host->stop();
    }
    if (enforceable_ && bridge_ && core_->hasScheduledWindowSet() && waits_) {
        // The engine's proposed time is held between the two limits, so a distant window is still
        // looked at again after longestDormantWait at the latest.
        const double seconds =
            std::clamp(evaluation.nextLookIn, shortestDormantWait, longestDormantWait);
        dormant_ = waits_->wait(seconds, [weak = weak_from_this()] {
            if (const auto wiring = weak.lock()) wiring->sync();
        });
    }
    refreshStopMenu();
}

void BlockerWiring::startHost() {
    if (!factory_) return;
    const std::weak_ptr<BlockerWiring> weak = weak_from_this();
    BlockerActiveHostContext context;
    context.timeFormat = [weak] {
        const auto wiring = weak.lock();
        return wiring ? wiring->timeFormat() : BlockerTimeFormat::device();
    };
    context.showMainWindow = [weak] {
        if (const auto wiring = weak.lock(); wiring && wiring->shell_.showMainWindow)
            wiring->shell_.showMainWindow();
    };
    context.openBlockingEditor = [weak] {
        if (const auto wiring = weak.lock(); wiring && wiring->shell_.openBlockingEditor)
            wiring->shell_.openBlockingEditor();
    };
    context.passGranted = [weak] {
        if (const auto wiring = weak.lock()) wiring->sync();
    };
    auto host = factory_(*core_, std::move(context));
    // Without a host nothing is recorded, so the next sync that needs one asks the factory again.
    if (!host) return;
    host->onActivityChange = [weak] {
        if (const auto wiring = weak.lock()) wiring->sync();
    };
    host->onChange = [weak] {
        if (const auto wiring = weak.lock()) {
            wiring->refreshStopMenu();
            wiring->nudgePage();
        }
    };
    host_ = std::move(host);
    // Started last: the callbacks are in place, and host_ is set, so a sync triggered during the
    // start finds this host and does not create a second one.
    host_->start();
}

void BlockerWiring::bridgeChanged() {
    const auto self = shared_from_this();  // a hook below may drop the last holder
    if (shell_.storeTimeFormat) shell_.storeTimeFormat(timeFormat());
    sync();
    // Needed because sync leaves a running host untouched, and the list or time format may have
    // changed.
    if (host_) host_->refresh();
    refreshStopMenu();
    nudgePage();
}

std::optional<std::string> BlockerWiring::stopTitle() {
    if (!core_) return std::nullopt;
    const ClockReading reading = core_->clockReading();
    const BlockerEvaluation evaluation = core_->evaluate(false);
    return BlockerLifecycle::stopMenuTitle(evaluation, reading.wall, reading.timeZone,
                                           timeFormat());
}

void BlockerWiring::refreshStopMenu() {
    if (shell_.showStopItem) shell_.showStopItem(stopTitle());
}

void BlockerWiring::nudgePage() {
    // When set, the override replaces the shell's hook instead of adding to it.
    if (pageNudgeOverride) {
        pageNudgeOverride();
        return;
    }
    if (shell_.nudgePage) shell_.nudgePage();
}

void BlockerWiring::stopConfirmed() {
    const auto self = shared_from_this();
    // The engine is stopped first, so the host's look and the evaluation in sync already see the
    // result.
    core_->stopActiveTriggers();
    if (host_) host_->lookAfterStop();
    sync();
    refreshStopMenu();
    nudgePage();
}

void BlockerWiring::woke() {
    const auto self = shared_from_this();
    if (shell_.clearPowerOff) shell_.clearPowerOff();
    // Marked before sync, so the evaluation that follows takes the wake into account.
    core_->markWake();
    sync();
    if (host_) host_->refresh();
    nudgePage();
}

void BlockerWiring::clockChanged() {
    const auto self = shared_from_this();
    if (shell_.clearPowerOff) shell_.clearPowerOff();
    sync();
    nudgePage();
}

void BlockerWiring::pageLoaded() {
    const auto self = shared_from_this();
    core_->pageLoaded();
    sync();
}

// Ends the host and both waits without evaluating again. This is not final: a later sync can start
// a host anew.
void BlockerWiring::stopHost() {
    if (dormant_) dormant_->cancel();
    dormant_.reset();
    if (recovery_) recovery_->cancel();
    recovery_.reset();
    if (auto host = std::move(host_)) host->stop();
}

}  // namespace tovren
