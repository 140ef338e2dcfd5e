#include "blocker/host/DesktopBackendChoice.h"

#include "support/Ascii.h"

namespace tovren {

namespace {

// One of the colon-separated names of $XDG_CURRENT_DESKTOP, ignoring case
// ("ubuntu:GNOME", "KDE").
bool desktopChoiceNames(const std::string& desktops, std::string_view wanted) {
    const std::string all = ascii::lowercased(desktops);
    std::string_view rest = all;
    while (!rest.empty()) {
        const auto colon = rest.find(':');
        if (rest.substr(0, colon) == wanted) return true;
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return false;
}

}  // namespace

DesktopBackend chooseDesktopBackend(const DesktopFacts& facts) {
    const std::string type = ascii::lowercased(facts.sessionType);
    if (type == "x11") return facts.xDisplayUsable ? DesktopBackend::x11 : DesktopBackend::none;
    const bool wayland = type == "wayland";
    // A Wayland desktop is known by its name even before its way in answers:
    // GNOME's extension is installed and loads at the next login.
    if (facts.gnomeExtensionAnswers || (wayland && desktopChoiceNames(facts.currentDesktop, "gnome")))
        return DesktopBackend::gnomeShell;
    if (facts.kwinScriptingAnswers) return DesktopBackend::kwin;
    if (facts.swayIpcAnswers) return DesktopBackend::sway;
    if (facts.wlrForeignToplevel) return DesktopBackend::wlroots;
    if (wayland) return DesktopBackend::none;
    // No session type (a bare X server, a test display): the display decides.
    return facts.xDisplayUsable ? DesktopBackend::x11 : DesktopBackend::none;
}

std::string_view desktopBackendName(DesktopBackend backend) {
    switch (backend) {
        case DesktopBackend::x11: return "x11";
        case DesktopBackend::gnomeShell: return "gnome-shell";
        case DesktopBackend::kwin: return "kwin";
        case DesktopBackend::sway: return "sway";
        case DesktopBackend::wlroots: return "wlroots";
        case DesktopBackend::none: return "none";
    }
    return "none";
}

}  // namespace tovren
