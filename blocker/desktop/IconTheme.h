#pragma once
// Finds an application's icon file in the desktop's icon themes (the
// freedesktop.org icon theme layout: <base>/icons/<theme>/<size>/<context>/
// <name>.png|svg|xpm, themes inheriting from others and finally from
// "hicolor", then the pixmaps folder) and renders it as a 32x32 PNG.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tovren {

class IconTheme {
public:
    // `bases`: the folders that hold themes, searched in order; `theme`: the
    // person's theme, searched before the themes it inherits and "hicolor".
    IconTheme(std::vector<std::filesystem::path> bases, std::string theme,
              std::vector<std::filesystem::path> pixmaps);

    // $XDG_DATA_HOME/icons, ~/.icons, $XDG_DATA_DIRS/*/icons; the theme set
    // in the desktop's settings, else "hicolor"; /usr/share/pixmaps.
    static IconTheme system();

    // The file of the best size for the first name found; none when no
    // theme has any of them.
    std::optional<std::filesystem::path> lookup(const std::vector<std::string>& names);

    // The image scaled to fit 32x32 pixels, centred on a transparent square,
    // as PNG bytes; none when it cannot be read.
    static std::optional<std::vector<std::uint8_t>> png32(const std::filesystem::path& image);

private:
    struct Candidate {
        std::filesystem::path file;
        int distance = 0;  // from 32 pixels; scalable counts as 0
    };
    using Index = std::map<std::string, Candidate>;
    const Index& indexOf(const std::string& theme);
    std::vector<std::string> inheritance();

    std::vector<std::filesystem::path> bases_;
    std::string theme_;
    std::vector<std::filesystem::path> pixmaps_;
    std::map<std::string, Index> indexes_;
    std::optional<std::vector<std::string>> chain_;
};

}  // namespace tovren
