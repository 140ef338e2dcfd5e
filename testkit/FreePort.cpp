#include "testkit/FreePort.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>
#include <stdexcept>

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

}  // namespace

unsigned short freePort(unsigned short low, unsigned short high) {
    if (low == 0 || low > high) throw std::invalid_argument("freePort: empty range");
    // The kernel's own choice first: it hands out ports in turn, so test
    // programs running side by side rarely get the same one.
    for (int attempt = 0; attempt < 64; ++attempt) {
        const unsigned short port = bindOnce(0);
        if (port >= low && port <= high) return port;
    }
    // A range the kernel does not pick from: random ports in it.
    static thread_local std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> pick(low, high);
    for (int attempt = 0; attempt < 200; ++attempt) {
        const auto port = static_cast<unsigned short>(pick(random));
        if (bindOnce(port) == port) return port;
    }
    throw std::runtime_error("no free loopback port");
}

}  // namespace tovren::testkit
