#include "testkit/ClosedPort.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "testkit/FreePort.h"

namespace tovren::testkit {

namespace {

int bindWithoutListening(unsigned short port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // Lets the bind pass connections of an earlier listener still in
    // TIME_WAIT; a socket listening on the port still refuses it.
    const int reuse = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

ClosedPort::ClosedPort() {
    for (int attempt = 0; attempt < 20 && fd_ < 0; ++attempt) {
        port_ = freePort();
        fd_ = bindWithoutListening(port_);
    }
    if (fd_ < 0) throw std::runtime_error("no loopback port could be reserved");
}

ClosedPort::ClosedPort(unsigned short port) : fd_(bindWithoutListening(port)), port_(port) {}

ClosedPort::~ClosedPort() {
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace tovren::testkit
