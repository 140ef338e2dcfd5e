#pragma once
// The focus window bridge's view of a GTK window. Sizes work on every display
// server; the position is read and set only where the display server lets a
// client do so (X11). Under Wayland the compositor alone places windows, so
// a compact window keeps wherever the compositor puts it.
#include <memory>

#include "shell/FocusWindowBridge.h"

typedef struct _GtkWindow GtkWindow;

namespace tovren {

// The window is held weakly: once it is gone, state() answers none.
std::unique_ptr<FocusWindowHost> makeGtkFocusWindowHost(GtkWindow* window);

}  // namespace tovren
