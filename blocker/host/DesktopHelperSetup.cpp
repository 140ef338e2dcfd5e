/*
 * Puts the GNOME Shell extension in place ahead of blocking and reports how it stands. Both entry
 * points first ask chooseDesktopBackend whether the session variables mean GNOME Shell, and do
 * nothing elsewhere. The preparing path finds a source folder and a shell version, installs,
 * enables, then reads the extension's facts from the session bus and logs the resulting state. The
 * reporting path only reads those facts and turns them into words; it installs nothing.
 */
#include "blocker/host/DesktopHelperSetup.h"

#include <gio/gio.h>

#include <cstdlib>

#include "blocker/host/DesktopBackendChoice.h"
#include "blocker/host/DesktopHelperState.h"
#include "blocker/host/gnome/GnomeExtensionState.h"
#include "blocker/host/gnome/GnomeShellExtension.h"
#include "platform/GObjectPtr.h"
#include "support/Log.h"

namespace tovren {

namespace {

// The desktop from what the session says of itself: enough to know GNOME on
// Wayland, without asking any display or bus.
bool helperSetupOnGnomeWayland() {
    const char* type = std::getenv("XDG_SESSION_TYPE");
    const char* desktops = std::getenv("XDG_CURRENT_DESKTOP");
    // Only these two facts are filled and the others keep their defaults, so the choice rests on
    // the environment alone. An unset variable counts as an empty string.
    DesktopFacts facts;
    facts.sessionType = type ? type : "";
    facts.currentDesktop = desktops ? desktops : "";
    return chooseDesktopBackend(facts) == DesktopBackend::gnomeShell;
}

GnomeExtensionFacts helperSetupGnomeFacts() {
    // Opened and read anew at each call, so a state taken after enabling shows what the shell says
    // by then. When no session bus can be reached, the pointer handed on is null.
    GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
    return readGnomeExtensionFacts(bus.get(), GnomeShellExtension::uuid);
}

const char* helperSetupWord(DesktopHelperState::Kind kind) {
    using Kind = DesktopHelperState::Kind;
    switch (kind) {
        case Kind::running: return "running";
        case Kind::starting: return "starting";
        case Kind::notInstalled: return "not-installed";
        case Kind::needsLogOut: return "needs-log-out";
        case Kind::outOfDate: return "out-of-date";
        case Kind::disabled: return "disabled";
        case Kind::failed: return "failed";
        case Kind::unreachable: return "unreachable";
    }
    // Reached only by a value outside the enumeration; a new kind needs its own case above, or it
    // would be reported as failed.
    return "failed";
}

}  // namespace

void prepareDesktopHelper(std::optional<std::filesystem::path> extensionSource,
                          std::optional<int> shellMajor) {
    if (!helperSetupOnGnomeWayland()) return;
    const auto source = extensionSource ? extensionSource : GnomeShellExtension::shippedSource();
    if (!source) {
        logLine("blocker: this copy ships no GNOME Shell extension; apps are hidden only where "
                "one is installed already");
        return;
    }
    // The running shell tells its version; the installed one otherwise.
    auto major = shellMajor;
    // Each fallback runs only while no version is known: the caller's number, then the running
    // shell's, then the installed one's, and 45 when all three give none.
    if (!major) major = GnomeShellExtension::shellMajorOf(helperSetupGnomeFacts().shellVersion);
    if (!major) major = GnomeShellExtension::installedShellMajor();
    // The order matters: when install() fails, enable() is not called. Of the answers enable() can
    // give, only noSettings ends here; the others go on to the state logged below.
    if (!GnomeShellExtension::install(*source, GnomeShellExtension::installFolder(),
                                      major.value_or(45)) ||
        GnomeShellExtension::enable() == GnomeShellExtension::TurnedOn::noSettings) {
        logLine("blocker: GNOME Shell's extension could not be put in place and enabled");
        return;
    }
    logLine("blocker: " + describeDesktopHelper("GNOME Shell's extension",
                                                gnomeExtensionState(helperSetupGnomeFacts())));
}

std::optional<DesktopHelperReport> desktopHelperReport() {
    if (!helperSetupOnGnomeWayland()) return std::nullopt;
    const DesktopHelperState state = gnomeExtensionState(helperSetupGnomeFacts());
    DesktopHelperReport report{std::string(desktopBackendName(DesktopBackend::gnomeShell)),
                               helperSetupWord(state.kind), state.detail, {}};
    // Without advice for this state the field stays empty; otherwise reason and remedy are joined
    // by one space into a single text.
    if (const auto advice = gnomeExtensionAdvice(state))
        report.advice = advice->reason + " " + advice->remedy;
    return report;
}

}  // namespace tovren
