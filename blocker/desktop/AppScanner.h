#pragma once
// The installed applications a person may block: the desktop entries of
// $XDG_DATA_HOME/applications and $XDG_DATA_DIRS/*/applications, as a
// launcher lists them. An entry's id is its path below the applications
// folder with "/" written "-" and without ".desktop"; the first folder in
// the search path that holds an id decides it (a hidden entry there hides
// the id), entries a launcher does not show (NoDisplay, other desktops,
// a missing TryExec program) and protected applications are left out.
// Symbolic links are followed as the launcher follows them.
#include <filesystem>
#include <functional>
#include <vector>

#include "blocker/desktop/ScannedApp.h"

namespace tovren {

class IconTheme;

struct AppScanner {
    // The applications folders in search order, from the environment.
    static std::vector<std::filesystem::path> defaultRoots();

    // Sorted by name, letter case ignored.
    static std::vector<ScannedApp> scan(const std::vector<std::filesystem::path>& roots,
                                        IconTheme& icons);

    // Scans the default roots with the desktop's icon theme on a thread of
    // its own; the completion runs there.
    static void scanApps(std::function<void(std::vector<ScannedApp>)> completion);
};

}  // namespace tovren
