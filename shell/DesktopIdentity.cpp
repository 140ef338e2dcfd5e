#include "shell/DesktopIdentity.h"

#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/x11/gdkx.h>
#endif

#include <system_error>

namespace tovren::DesktopIdentity {
namespace {

// A CMake build tree holds CMakeCache.txt at its top.
bool insideBuildTree(const std::filesystem::path& folder) {
    std::error_code error;
    for (auto at = folder; !at.empty(); at = at.parent_path()) {
        if (std::filesystem::exists(at / "CMakeCache.txt", error)) return true;
        if (at == at.parent_path()) break;
    }
    return false;
}

// The install rules put the bundle at <prefix>/lib/tovren/Tovren.app and the
// entry at <prefix>/share/applications/<identifier>.desktop; the desktop
// reads that one, and the package keeps it and its caches up to date.
bool installationShipsEntry(std::filesystem::path bundleRoot, const std::string& identifier) {
    if (identifier.empty()) return false;
    if (!bundleRoot.has_filename()) bundleRoot = bundleRoot.parent_path();
    const auto libFolder = bundleRoot.parent_path();
    if (libFolder.filename() != "tovren" || libFolder.parent_path().filename() != "lib")
        return false;
    const auto prefix = libFolder.parent_path().parent_path();
    std::error_code error;
    return std::filesystem::is_regular_file(
        prefix / "share" / "applications" / (identifier + ".desktop"), error);
}

}  // namespace

void adopt(const std::string& identifier) { g_set_prgname(identifier.c_str()); }

void applyToDisplay(const std::string& identifier) {
#ifdef GDK_WINDOWING_X11
    GdkDisplay* display = gdk_display_get_default();
    if (display && GDK_IS_X11_DISPLAY(display)) {
        gdk_x11_display_set_program_class(display, identifier.c_str());
    }
#else
    (void)identifier;
#endif
}

bool writesDesktopEntry(const EntryFacts& facts) {
    if (!facts.ownsServer || facts.isolated || facts.development) return false;
    if (facts.port != facts.installedPort || facts.bundleRoot.empty()) return false;
    const auto bundleRoot = facts.bundleRoot.lexically_normal();
    return !insideBuildTree(bundleRoot) && !installationShipsEntry(bundleRoot, facts.identifier);
}

}  // namespace tovren::DesktopIdentity
