#pragma once
// The blocker host of the Linux desktop, as the shell makes it while
// something blocks: the runtime over the desktop session chosen at start, the accessibility
// bus's tab reader and the return window, with the card's actions mapped
// onto the runtime and the shell's hooks.
#include <filesystem>
#include <optional>

#include "blocker/core/BlockerActiveHost.h"

namespace tovren {

// `settingsFile` keeps whether the first-block note was shown (the blocker's
// key-value settings file); without one the note is remembered for this run
// only.
BlockerActiveHostFactory makeDesktopBlockerHost(std::optional<std::filesystem::path> settingsFile);

}  // namespace tovren
