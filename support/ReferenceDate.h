#pragma once
// The reference date 2001-01-01T00:00:00Z. Instants stored as "seconds since
// the reference date" (the blocking engine's state file, the calendar
// documents, property-list dates) count from it.
#include <cstdint>

namespace tovren {

// The reference date in seconds since 1970-01-01T00:00:00Z.
inline constexpr std::int64_t referenceDateUnixSeconds = 978'307'200;

}  // namespace tovren
