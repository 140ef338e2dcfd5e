#pragma once
// Reads a browser's front tab: one read at a time, an answer within a second
// or none, the completion once on the main loop.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "blocker/core/BrowserTab.h"
#include "blocker/core/SupportedBrowser.h"

namespace tovren {

// The browser's window in front as the window manager has it.
struct BrowserFrontWindow {
    // Its place on the screen; none where the browser's accessible frames
    // carry no place to match it against (Wayland).
    std::optional<BrowserBounds> bounds;
    std::string title;
};

class BrowserTabReading {
public:
    virtual ~BrowserTabReading() = default;
    // `window` is the browser's front window, when known: the tab is read
    // from that window.
    virtual void read(SupportedBrowser browser, std::int32_t pid,
                      std::optional<BrowserFrontWindow> window,
                      std::function<void(std::optional<BrowserTab>)> completion) = 0;
};

}  // namespace tovren
