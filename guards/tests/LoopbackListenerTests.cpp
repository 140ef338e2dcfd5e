#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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

// Connections waiting in the kernel for a listener on 127.0.0.1:port to
// accept them (the listening socket's receive queue in /proc/net/tcp), or -1.
int acceptBacklog(unsigned short port) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    char local[16];
    std::snprintf(local, sizeof local, "0100007F:%04X", port);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, address, remote, state, queues;
        fields >> slot >> address >> remote >> state >> queues;
        if (address != local || state != "0A") continue;
        return static_cast<int>(std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16));
    }
    return -1;
}

// A server that falls behind makes the listener rest once a few hundred
// sockets wait for it; when it catches up, every connection is still served.
TEST(LoopbackListener, ABusyServerGetsEveryConnectionOnceItCatchesUp) {
    SerialQueue queue("test.listener");
    constexpr int clients = 400;
    std::atomic<int> served{0};
    std::promise<void> allServed;
    const unsigned short port = freePort();
    auto started = LoopbackListener::start(
        port, queue,
        [&](int fd) {
            ::close(fd);
            if (++served == clients) allServed.set_value();
        },
        {});
    ASSERT_TRUE(started.listener);

    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    queue.async([released] { released.wait(); });  // the server is busy
    std::vector<int> connections;
    for (int i = 0; i < clients; ++i) {
        const int fd = testkit::connectLoopback(port);
        ASSERT_GE(fd, 0) << "connection " << i;
        connections.push_back(fd);
    }
    // The listener takes a few hundred and then rests: the rest wait in the
    // kernel until the server catches up.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (acceptBacklog(port) > clients - 256 && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_LE(acceptBacklog(port), clients - 256);
    EXPECT_GT(acceptBacklog(port), 0);
    EXPECT_EQ(served.load(), 0);
    release.set_value();

    EXPECT_EQ(allServed.get_future().wait_for(std::chrono::seconds(60)),
              std::future_status::ready)
        << served.load() << " of " << clients << " served";
    for (int fd : connections) ::close(fd);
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
