#pragma once
// Windows on the test's X display, as a window manager or a pager sees them.
#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>

namespace tovren::test {

// The WM_CLASS (instance, class) of the window of process `pid`, once it has
// one.
std::optional<std::pair<std::string, std::string>> windowClassOf(pid_t pid);

// Asks the window manager to minimize every window titled `title`; answers
// how many it asked for.
int minimizeWindowsTitled(const std::string& title);

}  // namespace tovren::test
