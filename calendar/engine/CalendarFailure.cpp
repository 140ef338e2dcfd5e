/*
 * Turns each failure case into the fixed text the page receives. A single switch serves both
 * code() and what(), so the two cannot differ, and because it returns string literals the text
 * outlives the exception. A new case needs its own branch here, or it is answered as "invalid".
 */
#include "calendar/engine/CalendarFailure.h"

namespace tovren {
namespace {

// Null-terminated, so what() can hand out the same text.
constexpr const char* codeText(CalendarFailure::Case value) noexcept {
    switch (value) {
        case CalendarFailure::invalid:
            return "invalid";
        case CalendarFailure::noAccess:
            return "no-access";
        case CalendarFailure::staleEpoch:
            return "stale-epoch";
        case CalendarFailure::stale:
            return "stale";
        case CalendarFailure::staleSettings:
            return "stale-settings";
        case CalendarFailure::writeOff:
            return "write-off";
        case CalendarFailure::needsWrite:
            return "needs-write";
        case CalendarFailure::problem:
            return "problem";
        case CalendarFailure::previousPending:
            return "previous-pending";
        case CalendarFailure::staleGuard:
            return "stale-guard";
        case CalendarFailure::busy:
            return "busy";
    }
    // Reached only by a value outside the cases above, as the switch has no default.
    return "invalid";
}

}  // namespace

std::string_view CalendarFailure::code() const noexcept { return codeText(value_); }

const char* CalendarFailure::what() const noexcept { return codeText(value_); }

}  // namespace tovren
