#pragma once
// The "Stop blocking" confirmation's window: its title, no minimise or
// maximise buttons, and Return and Enter answer neither button, so that a
// key pressed out of habit neither stops the blocking nor dismisses the
// question.
typedef struct _GtkWidget GtkWidget;

namespace tovren {

// Applies the above to a dialog not yet presented.
void shapeStopConfirmation(GtkWidget* dialog, const char* title);

}  // namespace tovren
