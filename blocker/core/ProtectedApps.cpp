/*
 * Keeps a fixed set of application ids, built at first use, and checks a candidate against it by
 * exact match after lower-casing.
 */
#include "blocker/core/ProtectedApps.h"

#include "blocker/core/BlockerText.h"
#include "support/Ascii.h"

namespace tovren {

const std::unordered_set<std::string>& ProtectedApps::bundleIDs() {
    // Write new entries in lower case: only the candidate is folded, so an entry with a capital
    // could never match. "org.gnome.Terminal" is found through "org.gnome.terminal".
    static const std::unordered_set<std::string> ids{
        // This application.
        "com.quelvarion.tovrenweb",
        // GNOME: shell, settings, terminals, files, monitors, logs.
        "org.gnome.shell",
        "org.gnome.shell.extensions",
        "gnome-session",
        "org.gnome.settings",
        "gnome-control-center",
        "org.gnome.terminal",
        "org.gnome.console",
        "org.gnome.nautilus",
        "gnome-system-monitor",
        "org.gnome.systemmonitor",
        "org.gnome.logs",
        "polkit-gnome-authentication-agent-1",
        // KDE Plasma.
        "org.kde.plasmashell",
        "org.kde.ksmserver",
        "systemsettings",
        "org.kde.konsole",
        "org.kde.dolphin",
        "org.kde.plasma-systemmonitor",
        "org.kde.polkit-kde-authentication-agent-1",
        // Xfce.
        "xfce4-panel",
        "xfce4-session",
        "xfce-settings-manager",
        "xfce4-terminal",
        "thunar",
        "xfce4-taskmanager",
        // The plain X terminal.
        "xterm",
        "debian-xterm",
        "debian-uxterm",
    };
    return ids;
}

bool ProtectedApps::contains(std::string_view bundleID) {
    // The whole id has to match; "org.gnome.shell.extensions" is covered by its own entry, not by
    // "org.gnome.shell".
    return bundleIDs().count(ascii::lowercased(bundleID)) > 0;
}

}  // namespace tovren
