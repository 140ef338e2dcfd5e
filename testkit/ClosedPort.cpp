/*
 * Reserves a port by binding without listening. Another process may take the number freePort
 * returned before it is bound here, so the default constructor tries up to 20 numbers before it
 * throws.
 */
#include "testkit/ClosedPort.h"

#include <unistd.h>

#include <stdexcept>

#include "testkit/FreePort.h"
#include "testkit/LoopbackSocket.h"

namespace tovren::testkit {

ClosedPort::ClosedPort() {
    for (int attempt = 0; attempt < 20 && fd_ < 0; ++attempt) {
        port_ = freePort();
        fd_ = bindLoopback(port_);
    }
    if (fd_ < 0) throw std::runtime_error("no loopback port could be reserved");
}

ClosedPort::ClosedPort(unsigned short port) : fd_(bindLoopback(port)), port_(port) {}

ClosedPort::~ClosedPort() {
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace tovren::testkit
