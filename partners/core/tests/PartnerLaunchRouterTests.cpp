#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "partners/core/PartnerBridge.h"
#include "partners/core/PartnerLaunchRouter.h"
#include "partners/core/QAPartnerSessionStore.h"

namespace tovren {
namespace {

constexpr const char* kSessionLink = "tovren://s/s_ABCDEFGHJKLMNPQR";
constexpr const char* kPersonalLink = "tovren://i/p_ABCD2345";

std::shared_ptr<PartnerBridge> makeBridge() {
    return std::make_shared<PartnerBridge>(std::make_shared<QAPartnerSessionStore>(),
                                           "http://127.0.0.1:55180");
}

std::vector<std::string> codes(const PartnerBridge& bridge) {
    std::vector<std::string> out;
    for (const auto& delivery : bridge.pending()) out.push_back(delivery.link.code);
    return out;
}

TEST(PartnerLaunchRouter, LinksBeforeTheBridgeWaitAndAreHandedOverOnce) {
    PartnerLaunchRouter router;
    EXPECT_FALSE(router.open({"https://example.com", "tovren://trelmar?link=a"}, true));
    EXPECT_EQ(router.waitingCount(), 0u);

    EXPECT_FALSE(router.open({kSessionLink, kSessionLink}, true));
    // Another text of the same link waits beside it: the router keeps URLs.
    EXPECT_FALSE(router.open({kPersonalLink, "tovren://s/s_ABCDEFGHJKLMNPQR"}, true));
    EXPECT_EQ(router.waiting(), (std::vector<std::string>{kSessionLink, kPersonalLink}));

    const auto bridge = makeBridge();
    bridge->enqueue(kPersonalLink);  // already pending there: not queued twice
    router.attach(bridge, true);
    EXPECT_EQ(router.waitingCount(), 0u);
    EXPECT_EQ(codes(*bridge), (std::vector<std::string>{"p_ABCD2345", "s_ABCDEFGHJKLMNPQR"}));

    // Once attached, links go straight to the bridge.
    EXPECT_TRUE(router.open({"https://example.com", "tovren://i/p_ZZZZ2345"}, true));
    EXPECT_EQ(router.waitingCount(), 0u);
    EXPECT_EQ(codes(*bridge).back(), "p_ZZZZ2345");
    EXPECT_TRUE(router.open({kSessionLink}, true));  // already pending still counts as delivered
    EXPECT_EQ(bridge->pending().size(), 3u);
}

TEST(PartnerLaunchRouter, ACopyThatDoesNotOwnTheServerKeepsEveryLinkWaiting) {
    PartnerLaunchRouter router;
    EXPECT_FALSE(router.open({kSessionLink}, false));
    const auto bridge = makeBridge();
    router.attach(bridge, false);
    EXPECT_EQ(router.waitingCount(), 1u);
    EXPECT_TRUE(bridge->pending().empty());
    // The bridge was not kept: even an owning open finds no bridge.
    EXPECT_FALSE(router.open({kPersonalLink}, true));
    EXPECT_EQ(router.waitingCount(), 2u);
    EXPECT_TRUE(bridge->pending().empty());

    // With a bridge attached, a copy that says it does not own the server
    // still only queues.
    PartnerLaunchRouter owning;
    owning.attach(bridge, true);
    EXPECT_FALSE(owning.open({kSessionLink}, false));
    EXPECT_EQ(owning.waitingCount(), 1u);
    EXPECT_TRUE(bridge->pending().empty());
}

TEST(PartnerLaunchRouter, LinksSurviveANavigationAndReachTheNextDocument) {
    PartnerLaunchRouter router;
    const auto bridge = makeBridge();
    router.attach(bridge, true);
    bridge->navigationStarted();  // the page reloads while a link arrives
    EXPECT_TRUE(router.open({kSessionLink}, true));
    bridge->documentDidCommit();
    const std::string subscriber = "E621E1F8-C36C-495A-93FC-0C247A3E6E5F";
    const PartnerFrame frame{true, "http://127.0.0.1:55180", "http://127.0.0.1:55180/",
                             bridge->generation()};
    bridge->receive({{"v", 1}, {"op", "ready"}, {"subscriber", subscriber}}, frame);
    const Json delivered =
        bridge->receive({{"v", 1}, {"op", "next"}, {"subscriber", subscriber}}, frame);
    EXPECT_EQ(delivered["delivery"]["code"], "s_ABCDEFGHJKLMNPQR");
}

TEST(PartnerLaunchRouter, ABridgeThatIsGoneTakesNothing) {
    PartnerLaunchRouter router;
    {
        const auto bridge = makeBridge();
        router.attach(bridge, true);
    }
    EXPECT_FALSE(router.open({kSessionLink}, true));
    EXPECT_EQ(router.waitingCount(), 1u);
}

}  // namespace
}  // namespace tovren
