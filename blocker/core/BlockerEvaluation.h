#pragma once
// The engine's answer to "what is blocked now, and when to look again".
#include <optional>

#include "blocker/core/BlockSchedules.h"
#include "blocker/core/BlockerDate.h"
#include "blocker/core/ItemIdSet.h"

namespace tovren {

struct BlockerEvaluation {
    bool sessionBlocking = false;
    // A schedule stretch holds now and no window stop is active.
    bool scheduleBlocking = false;
    // The stretch holding now, also while a window stop suppresses it.
    std::optional<ScheduleStretch> scheduleStretch;
    // The end of the active window stop.
    std::optional<BlockerDate> stoppedUntil;
    // Item ids blocked now, passes taken off.
    ItemIdSet blockedItems;
    // Against the last tracked evaluation.
    ItemIdSet newlyBlocked;
    ItemIdSet newlyUnblocked;
    // Seconds until the next look: greater than 0, at most 60.
    double nextLookIn = 60;

    bool shouldCheckFrontmost() const { return !newlyBlocked.empty(); }

    friend bool operator==(const BlockerEvaluation&, const BlockerEvaluation&) = default;
};

}  // namespace tovren
