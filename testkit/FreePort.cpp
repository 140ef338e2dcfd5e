#include "testkit/FreePort.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>
#include <sys/file.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace tovren::testkit {

namespace {

// Binds a loopback socket to `port` (0: the kernel picks) and answers the
// port bound, or 0 when the bind failed. The socket is closed again.
unsigned short bindOnce(unsigned short port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    unsigned short bound = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        socklen_t length = sizeof address;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            bound = ntohs(address.sin_port);
    }
    ::close(fd);
    return bound;
}

// The kernel's ephemeral range: the local ports of outgoing connections and
// of sockets bound to port 0 come from it.
std::pair<int, int> ephemeralRange() {
    std::ifstream file("/proc/sys/net/ipv4/ip_local_port_range");
    int first = 32768;
    int last = 60999;
    file >> first >> last;
    return {first, last};
}

// The ports handed to tests on this machine lately, kept in a shared file
// under a lock: a test program running alongside may be between its check
// and its own bind on a port, or may have stopped a listener and count on
// the port staying closed, so a port is not handed out twice within a
// while. Without the file (an unwritable temporary folder) every port is
// fair game.
class RecentPorts {
public:
    RecentPorts() {
        const auto path = std::filesystem::temp_directory_path() / "tovren-testkit-ports";
        fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (fd_ < 0 || ::flock(fd_, LOCK_EX) != 0) return;
        std::string text;
        char buffer[4096];
        ssize_t got = 0;
        while ((got = ::pread(fd_, buffer, sizeof buffer, static_cast<off_t>(text.size()))) > 0)
            text.append(buffer, static_cast<std::size_t>(got));
        std::istringstream lines(text);
        long long when = 0;
        int port = 0;
        const long long now = seconds();
        while (lines >> port >> when)
            if (now - when < keptFor) given_[port] = when;
    }
    ~RecentPorts() {
        if (fd_ < 0) return;
        std::string text;
        for (const auto& [port, when] : given_)
            text += std::to_string(port) + " " + std::to_string(when) + "\n";
        if (::ftruncate(fd_, 0) == 0) {
            const ssize_t ignored = ::pwrite(fd_, text.data(), text.size(), 0);
            (void)ignored;
        }
        ::close(fd_);  // lets the lock go
    }
    RecentPorts(const RecentPorts&) = delete;
    RecentPorts& operator=(const RecentPorts&) = delete;

    bool recent(unsigned short port) const { return given_.count(port) > 0; }
    void give(unsigned short port) { given_[port] = seconds(); }

private:
    static constexpr long long keptFor = 120;
    static long long seconds() {
        return std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    }
    int fd_ = -1;
    std::map<int, long long> given_;
};

}  // namespace

unsigned short freePort(unsigned short low, unsigned short high) {
    if (low == 0 || low > high) throw std::invalid_argument("freePort: empty range");
    // A port outside the ephemeral range: between this check and the test's
    // own bind, no outgoing connection of a test running alongside can take
    // it as its local port, and no listener bound to port 0 can land on it.
    const auto [first, last] = ephemeralRange();
    std::vector<unsigned short> outside;
    for (int port = low; port <= high; ++port)
        if (port < first || port > last) outside.push_back(static_cast<unsigned short>(port));
    static thread_local std::mt19937 random(std::random_device{}());
    if (!outside.empty()) {
        RecentPorts recent;
        std::uniform_int_distribution<std::size_t> pick(0, outside.size() - 1);
        for (int attempt = 0; attempt < 400; ++attempt) {
            const unsigned short port = outside[pick(random)];
            // Late attempts take a recent port rather than none.
            if (attempt < 300 && recent.recent(port)) continue;
            if (bindOnce(port) != port) continue;
            recent.give(port);
            return port;
        }
    }
    // The whole range is ephemeral: the kernel's own choice, which it hands
    // out in turn, then random ports.
    for (int attempt = 0; attempt < 64; ++attempt) {
        const unsigned short port = bindOnce(0);
        if (port >= low && port <= high) return port;
    }
    std::uniform_int_distribution<int> pick(low, high);
    for (int attempt = 0; attempt < 200; ++attempt) {
        const auto port = static_cast<unsigned short>(pick(random));
        if (bindOnce(port) == port) return port;
    }
    throw std::runtime_error("no free loopback port");
}

}  // namespace tovren::testkit
