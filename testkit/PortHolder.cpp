/*
 * Binds through bindLoopback, listens, then reads back the port; a failure shows in bound() rather
 * than as an exception.
 */
#include "testkit/PortHolder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "testkit/LoopbackSocket.h"

namespace tovren::testkit {

PortHolder::PortHolder(unsigned short wanted, int backlog) {
    fd_ = bindLoopback(wanted);
    if (fd_ < 0) return;
    bound_ = ::listen(fd_, backlog) == 0;
    // Asked of the kernel because `wanted` may be 0.
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port_ = ntohs(address.sin_port);
}

PortHolder::~PortHolder() {
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace tovren::testkit
