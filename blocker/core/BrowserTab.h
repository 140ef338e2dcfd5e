#pragma once
// What the host reads of a browser's front window and tab.
#include <cstdint>
#include <string>

namespace tovren {

// A rectangle in screen points, origin at the top-left corner of the primary
// display, y growing downwards.
struct BrowserBounds {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;

    // The same rectangle with its origin at the bottom-left corner.
    BrowserBounds appKitFrame(double mainScreenHeight) const {
        return BrowserBounds{x, mainScreenHeight - y - height, width, height};
    }
    // Strict overlap: rectangles that only share an edge do not intersect.
    bool intersects(const BrowserBounds& other) const {
        return x < other.x + other.width && other.x < x + width && y < other.y + other.height &&
               other.y < y + height;
    }

    friend bool operator==(const BrowserBounds&, const BrowserBounds&) = default;
};

// One reading of a browser's front tab.
struct BrowserTab {
    std::int32_t pid = 0;
    std::int64_t windowID = 0;
    // The tab's index in its window, or its own id as an integer.
    std::int64_t tabIndex = 0;
    std::string url;
    BrowserBounds bounds;
    bool isMinimized = false;
    bool isOnCurrentSpace = true;

    // Same process, window, tab and address; bounds and flags aside.
    bool sameIdentity(const BrowserTab& other) const {
        return pid == other.pid && windowID == other.windowID && tabIndex == other.tabIndex &&
               url == other.url;
    }

    friend bool operator==(const BrowserTab&, const BrowserTab&) = default;
};

}  // namespace tovren
