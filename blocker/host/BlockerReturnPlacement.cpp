/*
 * Finds the usable area of the screen that holds most of a process's window, and centres a
 * rectangle of a given size in an area.
 */
#include "blocker/host/BlockerReturnPlacement.h"

#include <algorithm>
#include <cmath>

namespace tovren::BlockerReturnPlacement {

namespace {

double overlap(const BrowserBounds& a, const BrowserBounds& b) {
    const double w = std::min(a.x + a.width, b.x + b.width) - std::max(a.x, b.x);
    const double h = std::min(a.y + a.height, b.y + b.height) - std::max(a.y, b.y);
    // Both sides are tested because two negative ones would multiply to a positive area.
    return w > 0 && h > 0 ? w * h : 0;
}

}  // namespace

std::optional<BrowserBounds> appDisplay(std::int32_t pid, const std::vector<Window>& windows,
                                        const std::vector<Screen>& screens) {
    if (screens.empty()) return std::nullopt;
    // The first match in list order decides; later windows of the process are ignored.
    auto window = std::find_if(windows.begin(), windows.end(), [pid](const Window& w) {
        return w.pid == pid && w.ordinary && !w.minimized;
    });
    if (window == windows.end()) return std::nullopt;
    const Screen* best = &screens.front();
    double bestArea = overlap(best->frame, window->bounds);
    for (std::size_t i = 1; i < screens.size(); ++i) {
        const double area = overlap(screens[i].frame, window->bounds);
        // On a tie the earlier screen stays.
        if (bestArea < area) {
            best = &screens[i];
            bestArea = area;
        }
    }
    // A window that overlaps no screen gives no result.
    if (!(bestArea > 0)) return std::nullopt;
    return best->visibleFrame;
}

BrowserBounds centred(const BrowserBounds& area, double width, double height) {
    // Only the position is rounded: width 440 in an area 1367 wide from 0 gives 463.5, so x is
    // 464.
    return BrowserBounds{std::round(area.x + area.width / 2 - width / 2),
                         std::round(area.y + area.height / 2 - height / 2), width, height};
}

}  // namespace tovren::BlockerReturnPlacement
