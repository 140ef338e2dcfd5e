#pragma once
// The piece of Tovren that blocking needs inside the desktop, outside a
// blocking period: GNOME Shell on Wayland runs Tovren's extension only once
// the person has logged in with it in place, so Tovren puts it in place and
// enables it when it starts there, not when blocking starts; and the page is
// told whether it runs and, when not, why and what to do. Other desktops
// need nothing here. Main thread.
#include <filesystem>
#include <optional>

#include "blocker/desktop/BlockerSystem.h"

namespace tovren {

// At launch: under GNOME on Wayland, puts the extension in place for this
// shell's version and enables it; says in the log what GNOME makes of it.
// `extensionSource`: the bundle's when none; `shellMajor`: the running
// shell's (else the installed one's) when none.
void prepareDesktopHelper(std::optional<std::filesystem::path> extensionSource = std::nullopt,
                          std::optional<int> shellMajor = std::nullopt);

// What the page is told of the desktop's helper; none where the desktop
// needs none.
std::optional<DesktopHelperReport> desktopHelperReport();

}  // namespace tovren
