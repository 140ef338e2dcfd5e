#pragma once
// Where the return card goes: the display of the hidden app's front window,
// the card centred in its work area. All rectangles use screen coordinates
// with the origin at the top-left corner, y downwards (X11's own).
#include <cstdint>
#include <optional>
#include <vector>

#include "blocker/core/BrowserTab.h"

namespace tovren::BlockerReturnPlacement {

struct Screen {
    BrowserBounds frame;
    // The work area: the frame without panels and docks.
    BrowserBounds visibleFrame;

    friend bool operator==(const Screen&, const Screen&) = default;
};

// One top-level window, front-most first.
struct Window {
    std::int32_t pid = 0;
    BrowserBounds bounds;
    // An ordinary application window (not a dock, menu or desktop).
    bool ordinary = true;
    bool minimized = false;
    // The window's id on the display server; 0 when unknown.
    std::uint32_t id = 0;
};

// The work area of the display that holds most of the app's front-most
// ordinary window; an exact tie goes to the display listed first. None
// without screens, without such a window, or when no display overlaps it.
std::optional<BrowserBounds> appDisplay(std::int32_t pid, const std::vector<Window>& windows,
                                        const std::vector<Screen>& screens);

// A rectangle of `width` x `height` centred on `area`'s centre (rounded to
// whole pixels).
BrowserBounds centred(const BrowserBounds& area, double width, double height);

}  // namespace tovren::BlockerReturnPlacement
