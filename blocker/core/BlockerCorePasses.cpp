// Passes, rests, app activations and "Stop blocking".
#include <algorithm>
#include <cmath>

#include "blocker/core/BlockSchedules.h"
#include "blocker/core/BlockerCore.h"
#include "blocker/core/BlockerError.h"
#include "blocker/core/BootLimits.h"

namespace tovren {

using namespace bootlimits;

void BlockerCore::beginPassWait(const std::string& itemId) {
    // A second call for the same item overwrites the start, so the whole wait begins again. The
    // monotonic reading keeps changes to the wall clock from shortening it.
    waitStarted_[itemId] = clock_->read().monotonic;
}

bool BlockerCore::passReady(const std::string& itemId) {
    auto found = waitStarted_.find(itemId);
    if (found == waitStarted_.end()) return false;
    // The limit is inclusive: a wait started at 100.0 is ready at 110.0.
    return clock_->read().monotonic - found->second >= passWaitSeconds;
}

std::int64_t BlockerCore::passWaitRemaining(const std::string& itemId) {
    auto found = waitStarted_.find(itemId);
    if (found == waitStarted_.end()) return static_cast<std::int64_t>(passWaitSeconds);
    // Rounds up, so a started second still counts: begun at 100 and read at 103.2 leaves 6.8,
    // shown as 7. An item with no wait running reports the full 10.
    const double left = std::ceil(found->second - clock_->read().monotonic + passWaitSeconds);
    return static_cast<std::int64_t>(std::max(0.0, left));
}

void BlockerCore::grant(const std::string& itemId, const char* kind, const ClockReading& r) {
    // An item holds one pass at a time: a new grant replaces the old one and runs its own 300
    // seconds instead of adding to what was left.
    std::erase_if(state_.passes, [&](const StoredPass& pass) { return pass.itemId == itemId; });
    StoredLimit span = limitFor(passSeconds, r);
    state_.passes.push_back(StoredPass{itemId, kind, span.spanMs, span.bootId, span.writtenAtMs});
}

void BlockerCore::grantPass(const std::string& itemId) {
    if (!passReady(itemId)) throw BlockerError(BlockerError::Code::invalid);
    if (evaluate(true).blockedItems.count(itemId) == 0)
        throw BlockerError(BlockerError::Code::invalid);
    grant(itemId, "pass", clock_->read());
    // The wait is used up by the grant, so another pass needs a new beginPassWait. A refused grant
    // leaves it running.
    waitStarted_.erase(itemId);
    persist();
}

void BlockerCore::grantRepeatedActivationRest(const std::string& itemId) {
    // A rest lasts as long as a pass but checks neither the wait nor whether the item is blocked;
    // appActivation checks the block before it calls this.
    grant(itemId, "rest", clock_->read());
    persist();
}

std::set<std::string> BlockerCore::passedItemIDs() { return passedItemIDs(clock_->read()); }

AppActivationDecision BlockerCore::appActivation(
    const std::string& bundleID, const std::optional<std::string>& frontmostBundleID,
    ActivationTracker& tracker) {
    // An app that is no longer in front when its activation is handled is left alone, and the
    // tracker does not hear of it.
    if (!frontmostBundleID || *frontmostBundleID != bundleID)
        return AppActivationDecision::ignore();
    std::string itemId = "app:" + bundleID;
    if (evaluate(true).blockedItems.count(itemId) == 0) return AppActivationDecision::ignore();
    if (tracker.didReactivateAfterHide(bundleID, clock_->read().monotonic)) {
        grantRepeatedActivationRest(itemId);
        return AppActivationDecision::rest(std::move(itemId));
    }
    return AppActivationDecision::hideAndReturn(std::move(itemId));
}

void BlockerCore::stopActiveTriggers() {
    const ClockReading r = clock_->read();
    // Evaluated once before anything is changed, so a session and a schedule that block together
    // are both stopped by one call.
    const auto evaluation = evaluate(true);
    if (evaluation.sessionBlocking && state_.session) {
        state_.session->permanentlyOff = true;
        state_.session->stoppedBy = "menu";
    }
    if (evaluation.scheduleBlocking && evaluation.scheduleStretch) {
        const auto& stretch = *evaluation.scheduleStretch;
        // A stretch without an end is stopped only until the next midnight. A continuous one is
        // recorded from the start of today, not from its own start.
        const BlockerDate until =
            stretch.until ? *stretch.until : BlockSchedules::nextMidnight(r.wall, r.timeZone);
        const BlockerDate from =
            stretch.continuous ? BlockSchedules::startOfDay(r.wall, r.timeZone) : stretch.from;
        state_.windowStop = WindowStop{from, until};
    }
    clearPassesIfInactive(r);
    persist();
}

}  // namespace tovren
