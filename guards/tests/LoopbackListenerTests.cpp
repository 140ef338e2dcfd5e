#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>

#include "guards/LoopbackListener.h"
#include "support/SerialQueue.h"
#include "testkit/FreePort.h"

namespace tovren {
namespace {

// A loopback socket bound (and listening) on a free port, or on `port`.
// Like the listener it sets SO_REUSEADDR: a connection of the port that
// still lingers in TIME_WAIT does not count as the port being taken, a
// socket listening on it does.
struct PortHolder {
    explicit PortHolder(unsigned short wanted = 0) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int reuse = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(wanted);
        bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                ::listen(fd, 4) == 0;
        socklen_t length = sizeof address;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
    }
    ~PortHolder() { ::close(fd); }
    int fd = -1;
    bool bound = false;
    unsigned short port = 0;
};

using testkit::freePort;

bool connects(unsigned short port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

TEST(LoopbackListener, BindsAndDeliversConnectionsOnItsQueue) {
    SerialQueue queue("test.listener");
    const unsigned short port = freePort();
    std::promise<bool> onQueue;
    bool probed = false;
    auto started = LoopbackListener::start(
        port, queue,
        [&](int fd) {
            onQueue.set_value(queue.isCurrent() && fd >= 0);
            ::close(fd);
        },
        [&] { return probed = true; });
    ASSERT_EQ(started.ownership, ServerOwnership::own);
    ASSERT_TRUE(started.listener);
    EXPECT_FALSE(probed);
    ASSERT_TRUE(connects(port));
    EXPECT_TRUE(onQueue.get_future().get());

    started.listener->close();
    EXPECT_FALSE(connects(port));
    EXPECT_TRUE(PortHolder(port).bound);  // the port is free again
}

TEST(LoopbackListener, BusyPortAsksTheProbe) {
    SerialQueue queue("test.listener");
    PortHolder busy;
    ASSERT_TRUE(busy.bound);
    for (bool answer : {true, false}) {
        int probes = 0;
        auto started = LoopbackListener::start(
            busy.port, queue, [](int fd) { ::close(fd); },
            [&] {
                ++probes;
                return answer;
            });
        EXPECT_EQ(started.ownership, answer ? ServerOwnership::foreign : ServerOwnership::failed);
        EXPECT_FALSE(started.listener);
        EXPECT_EQ(probes, 1);
    }
}

TEST(LoopbackListener, BindThatDoesNotSettleInTimeFailsWithoutProbe) {
    SerialQueue queue("test.listener");
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    queue.async([released] { released.wait(); });  // keeps the queue busy

    const unsigned short port = freePort();
    bool probed = false;
    auto started = LoopbackListener::start(
        port, queue, [](int fd) { ::close(fd); }, [&] { return probed = true; },
        std::chrono::milliseconds(50));
    EXPECT_EQ(started.ownership, ServerOwnership::failed);
    EXPECT_FALSE(started.listener);
    EXPECT_FALSE(probed);

    // The abandoned bind must not take the port once the queue runs again.
    release.set_value();
    queue.sync([] {});
    EXPECT_TRUE(PortHolder(port).bound);
}

TEST(LoopbackListener, ProbeOfAPortWithNobodyIsFalse) {
    EXPECT_FALSE(LoopbackListener::probeTovren(freePort()));
}

}  // namespace
}  // namespace tovren
