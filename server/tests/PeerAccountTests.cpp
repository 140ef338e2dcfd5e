// The loopback port is shared by every account of the machine: the server
// answers only its own user.
#include <gtest/gtest.h>

#include <unistd.h>

#include "server/tests/ServerTestSupport.h"
#include "testkit/RequestAsUser.h"

namespace tovren::servertest {
namespace {

class PeerAccount : public ServerFixture {};

TEST_F(PeerAccount, AnotherAccountIsClosedWithoutAnAnswer) {
    if (!testkit::runAsAnotherUserPossible()) GTEST_SKIP() << "needs root to switch a child's uid";
    startServer();
    const std::string request = "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1:" +
                                std::to_string(port) + "\r\nConnection: close\r\n\r\n";

    const auto foreign = testkit::requestAsUser(testkit::otherUid, port, request);
    ASSERT_TRUE(foreign.has_value());
    EXPECT_EQ(*foreign, "");

    const auto own = testkit::requestAsUser(::geteuid(), port, request);
    ASSERT_TRUE(own.has_value());
    EXPECT_TRUE(own->starts_with("HTTP/1.1 200 OK\r\n")) << *own;
    EXPECT_NE(own->find("\"service\":\"tovren-local\""), std::string::npos) << *own;
}

}  // namespace
}  // namespace tovren::servertest
