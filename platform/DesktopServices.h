#pragma once
// The desktop's optional services this session offers: each is a name on the
// session or system bus that runs or can be started by activation, or a
// program on the PATH. Tovren runs without any of them, with less.
#include <optional>
#include <string>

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

    // Where to look: the buses' addresses (none: that bus offers nothing)
    // and whether gapplication is on the PATH.
    struct Where {
        std::optional<std::string> sessionBus;
        std::optional<std::string> systemBus;
        bool applicationTool = false;
        // This session's, from the environment: read it where the
        // environment is not changing under other threads.
        static Where thisSession();
    };

    // Asks the buses (a bus that cannot be reached offers nothing); blocks
    // for at most a few seconds per bus.
    static DesktopServices probe(const Where& where);
};

}  // namespace tovren
