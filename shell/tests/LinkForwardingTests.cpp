/*
 * Pins down which command-line arguments count as links to open, how a server port becomes an
 * application id and an object path, and when forwarding reports failure.
 */
#include <gtest/gtest.h>

#include "shell/LinkForwarding.h"

namespace tovren {
namespace {

TEST(LinkForwarding, OpenedLinksAreTheTovrenURLsOfTheCommandLine) {
    // The first argument is the program's own place, so even a link there is dropped. The scheme
    // matches in capitals too, and the link keeps its spelling.
    EXPECT_EQ(LinkForwarding::openedLinks({"tovren://trelmar?link=x", "--qa-isolated",
                                           "TOVREN://partner/a", "https://example.com", "tovren",
                                           "tovren:x y"}),
              (std::vector<std::string>{"TOVREN://partner/a"}));
    EXPECT_TRUE(LinkForwarding::openedLinks({"/opt/Tovren.app/Contents/MacOS/Tovren"}).empty());
}

TEST(LinkForwarding, EachServerPortHasItsOwnApplicationId) {
    EXPECT_EQ(LinkForwarding::applicationId("com.quelvarion.TovrenWeb", 55180),
              "com.quelvarion.TovrenWeb");
    EXPECT_EQ(LinkForwarding::applicationId("com.quelvarion.TovrenWeb", 55190),
              "com.quelvarion.TovrenWeb.port55190");
    // Dots become slashes and the hyphen an underscore, as a D-Bus object path allows no hyphen.
    EXPECT_EQ(LinkForwarding::objectPath("com.quelvarion.Tovren-Web.port56001"),
              "/com/quelvarion/Tovren_Web/port56001");
}

TEST(LinkForwarding, NothingToForwardOrNoOneToTakeIt) {
    EXPECT_FALSE(LinkForwarding::forward("com.quelvarion.TovrenWeb.port1", {}));
    EXPECT_FALSE(LinkForwarding::forward("not an id", {"tovren://trelmar?link=x"}));
}

}  // namespace
}  // namespace tovren
