#pragma once
// Whether the piece of Tovren that runs inside the desktop (the GNOME Shell
// extension, the KWin script) is running and, when it is not, the desktop's
// own reason: what the log says now and what the person can be told. A
// small value each back-end with such a helper fills from what its desktop
// answers.
#include <string>

namespace tovren {

struct DesktopHelperState {
    enum class Kind {
        // It answers: apps are seen and hidden.
        running,
        // The desktop is still starting it.
        starting,
        // It is not in place.
        notInstalled,
        // In place, but the desktop loads new ones only when it starts:
        // the person logs out once.
        needsLogOut,
        // The desktop is newer than the versions it declares.
        outOfDate,
        // The person turned it (or every extension) off.
        disabled,
        // The desktop ran it and it failed; `detail` has the desktop's words.
        failed,
        // The desktop does not answer at all.
        unreachable,
    };

    Kind kind = Kind::starting;
    // The desktop's own words (an error text, the version that is too new).
    std::string detail;

    bool running() const { return kind == Kind::running; }
    friend bool operator==(const DesktopHelperState&, const DesktopHelperState&) = default;
};

// One sentence for the log naming `helper` ("GNOME Shell's extension"):
// whether it runs, or why not and what mends it.
std::string describeDesktopHelper(const std::string& helper, const DesktopHelperState& state);

}  // namespace tovren
