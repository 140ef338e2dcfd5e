#pragma once
// The calendar self-check: proves against the desktop calendar store
// (Evolution Data Server) of this session that the mirror works end to end.
// It makes a calendar of its own ("Tovren QA <run key>") beside the person's
// local calendars, points a private engine with a state file in a temporary
// folder at it, mirrors a timebox, reads back edits and a deletion made
// through libecal directly (as GNOME Calendar would make them), survives an
// engine restart, manages meetings, and removes the calendar and the folder
// again. Progress lines go to standard error.
#include <functional>
#include <optional>
#include <string>

namespace tovren {

class Queue;

namespace CalendarSelfcheck {

// Runs the scenario on a serial queue of its own; `done` runs on
// `mainQueue` with nullopt when everything held and the calendar is gone,
// else with the text of the failure.
void run(Queue& mainQueue, std::function<void(std::optional<std::string>)> done);

// Removes a run's isolated calendar: only a calendar titled exactly
// `prefix`, in it only events whose title begins with `prefix` or whose mark
// carries `deviceId` (within a day before and four days after now), and the
// calendar itself only when nothing else is left in it. True when the
// calendar no longer exists. Writes its lines to standard error; never
// throws.
bool cleanup(const std::string& calendarId, const std::string& prefix, const std::string& deviceId);

}  // namespace CalendarSelfcheck
}  // namespace tovren
