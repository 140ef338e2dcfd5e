#pragma once
// The sizes of the focus window's presentations and where a compact window
// goes on its screen. Sizes are in the toolkit's logical units, positions
// top-down (y grows downwards); a window whose position the display server
// does not report has none.
#include <optional>
#include <string_view>

namespace tovren {

struct WindowSize {
    int width = 0;
    int height = 0;
    bool operator==(const WindowSize&) const = default;
};

struct WindowPoint {
    int x = 0;
    int y = 0;
    bool operator==(const WindowPoint&) const = default;
};

struct WindowFrame {
    std::optional<WindowPoint> origin;  // the top-left corner, when known
    WindowSize size;
    bool operator==(const WindowFrame&) const = default;
};

// A screen's visible area (without panels and docks).
struct ScreenArea {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool operator==(const ScreenArea&) const = default;
};

class FocusWindowLayout {
public:
    static constexpr int compactWidth = 400;
    static constexpr WindowSize compactMinimum{360, 240};

    enum class Presentation { compact, player, sound, soundIdle, endConfirm, full };
    // The page's `view` text; none for any other text.
    static std::optional<Presentation> presentation(std::string_view view);
    // The content height of a compact presentation; none for `full`.
    static std::optional<int> contentHeight(Presentation presentation);

    // The frame of a compact presentation `size` for a window now at
    // `current`: the same top-left corner, kept inside the screen's visible
    // area when the screen is known; never lower than `minimumHeight` unless
    // the screen itself is lower.
    static WindowFrame compactFrame(const WindowFrame& current, WindowSize size, int minimumHeight,
                                    const std::optional<ScreenArea>& screen);
};

}  // namespace tovren
