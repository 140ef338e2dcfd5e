#pragma once
// The one desktop a run of the Wayland tests walks, named by
// TOVREN_TEST_DESKTOP: "gnome", "kwin" or "sway" for this machine's, with
// "@<suite>" for the newer one inside that suite's Debian root ("kwin@forky").
// TOVREN_TEST_DESKTOP_VERSION names the compositor's version the run is for
// ("6.7"). Started at first use, its display and bus made the process's own,
// and kept for every test of the process; a desktop that cannot start (or a
// root that cannot be made) fails every test with the reason.
#include <string>

#include "CompositorUnderTest.h"

namespace tovren::hosttest {

struct DesktopOfThisRun {
    // "kwin@forky".
    std::string name;
    // The package whose version the run is for, and that version.
    std::string package;
    std::string expectedVersion;
    // Set when failure is empty.
    CompositorUnderTest* compositor = nullptr;
    std::string failure;
};

const DesktopOfThisRun& desktopOfThisRun();

}  // namespace tovren::hosttest
