#pragma once

typedef struct _GtkWindow GtkWindow;

namespace tovren {

// Brings one of our own windows to the front with the keyboard focus: shown
// again if minimised, raised and focused. On Wayland the desktop grants the
// focus only for the input the person just gave to our focused window (the
// card), so the request names that window and that input.
void activateWindow(GtkWindow* window);

}  // namespace tovren
