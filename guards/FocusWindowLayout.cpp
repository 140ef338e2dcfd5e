/*
 * Maps the page's view text to a presentation, gives that presentation's height, and fits a window
 * of a requested size onto its screen. Fitting settles the height first and moves the corner
 * afterwards, because the move depends on the final height. Nothing is stored between calls.
 */
#include "guards/FocusWindowLayout.h"

#include <algorithm>
#include <array>
#include <utility>

namespace tovren {
namespace {

using Presentation = FocusWindowLayout::Presentation;

// Keep the count equal to the number of rows: a spare row would hold empty text and make an empty
// view match compact.
constexpr std::array<std::pair<std::string_view, Presentation>, 6> kViews = {{
    {"compact", Presentation::compact},
    {"player", Presentation::player},
    {"sound", Presentation::sound},
    {"sound-idle", Presentation::soundIdle},
    {"end-confirm", Presentation::endConfirm},
    {"full", Presentation::full},
}};

}  // namespace

std::optional<Presentation> FocusWindowLayout::presentation(std::string_view view) {
    for (const auto& [text, value] : kViews) {
        if (view == text) return value;
    }
    return std::nullopt;
}

std::optional<int> FocusWindowLayout::contentHeight(Presentation presentation) {
    switch (presentation) {
        case Presentation::compact:
            return 240;
        case Presentation::player:
            return 240;
        case Presentation::sound:
            return 620;
        case Presentation::soundIdle:
            return 328;
        case Presentation::endConfirm:
            return 360;
        case Presentation::full:
            return std::nullopt;
    }
    return std::nullopt;
}

WindowFrame FocusWindowLayout::compactFrame(const WindowFrame& current, WindowSize size,
                                            int minimumHeight,
                                            const std::optional<ScreenArea>& screen) {
    WindowFrame frame{current.origin, size};
    // Without a known screen there is nothing to fit against, so the requested size is kept as it
    // is.
    if (!screen) return frame;
    const int visibleTop = screen->y;
    const int visibleBottom = screen->y + screen->height;
    const int visibleLeft = screen->x;
    const int visibleRight = screen->x + screen->width;

    // The room below the top edge (or below the visible top when the window
    // starts above it); a window whose position is unknown may use the whole
    // visible height.
    int room = screen->height;
    if (current.origin) room = visibleBottom - std::max(visibleTop, current.origin->y);
    // With a visible area from 0 to 800, a window at y 500 has room 300, so a wanted 620 with
    // minimum 240 becomes 300. At y 700 the room is 100, the minimum lifts it to 240, and the
    // window is moved up to 560 below.
    frame.size.height = std::min({screen->height, size.height, std::max(minimumHeight, room)});
    if (!frame.origin) return frame;

    WindowPoint& at = *frame.origin;
    if (at.x < visibleLeft) at.x = visibleLeft;
    if (at.x + frame.size.width > visibleRight) at.x = visibleRight - frame.size.width;
    // The height is at most the screen's, so this shift cannot push the top edge above the visible
    // area; the last check catches windows that started above it.
    if (at.y + frame.size.height > visibleBottom) at.y = visibleBottom - frame.size.height;
    if (at.y < visibleTop) at.y = visibleTop;
    return frame;
}

}  // namespace tovren
