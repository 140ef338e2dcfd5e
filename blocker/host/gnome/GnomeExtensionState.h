#pragma once
// Whether a GNOME Shell extension runs and, when not, GNOME's own reason:
// the shell's answer to org.gnome.Shell.Extensions.GetExtensionInfo (its
// state and error) read together with the person's settings and the
// extension's folder. The shell numbers its states alike from 43 on: 1
// running, 2 off, 3 error, 4 out of date, 5 downloading, 6 loaded but never
// turned on, 7 and 8 turning off and on, 99 uninstalled; it answers nothing
// for an extension it has not loaded since it started.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "blocker/host/DesktopHelperState.h"

typedef struct _GDBusConnection GDBusConnection;

namespace tovren {

struct GnomeExtensionFacts {
    // GNOME Shell answered on the session bus.
    bool shellAnswers = false;
    // Its state for the extension; nullopt when it does not know it.
    std::optional<int> state;
    // Its error text for the extension.
    std::string error;
    // The shell's own version ("50.5").
    std::string shellVersion;
    // The extension's folder holds its metadata.
    bool installed = false;
    // org.gnome.shell's enabled-extensions names it and
    // disabled-extensions does not.
    bool enabled = false;
    // org.gnome.shell's disable-user-extensions is on.
    bool userExtensionsOff = false;
    // The shell versions the extension's metadata in its folder declares
    // ("shell-version"): the copy in place, which may be newer than the one
    // the shell loaded at login.
    std::vector<std::string> installedShellVersions;
};

// What the facts mean.
DesktopHelperState gnomeExtensionState(const GnomeExtensionFacts& facts);

// What the person is told when blocking needs the extension and it does not
// run: why, as GNOME gives it, and what mends it. Nothing while it runs or is
// being started.
struct GnomeExtensionAdvice {
    std::string reason;
    std::string remedy;

    friend bool operator==(const GnomeExtensionAdvice&, const GnomeExtensionAdvice&) = default;
};
std::optional<GnomeExtensionAdvice> gnomeExtensionAdvice(const DesktopHelperState& state);

// Asks the shell on `bus` about `uuid` and reads the settings and the
// extension's folder in the person's data folder.
GnomeExtensionFacts readGnomeExtensionFacts(GDBusConnection* bus, const std::string& uuid);

}  // namespace tovren
