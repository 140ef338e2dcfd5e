#pragma once
// Which desktop back-end the blocker host talks to, from what the session
// says of itself and what answers. Wayland lets no ordinary client see other
// windows, so each compositor family has its own way in; under Wayland the
// X server (Xwayland) sees only the few X11 apps and is never used.
#include <string>
#include <string_view>

namespace tovren {

enum class DesktopBackend { x11, gnomeShell, kwin, sway, wlroots, none };

// What the factory finds at start.
struct DesktopFacts {
    // $XDG_SESSION_TYPE ("x11", "wayland", ...), empty when unset.
    std::string sessionType;
    // $XDG_CURRENT_DESKTOP: desktop names separated by colons.
    std::string currentDesktop;
    // An X display is set and accepts a connection.
    bool xDisplayUsable = false;
    // Our GNOME Shell extension's interface owns its name on the session bus.
    bool gnomeExtensionAnswers = false;
    // KWin's scripting interface is on the session bus.
    bool kwinScriptingAnswers = false;
    // sway answers on its IPC socket ($SWAYSOCK).
    bool swayIpcAnswers = false;
    // The Wayland compositor offers wlr foreign-toplevel management.
    bool wlrForeignToplevel = false;
};

DesktopBackend chooseDesktopBackend(const DesktopFacts& facts);

// The back-end's name in the log.
std::string_view desktopBackendName(DesktopBackend backend);

}  // namespace tovren
