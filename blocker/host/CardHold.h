#pragma once
// How a desktop keeps the return card's window where the card belongs: over
// what it covers, at its size, above the other windows, shown on the
// workspace in view, offering the window manager as little as it lets a
// window ask for. Whatever the window manager is asked meanwhile (moved,
// resized, minimised, sent to another workspace, lowered, made full screen,
// unmapped), the card is put back as soon as the desktop tells of it, and at
// every look. One per card window; main thread only.
#include <cstdint>

#include "blocker/core/BrowserTab.h"

namespace tovren {

class CardHold {
public:
    virtual ~CardHold() = default;
    // The card's window among the desktop session's windows; 0 while it is
    // not known.
    virtual std::uint32_t id() = 0;
    // The window was mapped: the window manager may have placed it by its
    // own rules, and taken its wishes anew.
    virtual void mapped() = 0;
    // Puts the card at `frame` (top-left coordinates), its size fixed there.
    virtual void place(BrowserBounds frame) = 0;
    // Puts the card back wherever anything took it.
    virtual void hold() = 0;
    // The card is shown on the workspace in view, neither minimised nor
    // unmapped.
    virtual bool shown() = 0;
};

}  // namespace tovren
