// Every test process of the GUI tests runs on a display, session bus and
// home of its own, started before its first test and stopped at exit, so
// that the tests run side by side: no window, bus name or setting of one
// test reaches another. The tests that need a window manager start their
// own on this display.
#include <gtest/gtest.h>

#include "testkit/desktop/PrivateDesktop.h"

namespace tovren {
namespace {

class PrivateDisplay : public ::testing::Environment {
public:
    void SetUp() override {
        testkit::PrivateDesktop::shared({.windowManager = false, .accessibility = false});
    }
};

const auto* const privateDisplay = ::testing::AddGlobalTestEnvironment(new PrivateDisplay);

}  // namespace
}  // namespace tovren
