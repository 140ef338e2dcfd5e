#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <set>

#include "support/Environment.h"
#include "testkit/ClosedPort.h"
#include "testkit/FreePort.h"
#include "testkit/LoopbackConnect.h"
#include "testkit/ScopedCommandLine.h"
#include "testkit/ScopedVariable.h"
#include "testkit/TempFolder.h"

namespace tovren::testkit {
namespace {

namespace fs = std::filesystem;

int listenOn(unsigned short port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 1) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

TEST(FreePort, LiesInTheRangeAndCanBeBound) {
    for (int i = 0; i < 20; ++i) {
        const unsigned short port = freePort();
        EXPECT_GE(port, 56000);
        EXPECT_LE(port, 65000);
        const int fd = listenOn(port);
        EXPECT_GE(fd, 0) << port;
        if (fd >= 0) ::close(fd);
    }
}

// Outgoing connections take their local ports from the kernel's ephemeral
// range; a port handed to a test must never be one of those.
TEST(FreePort, StaysOutOfTheKernelsEphemeralRange) {
    int first = 0;
    int last = 0;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> first >> last;
    if (first <= 56000 && last >= 65000) GTEST_SKIP() << "the whole range is ephemeral here";
    for (int i = 0; i < 50; ++i) {
        const unsigned short port = freePort();
        EXPECT_TRUE(port < first || port > last) << port;
    }
}

// A port handed out is not handed out again for a while, to this program or
// to another: the test that got it may not have bound it yet, or may count
// on it staying closed. A hundred picks from some four thousand ports would
// repeat one almost surely if picks were merely random.
TEST(FreePort, APortHandedOutIsNotHandedOutAgainSoon) {
    std::set<unsigned short> seen;
    for (int i = 0; i < 100; ++i) EXPECT_TRUE(seen.insert(freePort()).second);
}

bool connectRefused(unsigned short port) {
    const int fd = connectLoopback(port);
    if (fd >= 0) ::close(fd);
    return fd < 0 && errno == ECONNREFUSED;
}

TEST(ClosedPort, RefusesConnectionsAndKeepsListenersOff) {
    ClosedPort fresh;
    ASSERT_TRUE(fresh.bound());
    EXPECT_TRUE(connectRefused(fresh.port()));
    EXPECT_EQ(listenOn(fresh.port()), -1);

    // A port a listener of the test gave up, with a connection of it
    // lingering in TIME_WAIT, is reserved again.
    int listener = -1;
    unsigned short port = 0;
    while (listener < 0) listener = listenOn(port = freePort());
    const int reuse = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    const int client = connectLoopback(port);
    ASSERT_GE(client, 0);
    const int accepted = ::accept(listener, nullptr, nullptr);
    ASSERT_GE(accepted, 0);
    ::close(accepted);  // the listener's side closes first: its port lingers
    ::close(client);
    ::close(listener);
    ClosedPort again(port);
    EXPECT_TRUE(again.bound());
    EXPECT_TRUE(connectRefused(port));
    EXPECT_EQ(listenOn(port), -1);
}

TEST(FreePort, SkipsABusyPortAndGivesUpOnAFullRange) {
    // Tests running alongside take ports from the same range, so the port
    // next to the busy one may be taken too: then another pair is tried.
    bool skipped = false;
    for (int attempt = 0; attempt < 20 && !skipped; ++attempt) {
        unsigned short busy = 0;
        int fd = -1;
        while (fd < 0) fd = listenOn(busy = freePort(56000, 64999));
        EXPECT_THROW(freePort(busy, busy), std::runtime_error);
        try {
            EXPECT_EQ(freePort(busy, busy + 1), busy + 1);
            skipped = true;
        } catch (const std::runtime_error&) {
        }
        ::close(fd);
    }
    EXPECT_TRUE(skipped);
    EXPECT_THROW(freePort(10, 9), std::invalid_argument);
}

TEST(ScopedVariable, RestoresWhatWasThere) {
    const char* name = "TOVREN_TESTKIT_VARIABLE";
    struct Case {
        std::optional<std::string> before;
        std::optional<std::string> during;
    };
    for (const Case& c : {Case{std::nullopt, "x"}, Case{"old", "new"}, Case{"old", std::nullopt},
                          Case{"", "set"}, Case{std::nullopt, std::nullopt}}) {
        if (c.before)
            ::setenv(name, c.before->c_str(), 1);
        else
            ::unsetenv(name);
        {
            ScopedVariable variable(name, c.during);
            EXPECT_EQ(environmentValue(name), c.during);
            {
                ScopedVariable inner(name, "inner");
                EXPECT_EQ(environmentValue(name), "inner");
            }
            EXPECT_EQ(environmentValue(name), c.during);
        }
        EXPECT_EQ(environmentValue(name), c.before);
    }
    ::unsetenv(name);
}

TEST(ScopedCommandLine, RestoresTheRecordedArguments) {
    const auto saved = CommandLine::arguments();
    {
        ScopedCommandLine line({"/bin/tovren", "--qa"});
        EXPECT_TRUE(CommandLine::contains("--qa"));
    }
    EXPECT_EQ(CommandLine::arguments(), saved);
}

TEST(TempFolder, IsFreshAndRemovedWithItsContents) {
    fs::path kept;
    {
        TempFolder a("tovren-testkit-");
        TempFolder b("tovren-testkit-");
        kept = a.path();
        EXPECT_NE(a.path(), b.path());
        EXPECT_TRUE(fs::is_directory(a.path()));
        EXPECT_TRUE(fs::is_empty(a.path()));
        EXPECT_TRUE(a.path().filename().string().starts_with("tovren-testkit-"));
        fs::create_directories(a / "x" / "y");
        std::ofstream(a / "x" / "y" / "file") << "bytes";
        fs::permissions(a.path(), fs::perms::owner_read | fs::perms::owner_exec);
    }
    EXPECT_FALSE(fs::exists(kept));
}

}  // namespace
}  // namespace tovren::testkit
