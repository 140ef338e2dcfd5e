#pragma once
// The question a quit asks first, when the termination flow wants one.
#include <functional>

typedef struct _GtkWindow GtkWindow;

namespace tovren {

// Shows the question over `parent`, brought to the front; `answer` gets true
// for "Quit", false for "Cancel" or Escape. Without a window it answers true
// at once.
void askToQuit(GtkWindow* parent, std::function<void(bool)> answer);

}  // namespace tovren
