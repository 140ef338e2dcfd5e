/*
 * Runs chooseDesktopBackend over a table of desktop facts and compares each result with the
 * backend expected. The rows fix the order of preference as well as the plain cases: an X11
 * session depends on its display alone, even when GNOME's extension answers, and a Wayland session
 * that matches nothing gets none.
 */
#include <gtest/gtest.h>

#include "blocker/host/DesktopBackendChoice.h"

namespace tovren {
namespace {

TEST(DesktopBackendChoiceTest, SessionTypeDesktopAndWhatAnswersPickTheBackend) {
    struct Case {
        const char* why;
        DesktopFacts facts;
        DesktopBackend expected;
    };
    // The facts are positional: session type, desktop name, then flags for the display, GNOME's
    // extension, KWin's scripting, sway's IPC and wlroots. The sway row sets the last two flags
    // and expects sway, so sway must win over wlroots.
    const Case cases[] = {
        {"X11 session with a display", {"x11", "GNOME", true}, DesktopBackend::x11},
        {"X11 session whose display refuses", {"x11", "GNOME", false}, DesktopBackend::none},
        {"X11 session even where GNOME's extension answers",
         {"x11", "GNOME", true, true}, DesktopBackend::x11},
        {"GNOME on Wayland before the extension loads",
         {"wayland", "GNOME", true}, DesktopBackend::gnomeShell},
        {"Ubuntu's GNOME, any case", {"wayland", "ubuntu:gnome"}, DesktopBackend::gnomeShell},
        {"a name that merely contains GNOME", {"wayland", "GNOME-Flashback-ish"},
         DesktopBackend::none},
        {"GNOME's extension answers without a desktop name",
         {"wayland", "", false, true}, DesktopBackend::gnomeShell},
        {"KWin's scripting answers", {"wayland", "KDE", true, false, true},
         DesktopBackend::kwin},
        {"sway answers on its IPC", {"wayland", "sway", true, false, false, true, true},
         DesktopBackend::sway},
        {"a wlroots compositor", {"wayland", "Hyprland", true, false, false, false, true},
         DesktopBackend::wlroots},
        {"sway's IPC with KWin's scripting on the bus", {"wayland", "", false, false, true, true},
         DesktopBackend::kwin},
        {"Wayland never falls back to Xwayland", {"wayland", "Hyprland", true},
         DesktopBackend::none},
        {"no session type: the display decides", {"", "", true}, DesktopBackend::x11},
        {"no session type, no display", {"", ""}, DesktopBackend::none},
        {"a tty session with GNOME's extension answering", {"tty", "", false, true},
         DesktopBackend::gnomeShell},
    };
    for (const auto& c : cases) {
        // The message is built only on a failure, where the second call supplies the name of the
        // backend chosen.
        EXPECT_EQ(chooseDesktopBackend(c.facts), c.expected)
            << c.why << " -> " << desktopBackendName(chooseDesktopBackend(c.facts));
    }
}

}  // namespace
}  // namespace tovren
