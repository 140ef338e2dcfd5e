#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <string>
#include <vector>

#include "support/Log.h"
#include "support/PeerOwnerCheck.h"
#include "testkit/LoopbackConnect.h"
#include "testkit/RequestAsUser.h"

namespace tovren {
namespace {

// A blocking listener on a port the system picks.
struct Listener {
    Listener() {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::listen(fd, 8) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            port = ntohs(address.sin_port);
    }
    ~Listener() { ::close(fd); }
    int accept() const { return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC); }
    int fd;
    unsigned short port = 0;
};

// What the check says of a connection from `uid`; the client stays connected
// until the accepted socket is closed.
PeerOwnerCheck::Verdict verdictFor(uid_t uid, std::vector<std::string>& log) {
    Listener listener;
    EXPECT_NE(listener.port, 0);
    auto client = std::async(std::launch::async, [&] {
        return testkit::requestAsUser(uid, listener.port, "hello");
    });
    const int fd = listener.accept();
    EXPECT_GE(fd, 0);
    PeerOwnerCheck check("test listener");
    setLogSink([&](std::string_view line) { log.emplace_back(line); });
    const auto verdict = check.lookUp(fd);
    const bool admitted = check.admit(fd);
    setLogSink({});
    EXPECT_EQ(admitted, verdict == PeerOwnerCheck::Verdict::thisUser);
    ::close(fd);
    EXPECT_TRUE(client.get().has_value()) << "the client could not run as uid " << uid;
    return verdict;
}

TEST(PeerOwnerCheck, TellsThisUserFromAnotherAccount) {
    if (!testkit::runAsAnotherUserPossible()) GTEST_SKIP() << "needs root to switch a child's uid";
    std::vector<std::string> log;
    EXPECT_EQ(verdictFor(::geteuid(), log), PeerOwnerCheck::Verdict::thisUser);
    EXPECT_TRUE(log.empty());

    EXPECT_EQ(verdictFor(testkit::otherUid, log), PeerOwnerCheck::Verdict::otherUser);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_NE(log[0].find("test listener: refused a connection from another account"),
              std::string::npos)
        << log[0];
}

TEST(PeerOwnerCheck, PeerThatResetItsConnectionIsGone) {
    Listener listener;
    const int client = testkit::connectLoopback(listener.port);
    ASSERT_GE(client, 0);
    const int fd = listener.accept();
    ASSERT_GE(fd, 0);
    // A linger of zero closes with a reset: the peer's socket is gone at once.
    linger abort{1, 0};
    ::setsockopt(client, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    ::close(client);
    PeerOwnerCheck check("test listener");
    EXPECT_EQ(check.lookUp(fd), PeerOwnerCheck::Verdict::gone);
    EXPECT_FALSE(check.admit(fd));
    ::close(fd);
}

}  // namespace
}  // namespace tovren
