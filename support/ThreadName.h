#pragma once
// Names the calling thread so that a person can tell the application's
// threads apart (`top -H`, `ps -L`, a debugger).
#include <string>
#include <string_view>

namespace tovren {

// The name a thread gets for a label such as "com.quelvarion.tovren.local-server":
// its last dot-separated component, cut to the 15 bytes the kernel keeps.
std::string threadNameFor(std::string_view label);

// Gives the calling thread the name threadNameFor(label).
void nameCurrentThread(std::string_view label);

}  // namespace tovren
