// The Debian roots the newer desktops run in: a root that cannot be made
// fails with the maker's own reason (the roots themselves are walked in
// wayland/).
#include <gtest/gtest.h>

#include "testkit/desktop/DebianRoot.h"

namespace tovren {
namespace {

TEST(DebianRootTest, ARootThatCannotBeMadeSaysWhy) {
    const auto& root = testkit::DebianRoot::of("no-such-suite");
    EXPECT_NE(root.failure().find("no recipe for the root 'no-such-suite'"), std::string::npos)
        << root.failure();
    EXPECT_TRUE(root.folder().empty());
    EXPECT_EQ(root.packageVersion("gnome-shell"), "");
}

}  // namespace
}  // namespace tovren
