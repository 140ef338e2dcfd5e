#pragma once
// Pure policies the application asks around the blocker's life: keeping
// running without a window, asking before quitting, the stop menu's title.
#include <optional>
#include <string>
#include <string_view>

#include "blocker/core/BlockerEvaluation.h"
#include "blocker/core/BlockerTimeFormat.h"
#include "blocker/core/SessionSnapshot.h"

namespace tovren {

struct BlockerLifecycle {
    static bool keepRunningAfterWindowClose(const std::optional<SessionSnapshot>& session,
                                            bool scheduledWindowSet);
    static bool askBeforeQuit(const std::optional<SessionSnapshot>& session, bool powerOff);
    // The "Stop blocking" menu title, or nullopt when nothing blocks.
    static std::optional<std::string> stopMenuTitle(const BlockerEvaluation& evaluation,
                                                    BlockerDate now, std::string_view timeZone,
                                                    BlockerTimeFormat timeFormat);
};

}  // namespace tovren
