#pragma once
// A loopback port that refuses connections and stays reserved: a socket is
// bound to it but never listens, so a connection attempt is refused at once
// and no test running alongside can start a listener there while it lives.
// For "nothing answers on this port" and for a peer that has been stopped.

namespace tovren::testkit {

class ClosedPort {
public:
    // On a free port.
    ClosedPort();
    // On `port`, which a listener of this test just gave up. Connections of
    // that listener may linger in TIME_WAIT; if the port cannot be bound
    // again, bound() is false and the port is merely closed.
    explicit ClosedPort(unsigned short port);
    ~ClosedPort();
    ClosedPort(const ClosedPort&) = delete;
    ClosedPort& operator=(const ClosedPort&) = delete;

    bool bound() const { return fd_ >= 0; }
    unsigned short port() const { return port_; }

private:
    int fd_ = -1;
    unsigned short port_ = 0;
};

}  // namespace tovren::testkit
