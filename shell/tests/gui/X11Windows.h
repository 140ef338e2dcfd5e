#pragma once
// Windows on the test's X display, as a window manager or a pager sees them.
#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

typedef struct _GtkWidget GtkWidget;

namespace tovren::test {

// The WM_CLASS (instance, class) of the window of process `pid`, once it has
// one.
std::optional<std::pair<std::string, std::string>> windowClassOf(pid_t pid);

// Asks the window manager to minimize every window titled `title`; answers
// how many it asked for.
int minimizeWindowsTitled(const std::string& title);

// The _MOTIF_WM_HINTS of a window of this process (flags, functions,
// decorations, input mode, status); empty when it has none.
std::vector<unsigned long> motifHintsOf(GtkWidget* window);

}  // namespace tovren::test
