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
    return !insideBuildTree(facts.bundleRoot.lexically_normal());
}

}  // namespace tovren::DesktopIdentity
