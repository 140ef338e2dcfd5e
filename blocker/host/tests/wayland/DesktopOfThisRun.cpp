/*
 * Turns the environment's choice of desktop into one running compositor, once per process. The
 * first call to desktopOfThisRun() parses the name, makes the root if one is asked for, starts the
 * back-end and adopts its display; later calls return the same result, failures included. The
 * result only points at the compositor, which a separate static owns.
 */
#include "DesktopOfThisRun.h"

#include <gio/gio.h>
#include <stdlib.h>

#include <memory>

#include "testkit/desktop/DebianRoot.h"

namespace tovren::hosttest {

namespace {

std::string desktopRunVariable(const char* name) {
    const char* value = getenv(name);
    return value ? value : "";
}

// The compositor goes at exit with its bus: this process's connection to
// that bus must not end the process then (GDBus raises SIGTERM on a closed
// bus by default).
struct DesktopRunCompositor {
    std::unique_ptr<CompositorUnderTest> compositor;
    ~DesktopRunCompositor() {
        // Without a compositor there is no bus of its own to leave, so no connection is opened
        // just for this.
        if (!compositor) return;
        if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
            g_dbus_connection_set_exit_on_close(bus, FALSE);
            g_object_unref(bus);
        }
    }
};

}  // namespace

const DesktopOfThisRun& desktopOfThisRun() {
    // Constructed before `run`, so destroyed after it: the pointer in `run` stays valid for as
    // long as `run` exists.
    static DesktopRunCompositor held;
    auto& compositor = held.compositor;
    static DesktopOfThisRun run = [] {
        DesktopOfThisRun made;
        made.name = desktopRunVariable("TOVREN_TEST_DESKTOP");
        made.expectedVersion = desktopRunVariable("TOVREN_TEST_DESKTOP_VERSION");
        const auto at = made.name.find('@');
        // "kwin@forky" gives "kwin" here and "forky" as the suite below. Plain "sway" has no @, so
        // the whole name is taken and root stays null.
        const std::string backEnd = made.name.substr(0, at);
        const testkit::DebianRoot* root = nullptr;
        if (at != std::string::npos) {
            root = &testkit::DebianRoot::of(made.name.substr(at + 1));
            if (!root->failure().empty()) {
                made.failure = "the Debian root for " + made.name +
                               " could not be made: " + root->failure();
                return made;
            }
        }
        if (backEnd == "gnome") {
            made.package = "gnome-shell";
            compositor = startGnomeShell(root);
        } else if (backEnd == "kwin") {
            made.package = "kwin-wayland";
            compositor = startKwin(root);
        } else if (backEnd == "sway") {
            made.package = "sway";
            compositor = startSway(root);
        } else {
            made.failure = "TOVREN_TEST_DESKTOP names no desktop: '" + made.name +
                           "' (gnome, kwin or sway, with @<suite> for a Debian root)";
            return made;
        }
        made.failure = compositor->failure();
        if (!made.failure.empty()) {
            made.failure = made.name + " cannot start: " + made.failure;
            return made;
        }
        // Reached only after a successful start, so a failed one leaves this process's environment
        // as the start left it and made.compositor null.
        compositor->adopt();
        made.compositor = compositor.get();
        return made;
    }();
    return run;
}

}  // namespace tovren::hosttest
