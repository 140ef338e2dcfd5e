#pragma once
// A picture of the whole test display (ImageMagick's import), read back as
// RGB pixels, with the bounding box of pixels of one colour.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "blocker/core/BrowserTab.h"

namespace tovren::hosttest {

struct Screenshot {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgb;

    // Takes the picture and keeps it at `file` (and a copy in the folder
    // TOVREN_TEST_ARTIFACTS names, when set), running the default main
    // context meanwhile; nullopt when it failed.
    static std::optional<Screenshot> take(const std::filesystem::path& file);
    // The smallest rectangle holding every pixel of the colour (0xRRGGBB)
    // inside `within`; nullopt when there is none.
    std::optional<BrowserBounds> boxOf(std::uint32_t color, BrowserBounds within) const;
    std::uint32_t at(int x, int y) const;
};

}  // namespace tovren::hosttest
