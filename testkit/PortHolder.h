#pragma once
// A loopback socket bound and listening on a port, for tests that need a port
// taken (by another program, say) or a listener of their own to accept on.

namespace tovren::testkit {

class PortHolder {
public:
    // On `wanted`, or on a port the kernel picks when it is 0. Like the
    // application's listener it sets SO_REUSEADDR: a connection of the port
    // that still lingers in TIME_WAIT does not count as the port being taken,
    // a socket listening on it does.
    explicit PortHolder(unsigned short wanted = 0, int backlog = 16);
    ~PortHolder();
    PortHolder(const PortHolder&) = delete;
    PortHolder& operator=(const PortHolder&) = delete;

    // Whether the bind and the listen succeeded.
    bool bound() const { return bound_; }
    unsigned short port() const { return port_; }
    int fd() const { return fd_; }

private:
    int fd_ = -1;
    bool bound_ = false;
    unsigned short port_ = 0;
};

}  // namespace tovren::testkit
