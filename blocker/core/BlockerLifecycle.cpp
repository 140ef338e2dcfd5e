/*
 * Answers the application's questions from the session snapshot and the latest evaluation alone,
 * holding no state. For the menu title, the blocking flags choose the wording and the schedule
 * stretch supplies the end time.
 */
#include "blocker/core/BlockerLifecycle.h"

#include "blocker/core/BlockSchedules.h"

namespace tovren {

bool BlockerLifecycle::keepRunningAfterWindowClose(const std::optional<SessionSnapshot>& session,
                                                   bool scheduledWindowSet) {
    return session.has_value() || scheduledWindowSet;
}

bool BlockerLifecycle::askBeforeQuit(const std::optional<SessionSnapshot>& session, bool powerOff) {
    return session.has_value() && !powerOff;
}

std::optional<std::string> BlockerLifecycle::stopMenuTitle(const BlockerEvaluation& evaluation,
                                                           BlockerDate now,
                                                           std::string_view timeZone,
                                                           BlockerTimeFormat timeFormat) {
    const bool session = evaluation.sessionBlocking;
    const bool schedule = evaluation.scheduleBlocking;
    if (!session && !schedule) return std::nullopt;
    if (!schedule) return "Stop blocking for this session";
    if (evaluation.scheduleStretch) {
        const auto& stretch = *evaluation.scheduleStretch;
        // A stretch without an end is shown as lasting to the next midnight in the given zone.
        // With a session on and a stretch ending at 21:30, a 24-hour clock gives "Stop blocking
        // for this session and until 21:30".
        const BlockerDate until =
            stretch.until ? *stretch.until : BlockSchedules::nextMidnight(now, timeZone);
        const std::string tail = "until " + timeFormat.label(until, timeZone);
        if (session) return "Stop blocking for this session and " + tail;
        return "Stop blocking " + tail;
    }
    // The schedule flag came without a stretch, so there is no end time to name.
    if (session) return "Stop blocking for this session";
    return std::nullopt;
}

}  // namespace tovren
