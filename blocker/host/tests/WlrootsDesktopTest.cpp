// A wlroots compositor through the foreign-toplevel protocol, without one:
// nothing is seen or hidden. With sway, it is one of the compositors the
// Wayland desktop steps walk (wayland/, SwayUnderTest).
#include <gtest/gtest.h>

#include "blocker/host/wlroots/WlrootsDesktop.h"

namespace tovren {
namespace {

TEST(WlrootsDesktopTest, WithoutACompositorNothingIsSeenOrHidden) {
    WlrootsDesktop desktop(std::string("/nonexistent/wayland-9"));
    EXPECT_FALSE(desktop.available());
    EXPECT_EQ(desktop.abilities(), DesktopAbilities{});
    EXPECT_FALSE(desktop.frontmost());
    EXPECT_FALSE(desktop.hide("org.example.App"));
    EXPECT_FALSE(desktop.activate("org.example.App"));
    EXPECT_TRUE(desktop.windows().empty());
    EXPECT_FALSE(WlrootsDesktop::offeredOn(std::string("/nonexistent/wayland-9")));
}

}  // namespace
}  // namespace tovren
