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
#include "testkit/PortHolder.h"
#include "testkit/LoopbackConnect.h"

namespace tovren {
namespace {

using testkit::freePort;
using testkit::PortHolder;

bool connects(unsigned short port) {
    const int fd = testkit::connectLoopback(port);
    if (fd >= 0) ::close(fd);
    return fd >= 0;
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
    EXPECT_TRUE(PortHolder(port).bound());  // the port is free again
}

TEST(LoopbackListener, BusyPortAsksTheProbe) {
    SerialQueue queue("test.listener");
    PortHolder busy;
    ASSERT_TRUE(busy.bound());
    for (bool answer : {true, false}) {
        int probes = 0;
        auto started = LoopbackListener::start(
            busy.port(), queue, [](int fd) { ::close(fd); },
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
    EXPECT_TRUE(PortHolder(port).bound());
}

TEST(LoopbackListener, ProbeOfAPortWithNobodyIsFalse) {
    EXPECT_FALSE(LoopbackListener::probeTovren(freePort()));
}

}  // namespace
}  // namespace tovren
