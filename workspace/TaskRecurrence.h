#pragma once
// Recurring tasks: the next day of a series and the open occurrence that
// completing a recurring task adds.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace tovren {

using Json = nlohmann::json;

// The day after the task's "dayISO" on which its series continues, as
// "yyyy-MM-dd", or nullopt (no parseable day, or a recurrence that is not
// "daily", "weekdays", "weekly" or "monthly").
std::optional<std::string> nextRecurrenceDay(const Json& task);

// Called when a patch has just completed `completed` (already stored in
// `tasks`): appends the series' next open occurrence to `tasks`, unless the
// series has ended, has no next day, or already has a later open occurrence.
void addNextOccurrence(Json& tasks, const Json& completed, std::int64_t nowMillis);

// Lower-case base-36 digits of a number ("loyw3v28" for 1,700,000,000,000).
std::string base36(std::int64_t value);

}  // namespace tovren
