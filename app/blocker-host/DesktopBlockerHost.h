#pragma once
// The blocker host of the Linux desktop, as the shell makes it while
// something blocks: the runtime over the X11 desktop, the accessibility
// bus's tab reader and the return window, with the card's actions mapped
// onto the runtime and the shell's hooks.
#include <filesystem>
#include <optional>

#include "BlockerCore/BlockerActiveHost.h"

namespace tovren {

// `dataFolder` keeps the first-block note's mark; by default the folder that
// TOVREN_DATA_DIR names, else the application's data folder.
BlockerActiveHostFactory makeDesktopBlockerHost(
    std::optional<std::filesystem::path> dataFolder = std::nullopt);

}  // namespace tovren
