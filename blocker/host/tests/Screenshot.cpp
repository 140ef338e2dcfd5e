/*
 * Has ImageMagick write the root window to a file, decodes that file into packed RGB and searches
 * it for a colour. Only take() touches the display; at() and boxOf() work on the stored pixels, so
 * a shot can be examined after the screen has changed. A failed launch, capture or decode gives
 * nullopt, while a failed copy to the artifacts folder is ignored.
 */
#include "Screenshot.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

#include "platform/ChildProcess.h"
#include "platform/GObjectPtr.h"

namespace tovren::hosttest {

std::optional<Screenshot> Screenshot::take(const std::filesystem::path& file) {
    // The main loop runs while the picture is taken: the card pictured is
    // this process's own window, and on a busy machine import takes seconds,
    // long enough for a stalled loop to leave the card unpainted and the
    // host's tab reads unanswered.
    std::shared_ptr<ChildProcess> import;
    try {
        import = ChildProcess::spawn({"/usr/bin/import", {"-window", "root", file.string()}});
    } catch (const ChildProcessError&) {
        return std::nullopt;
    }
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (import->isRunning()) {
        if (std::chrono::steady_clock::now() >= limit) return std::nullopt;
        // Handles whatever is ready without blocking, then sleeps briefly so that the wait does
        // not keep a processor busy.
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // An import that ended badly may have left no file or part of one, so only a clean exit goes
    // on to the decoding.
    if (auto exit = import->reap(true); !exit || !exit->cleanExit()) return std::nullopt;
    // A copy for people to look at, when asked for.
    if (const char* keep = std::getenv("TOVREN_TEST_ARTIFACTS"); keep && *keep) {
        std::error_code ec;
        std::filesystem::create_directories(keep, ec);
        std::filesystem::copy_file(file, std::filesystem::path(keep) / file.filename(),
                                   std::filesystem::copy_options::overwrite_existing, ec);
    }
    GObjectPtr<GdkPixbuf> pixbuf(gdk_pixbuf_new_from_file(file.c_str(), nullptr));
    if (!pixbuf) return std::nullopt;
    Screenshot shot;
    shot.width = gdk_pixbuf_get_width(pixbuf.get());
    shot.height = gdk_pixbuf_get_height(pixbuf.get());
    // Rows may be padded, so the stride and not width * channels leads to the next one. An alpha
    // channel is left out by taking only the first three bytes of each pixel.
    const int stride = gdk_pixbuf_get_rowstride(pixbuf.get());
    const int channels = gdk_pixbuf_get_n_channels(pixbuf.get());
    const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf.get());
    shot.rgb.reserve(static_cast<std::size_t>(shot.width * shot.height * 3));
    for (int y = 0; y < shot.height; ++y) {
        for (int x = 0; x < shot.width; ++x) {
            const guchar* p = pixels + y * stride + x * channels;
            shot.rgb.insert(shot.rgb.end(), {p[0], p[1], p[2]});
        }
    }
    return shot;
}

// With width 100, at(2, 1) starts at index (100 + 2) * 3 = 306, and the bytes 0x12, 0x34, 0x56
// there give 0x123456. The coordinates are not checked and must lie inside the picture.
std::uint32_t Screenshot::at(int x, int y) const {
    const std::size_t i = static_cast<std::size_t>((y * width + x) * 3);
    return (std::uint32_t(rgb[i]) << 16) | (std::uint32_t(rgb[i + 1]) << 8) | rgb[i + 2];
}

std::optional<BrowserBounds> Screenshot::boxOf(std::uint32_t color, BrowserBounds within) const {
    // The box starts inside out, so the first match sets all four edges, and maxX still at -1
    // means there was none.
    int minX = width, minY = height, maxX = -1, maxY = -1;
    // Cutting the area to the picture keeps at() in range; x1 and y1 are exclusive.
    const int x0 = std::max(0, static_cast<int>(within.x));
    const int y0 = std::max(0, static_cast<int>(within.y));
    const int x1 = std::min(width, static_cast<int>(within.x + within.width));
    const int y1 = std::min(height, static_cast<int>(within.y + within.height));
    for (int y = y0; y < y1; ++y) {
        for (int x = x0; x < x1; ++x) {
            if (at(x, y) != color) continue;
            minX = std::min(minX, x);
            minY = std::min(minY, y);
            maxX = std::max(maxX, x);
            maxY = std::max(maxY, y);
        }
    }
    if (maxX < 0) return std::nullopt;
    // Both edges are inclusive, hence the + 1: matches from x 10 to x 14 give a width of 5.
    return BrowserBounds{double(minX), double(minY), double(maxX - minX + 1),
                         double(maxY - minY + 1)};
}

}  // namespace tovren::hosttest
