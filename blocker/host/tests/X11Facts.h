#pragma once
// What the X server and the window manager say of a window, read on a
// connection of the test's own: where it is on the root, whether it is
// viewable, its desktop, its EWMH states and its class; and the desktop
// tools that ask the window manager for things.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "blocker/core/BrowserTab.h"

namespace tovren::hosttest {

struct X11Facts {
    BrowserBounds bounds;
    bool viewable = false;
    // _NET_WM_DESKTOP (0xFFFFFFFF: every desktop); none when unset.
    std::optional<std::uint32_t> desktop;
    // The names of the _NET_WM_STATE atoms ("_NET_WM_STATE_ABOVE", ...).
    std::vector<std::string> states;
    // The class of its WM_CLASS ("Chromium").
    std::string className;

    // Nullopt when the window is gone.
    static std::optional<X11Facts> of(std::uint32_t window);
    // _NET_CURRENT_DESKTOP of the root.
    static std::uint32_t currentDesktop();

    bool has(const std::string& state) const;
    // Viewable on the desktop in view, neither minimised nor beneath others,
    // at `where`.
    bool shownAt(const BrowserBounds& where) const;
};

// A window's id as wmctrl and xdotool take it.
std::string hexID(std::uint32_t window);
// Runs a desktop tool (wmctrl, xdotool) to its end; whether it succeeded.
bool runTool(const std::string& program, std::vector<std::string> arguments);

}  // namespace tovren::hosttest
