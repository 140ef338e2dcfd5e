// Every test process of the GUI tests runs on a display, session bus and
// home of its own, started before its first test and stopped at exit, so
// that the tests run side by side: no window, bus name or setting of one
// test reaches another. The tests that need a window manager start their
// own on this display.
#include <gtest/gtest.h>

#include <cstdlib>

#include "testkit/desktop/PrivateDesktop.h"

namespace tovren {
namespace {

class PrivateDisplay : public ::testing::Environment {
public:
    void SetUp() override {
        testkit::PrivateDesktop::shared({.windowManager = false, .accessibility = false});
        // Xvfb has no GPU: GL there is Mesa's software rasteriser, which
        // compiles its shaders with LLVM whenever a window first draws and
        // then renders on the CPU. On a loaded machine that alone held a
        // window's first frame (and the main loop with it) for more than
        // 15 s. GTK draws with cairo and WebKit without its compositor
        // instead, here and in every copy of the application a test starts.
        setenv("GSK_RENDERER", "cairo", 1);
        setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
    }
};

const auto* const privateDisplay = ::testing::AddGlobalTestEnvironment(new PrivateDisplay);

}  // namespace
}  // namespace tovren
