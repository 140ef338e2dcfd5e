#pragma once
// Facts about a process from the kernel's process table (/proc).
#include <sys/types.h>

#include <optional>

#include "support/Iso8601.h"

namespace tovren::ProcessInfo {

// When the process started, as a wall-clock time; nullopt when the kernel
// does not know the process or its start time cannot be read. Resolution is
// the kernel's clock tick (usually 10 ms).
std::optional<SystemTime> startTime(pid_t pid);

}  // namespace tovren::ProcessInfo
