/*
 * Turns icon names into image files and image files into 32-pixel PNGs. A lookup walks the theme's
 * inheritance chain and asks each theme's index for the name, then falls back to the pixmaps
 * folders. The chain and the indexes are built when first needed and kept, so icons installed
 * later are not seen by the same object. They are filled without a lock, so lookups on one object
 * must not overlap.
 */
#include "blocker/desktop/IconTheme.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>

#include <cstdlib>
#include <set>
#include <system_error>

#include "support/AppDataFolder.h"
#include "platform/GObjectPtr.h"

namespace tovren {
namespace {

namespace fs = std::filesystem;

constexpr int kSize = 32;

// The match is case-sensitive, so "app.PNG" does not count as an image. Lookup applies the same
// test to icon names to decide whether to cut an ending.
bool isImage(const fs::path& file) {
    const auto ext = file.extension();
    return ext == ".png" || ext == ".svg" || ext == ".xpm";
}

// How far a size folder ("48x48", "32x32@2", "scalable", "256") is from 32
// pixels; large when the folder names no size.
int distanceOf(const std::string& folder) {
    if (folder == "scalable") return 0;
    // Reads only the leading digits: "48x48" gives 48 and distance 16, "16x16" gives 16 and
    // distance 32, and "32x32@2" gives 0. A folder such as "apps" gives no number and takes 10000,
    // which still leaves its icons usable when nothing closer exists.
    const int size = std::atoi(folder.c_str());
    if (size <= 0) return 10000;
    // A smaller icon scales up worse than a larger one scales down.
    return size >= kSize ? size - kSize : 2 * (kSize - size);
}

// Serves both the comma-separated Inherits value and the colon-separated XDG_DATA_DIRS. Empty
// pieces are dropped, and a null text gives an empty list, which is what a theme without parents
// relies on.
std::vector<std::string> splitList(const char* text) {
    std::vector<std::string> parts;
    std::string current;
    for (const char* c = text; c && *c; ++c) {
        if (*c == ',' || *c == ':') {
            if (!current.empty()) parts.push_back(current);
            current.clear();
        } else {
            current += *c;
        }
    }
    if (!current.empty()) parts.push_back(current);
    return parts;
}

}  // namespace

IconTheme::IconTheme(std::vector<fs::path> bases, std::string theme, std::vector<fs::path> pixmaps)
    : bases_(std::move(bases)), theme_(std::move(theme)), pixmaps_(std::move(pixmaps)) {}

// The order of the bases matters: the person's own folders come before the shared ones, and the
// first base wins between equally good icons.
IconTheme IconTheme::system() {
    std::vector<fs::path> bases;
    const auto home = homeFolder();
    const char* dataHome = std::getenv("XDG_DATA_HOME");
    // A relative XDG_DATA_HOME is treated as unset, so the folder under home is used instead.
    if (dataHome && fs::path(dataHome).is_absolute()) {
        bases.push_back(fs::path(dataHome) / "icons");
    } else if (home) {
        bases.push_back(*home / ".local/share/icons");
    }
    if (home) bases.push_back(*home / ".icons");
    const char* dataDirs = std::getenv("XDG_DATA_DIRS");
    const auto dirs = splitList(dataDirs && *dataDirs ? dataDirs : "/usr/local/share:/usr/share");
    for (const auto& dir : dirs) {
        if (fs::path(dir).is_absolute()) bases.push_back(fs::path(dir) / "icons");
    }
    std::string theme = "hicolor";
    if (GSettingsSchemaSource* source = g_settings_schema_source_get_default()) {
        // g_settings_new ends the program when the schema is not installed, and reading an unknown
        // key does too. Both are therefore checked first, and "hicolor" stays in place if either
        // is absent.
        if (GSettingsSchema* schema =
                g_settings_schema_source_lookup(source, "org.gnome.desktop.interface", TRUE)) {
            if (g_settings_schema_has_key(schema, "icon-theme")) {
                const GObjectPtr<GSettings> settings(g_settings_new("org.gnome.desktop.interface"));
                const GCharPtr name(g_settings_get_string(settings.get(), "icon-theme"));
                if (name && *name.get()) theme = name.get();
            }
            g_settings_schema_unref(schema);
        }
    }
    return IconTheme(std::move(bases), std::move(theme), {"/usr/share/pixmaps"});
}

// Walks the parents breadth first from the person's theme. The seen set stops themes that inherit
// from each other in a circle, and the loop ends at 16 themes; "hicolor" may still be added after
// that.
std::vector<std::string> IconTheme::inheritance() {
    if (chain_) return *chain_;
    std::vector<std::string> chain;
    std::vector<std::string> pending{theme_};
    std::set<std::string> seen;
    while (!pending.empty() && chain.size() < 16) {
        const std::string theme = pending.front();
        pending.erase(pending.begin());
        if (theme.empty() || theme.find('/') != std::string::npos || !seen.insert(theme).second)
            continue;
        chain.push_back(theme);
        for (const auto& base : bases_) {
            const fs::path index = base / theme / "index.theme";
            std::unique_ptr<GKeyFile, decltype(&g_key_file_free)> keys(g_key_file_new(),
                                                                       g_key_file_free);
            if (!g_key_file_load_from_file(keys.get(), index.c_str(), G_KEY_FILE_NONE, nullptr))
                continue;
            const GCharPtr inherits(
                g_key_file_get_string(keys.get(), "Icon Theme", "Inherits", nullptr));
            for (auto& parent : splitList(inherits.get())) pending.push_back(parent);
            // The first base with a readable index.theme decides the parents; copies of the theme
            // in later bases are used for their icons only.
            break;
        }
    }
    if (!seen.count("hicolor")) chain.push_back("hicolor");
    chain_ = chain;
    return chain;
}

// Maps each icon name to its closest file over all bases, so a theme's folders are walked once. A
// theme found nowhere is kept as an empty index.
const IconTheme::Index& IconTheme::indexOf(const std::string& theme) {
    if (const auto found = indexes_.find(theme); found != indexes_.end()) return found->second;
    Index index;
    std::error_code error;
    for (const auto& base : bases_) {
        const fs::path root = base / theme;
        // <size>/<context>/<file> and <context>/<size>/<file>.
        for (const auto& first : fs::directory_iterator(root, error)) {
            if (!first.is_directory(error)) continue;
            for (const auto& second : fs::directory_iterator(first.path(), error)) {
                if (!second.is_directory(error)) continue;
                // Either level may name the size, so the smaller distance counts: "48x48/apps" and
                // "apps/48x48" both give min(16, 10000) = 16.
                int distance = std::min(distanceOf(first.path().filename().string()),
                                        distanceOf(second.path().filename().string()));
                for (const auto& file : fs::directory_iterator(second.path(), error)) {
                    if (!isImage(file.path())) continue;
                    const std::string name = file.path().stem().string();
                    const auto held = index.find(name);
                    // Strictly smaller, so on a tie the file found first stays.
                    if (held == index.end() || distance < held->second.distance)
                        index[name] = {file.path(), distance};
                }
            }
        }
    }
    // Map entries do not move when others are added, so the returned reference outlives later
    // calls.
    return indexes_.emplace(theme, std::move(index)).first->second;
}

// Name order outranks theme order, and theme order outranks size: a poor size in the person's
// theme beats an exact one in a parent. Pixmaps are tried for one name before the next name
// begins.
std::optional<fs::path> IconTheme::lookup(const std::vector<std::string>& names) {
    for (std::string name : names) {
        if (name.empty() || name.find('/') != std::string::npos) continue;
        // Older entries name the file ("app.png"); launchers drop the extension.
        if (isImage(name)) name = fs::path(name).stem().string();
        for (const auto& theme : inheritance()) {
            const Index& index = indexOf(theme);
            if (const auto found = index.find(name); found != index.end())
                return found->second.file;
        }
        std::error_code error;
        for (const auto& folder : pixmaps_) {
            for (const char* ext : {".png", ".svg", ".xpm"}) {
                const fs::path file = folder / (name + ext);
                if (fs::is_regular_file(file, error)) return file;
            }
        }
    }
    return std::nullopt;
}

std::optional<std::vector<std::uint8_t>> IconTheme::png32(const fs::path& image) {
    // Keeps the proportions: a 64x32 image becomes 32x16 and is then placed at x 0, y 8.
    GdkPixbuf* loaded =
        gdk_pixbuf_new_from_file_at_scale(image.c_str(), kSize, kSize, TRUE, nullptr);
    if (!loaded) return std::nullopt;
    const GObjectPtr<GdkPixbuf> scaled(loaded);
    const int width = gdk_pixbuf_get_width(scaled.get());
    const int height = gdk_pixbuf_get_height(scaled.get());
    if (width <= 0 || height <= 0 || width > kSize || height > kSize) return std::nullopt;
    const GObjectPtr<GdkPixbuf> square(gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, kSize, kSize));
    if (!square) return std::nullopt;
    // A new pixbuf's memory is not initialised, so without this the margins would hold random
    // pixels.
    gdk_pixbuf_fill(square.get(), 0x00000000);
    const int x = (kSize - width) / 2;
    const int y = (kSize - height) / 2;
    // The position is passed twice: once as the area to draw and once as the shift that brings the
    // source's corner there.
    gdk_pixbuf_composite(scaled.get(), square.get(), x, y, width, height, x, y, 1.0, 1.0,
                         GDK_INTERP_BILINEAR, 255);
    gchar* buffer = nullptr;
    gsize size = 0;
    if (!gdk_pixbuf_save_to_buffer(square.get(), &buffer, &size, "png", nullptr, nullptr))
        return std::nullopt;
    // Takes ownership of the buffer GLib allocated; the returned vector is a copy.
    const GCharPtr held(buffer);
    return std::vector<std::uint8_t>(reinterpret_cast<std::uint8_t*>(buffer),
                                     reinterpret_cast<std::uint8_t*>(buffer) + size);
}

}  // namespace tovren
