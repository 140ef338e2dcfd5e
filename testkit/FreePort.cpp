#include "testkit/FreePort.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>
#include <stdexcept>

namespace tovren::testkit {

namespace {

bool bindable(unsigned short port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

unsigned short freePort(unsigned short low, unsigned short high) {
    if (low == 0 || low > high) throw std::invalid_argument("freePort: empty range");
    // Random picks rather than a scan, so that test programs running side by
    // side rarely reach for the same port.
    static thread_local std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> pick(low, high);
    for (int attempt = 0; attempt < 200; ++attempt) {
        const auto port = static_cast<unsigned short>(pick(random));
        if (bindable(port)) return port;
    }
    throw std::runtime_error("no free loopback port");
}

}  // namespace tovren::testkit
