#pragma once
// The number of files the process may hold open.
#include <sys/resource.h>

namespace tovren {

// Raises the soft limit on open files to the hard limit (desktops start
// programs with a soft limit of 1024 while allowing far more), so that many
// local connections cannot run the process out of descriptors. Answers the
// soft limit in force afterwards.
rlim_t raiseOpenFileLimit();

}  // namespace tovren
