#pragma once
// One installed application as the blocker's app list offers it.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tovren {

struct ScannedApp {
    // The desktop-entry id without ".desktop" ("org.gnome.Calculator"), as
    // written; never empty.
    std::string bundleID;
    // The entry's display name.
    std::string name;
    // The desktop entry file the id resolved to.
    std::filesystem::path bundleURL;
    // A 32x32 PNG of the entry's icon; absent when it has none or it cannot
    // be rendered.
    std::optional<std::vector<std::uint8_t>> iconPNG;

    friend bool operator==(const ScannedApp&, const ScannedApp&) = default;
};

}  // namespace tovren
