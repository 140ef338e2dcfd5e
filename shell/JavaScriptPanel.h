#pragma once
// One alert or confirm panel that the page's script asked for, shown as a
// native dialog; and the frame test that decides whether a request comes from
// the application's own page.
#include <functional>
#include <string>
#include <string_view>

#include "guards/PageMessage.h"

typedef struct _GtkWindow GtkWindow;

namespace tovren {

struct JavaScriptPanel {
    enum class Kind { alert, confirm };
    Kind kind = Kind::alert;
    std::string message;
    bool operator==(const JavaScriptPanel&) const = default;

    // Shows the panel: "OK" (and, for a confirm, "Cancel", which Escape also
    // chooses). Attached to `window` when it is given and visible, otherwise
    // application-modal. Calls `answer` exactly once, true for "OK".
    static void present(const JavaScriptPanel& panel, GtkWindow* window,
                        std::function<void(bool)> answer);

    // True when the frame is the main frame of the application's origin.
    static bool allowed(const PageFrame& frame, std::string_view appURL);
};

}  // namespace tovren
