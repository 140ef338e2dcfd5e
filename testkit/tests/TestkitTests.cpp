#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include "support/Environment.h"
#include "testkit/FreePort.h"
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

TEST(FreePort, SkipsABusyPortAndGivesUpOnAFullRange) {
    unsigned short busy = 0;
    int fd = -1;
    while (fd < 0) fd = listenOn(busy = freePort());
    EXPECT_THROW(freePort(busy, busy), std::runtime_error);
    const unsigned short other = freePort(busy, busy + 1);
    EXPECT_EQ(other, busy + 1);
    ::close(fd);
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
