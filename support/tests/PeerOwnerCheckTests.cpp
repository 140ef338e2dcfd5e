#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <functional>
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
    // Accepts one connection and fills both ends the way a listener knows
    // them: the peer from accept, our end from the listener's own address.
    int accept(PeerOwnerCheck::Ends& ends) const {
        socklen_t length = sizeof ends.local;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&ends.local), &length);
        length = sizeof ends.peer;
        return ::accept4(fd, reinterpret_cast<sockaddr*>(&ends.peer), &length, SOCK_CLOEXEC);
    }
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

unsigned short portOf(const sockaddr_storage& address) {
    return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
}

unsigned short localPortOf(int fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return portOf(address);
}

// One exchange with the kernel for a whole burst: each connection gets its
// own verdict, whatever the order the answers come in, and connections
// without a usable address are gone without being asked about.
TEST(PeerOwnerCheck, BurstGetsOneVerdictEachInOneExchange) {
    if (!testkit::runAsAnotherUserPossible()) GTEST_SKIP() << "needs root to switch a child's uid";
    Listener listener;
    ASSERT_NE(listener.port, 0);
    std::vector<int> ours;
    for (int i = 0; i < 3; ++i) ours.push_back(testkit::connectLoopback(listener.port));
    const int reset = testkit::connectLoopback(listener.port);
    ASSERT_GE(reset, 0);
    const unsigned short resetPort = localPortOf(reset);
    std::vector<unsigned short> ourPorts;
    for (int fd : ours) ourPorts.push_back(localPortOf(fd));

    std::vector<PeerOwnerCheck::Ends> ends(ours.size() + 2);
    std::vector<int> accepted;
    for (std::size_t i = 0; i < ours.size() + 1; ++i) accepted.push_back(listener.accept(ends[i]));
    // A linger of zero closes with a reset: that peer's socket is gone at
    // once. Before the other account's child is forked, which would hold it.
    linger abort{1, 0};
    ::setsockopt(reset, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    ::close(reset);
    auto other = std::async(std::launch::async, [&] {
        return testkit::requestAsUser(testkit::otherUid, listener.port, "hello");
    });
    accepted.push_back(listener.accept(ends[ours.size() + 1]));
    ends.emplace_back();  // no address at all (as from a failed accept)

    std::vector<PeerOwnerCheck::Verdict> expected;
    for (std::size_t i = 0; i + 1 < ends.size(); ++i) {
        const unsigned short port = portOf(ends[i].peer);
        if (port == resetPort || port == 0) {
            expected.push_back(PeerOwnerCheck::Verdict::gone);
        } else if (std::ranges::find(ourPorts, port) != ourPorts.end()) {
            expected.push_back(PeerOwnerCheck::Verdict::thisUser);
        } else {
            expected.push_back(PeerOwnerCheck::Verdict::otherUser);
        }
    }
    expected.push_back(PeerOwnerCheck::Verdict::gone);
    EXPECT_EQ(std::ranges::count(expected, PeerOwnerCheck::Verdict::otherUser), 1);

    PeerOwnerCheck check("test listener");
    std::vector<PeerOwnerCheck::Verdict> verdicts(ends.size(), PeerOwnerCheck::Verdict::unchecked);
    check.lookUp(ends, verdicts);
    EXPECT_EQ(verdicts, expected);

    std::vector<std::string> log;
    setLogSink([&](std::string_view line) { log.emplace_back(line); });
    std::array<bool, 6> admitted{};
    ASSERT_EQ(admitted.size(), ends.size());
    check.admit(ends, admitted);
    setLogSink({});
    for (std::size_t i = 0; i < ends.size(); ++i)
        EXPECT_EQ(admitted[i], expected[i] == PeerOwnerCheck::Verdict::thisUser) << "connection " << i;
    EXPECT_EQ(log.size(), 1u);

    for (int fd : accepted) ::close(fd);
    for (int fd : ours) ::close(fd);
    EXPECT_TRUE(other.get().has_value());
}

// A sandbox that refuses socket diagnostics, made with a seccomp filter in a
// forked child: system call `call` fails with `error` when its first argument
// is `firstArgument` (any first argument when negative).
struct Refusal {
    const char* what;
    long call;
    long firstArgument;
    int error;
};

// What the child saw, one line each: the verdict, whether two checks
// admitted the connection, then the log lines. Empty when seccomp is not
// available here.
std::string inSandbox(const Refusal& refusal) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return {};
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(out[0]);
        const auto firstArgument = static_cast<__u32>(refusal.firstArgument);
        const bool anyArgument = refusal.firstArgument < 0;
        sock_filter filter[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<__u32>(refusal.call), 0, 3),
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
            // For any first argument, both ways lead to the refusal.
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, firstArgument, 0,
                     static_cast<__u8>(anyArgument ? 0 : 1)),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | static_cast<__u32>(refusal.error)),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
            ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
            ::_exit(3);
        std::string report;
        setLogSink([&](std::string_view line) { report.append(line).append("\n"); });
        Listener listener;
        const int client = testkit::connectLoopback(listener.port);
        const int fd = listener.accept();
        std::string said;
        if (client >= 0 && fd >= 0) {
            PeerOwnerCheck first("first listener");
            PeerOwnerCheck second("second listener");
            const bool unchecked = first.lookUp(fd) == PeerOwnerCheck::Verdict::unchecked;
            said = std::string(unchecked ? "unchecked" : "checked") + "\n" +
                   (first.admit(fd) ? "admitted" : "refused") + "\n" +
                   (second.admit(fd) ? "admitted" : "refused") + "\n";
        }
        said += report;
        [[maybe_unused]] ssize_t written = ::write(out[1], said.data(), said.size());
        ::_exit(0);
    }
    ::close(out[1]);
    std::string said;
    char buffer[1024];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) said.append(buffer, n);
    ::close(out[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 3) return {};
    return said;
}

// Where the kernel refuses the lookup, connections are served as if there
// were no check, and the log says so once for the whole process.
TEST(PeerOwnerCheck, KernelThatRefusesDiagnosticsLeavesTheCheckOffAndSaysSoOnce) {
    const Refusal refusals[] = {
        {"no netlink sockets", SYS_socket, AF_NETLINK, EAFNOSUPPORT},
        {"the lookup is not permitted", SYS_sendto, -1, EPERM},
    };
    for (const Refusal& refusal : refusals) {
        SCOPED_TRACE(refusal.what);
        const std::string said = inSandbox(refusal);
        if (said.empty()) GTEST_SKIP() << "seccomp filters are not available here";
        std::vector<std::string> lines;
        for (std::size_t start = 0, end; (end = said.find('\n', start)) != std::string::npos;
             start = end + 1)
            lines.push_back(said.substr(start, end - start));
        ASSERT_EQ(lines.size(), 4u) << said;
        EXPECT_EQ(lines[0], "unchecked");
        EXPECT_EQ(lines[1], "admitted");
        EXPECT_EQ(lines[2], "admitted");
        EXPECT_NE(lines[3].find("the peer check is off"), std::string::npos) << lines[3];
    }
}

}  // namespace
}  // namespace tovren
