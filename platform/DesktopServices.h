#pragma once
// The desktop's optional services this session offers: each is a name on the
// session or system bus that runs or can be started by activation, or a
// program on the PATH. Tovren runs without any of them, with less.
//
// A name the bus could start counts only when what its service file starts
// is installed: a package's service file may stay behind without its daemon
// (evolution-data-server-common's, kept by the library Tovren links, without
// evolution-data-server), and the bus then lists a name it cannot start.
#include <optional>
#include <string>
#include <vector>

namespace tovren {

struct DesktopServices {
    // Evolution Data Server's calendar sources (org.gnome.evolution.dataserver.Sources<n>).
    bool calendarStore = false;
    // The accessibility bus's launcher (org.a11y.Bus).
    bool accessibilityBus = false;
    // A Secret Service (org.freedesktop.secrets).
    bool secretService = false;
    // GeoClue, on the system bus (org.freedesktop.GeoClue2).
    bool location = false;
    // gapplication, which the desktop entry's actions run.
    bool applicationTool = false;

    // Where to look on one bus: its address (none: it offers nothing), the
    // folders it reads its service files from, in the bus's order, and the
    // folders systemd keeps the units in that a service file may leave the
    // start to.
    struct Bus {
        std::optional<std::string> address;
        std::vector<std::string> serviceFolders;
        std::vector<std::string> unitFolders;
    };
    // Where to look: both buses and whether gapplication is on the PATH.
    struct Where {
        Bus session;
        Bus system;
        bool applicationTool = false;
        // This session's, from the environment and the XDG folders: read it
        // where the environment is not changing under other threads.
        static Where thisSession();
    };

    // Asks the buses (a bus that cannot be reached offers nothing) and reads
    // the service files of the names they could start; blocks for at most a
    // few seconds per bus.
    static DesktopServices probe(const Where& where);
};

}  // namespace tovren
