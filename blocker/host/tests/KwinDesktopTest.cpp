// KWin through our KWin script, without KWin: nothing is seen or hidden. With
// KWin, it is one of the compositors the Wayland desktop steps walk
// (wayland/, KwinUnderTest).
#include <gtest/gtest.h>

#include "blocker/host/kwin/KwinDesktop.h"
#include "testkit/TempFolder.h"

namespace tovren {
namespace {

TEST(KwinDesktopTest, WithoutKwinNothingIsSeenOrHidden) {
    testkit::TempFolder folder("tovren-no-kwin-");
    KwinDesktop desktop(nullptr, folder / "missing.js");
    EXPECT_FALSE(desktop.available());
    EXPECT_EQ(desktop.abilities(), DesktopAbilities{});
    EXPECT_FALSE(desktop.frontmost());
    EXPECT_FALSE(desktop.hide("org.example.App"));
    EXPECT_FALSE(desktop.activate("org.example.App"));
}

}  // namespace
}  // namespace tovren
