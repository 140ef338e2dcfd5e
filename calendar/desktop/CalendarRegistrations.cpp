// The desktop calendar's page bridge, handed to the shell by the build
// (tovren_register in this folder's build file).
#include <span>

#include "calendar/desktop/DesktopCalendarHost.h"
#include "guards/PageBridgeRow.h"
#include "support/LocalPorts.h"

namespace tovren {
namespace {

// The desktop calendar belongs to the installed application, a development
// build, and a test run that asks for it.
bool calendarAllowed(const LaunchFacts& facts) {
    return (facts.isolated && facts.qaCalendar) || facts.development ||
           (!facts.isolated && facts.appURL == installedServerOrigin);
}

constexpr PageBridgeRow calendarRows[] = {
    {.place = 110,
     .slot = "calendar",
     .name = "tovrenCalendar",
     .replies = true,
     .refusal = "invalid",
     .registers = calendarAllowed,
     .make = makeCalendarPageBridge},
};

}  // namespace

std::span<const PageBridgeRow> calendarBridgeRows() { return calendarRows; }

}  // namespace tovren
