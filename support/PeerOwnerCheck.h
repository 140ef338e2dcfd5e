#pragma once
// Who is on the other end of an accepted loopback TCP connection. The
// loopback port is open to every account of the machine; a listener asks the
// kernel's socket diagnostics for the owner of the peer's socket and closes a
// connection from another account before reading a byte of it.
//
// One check per accepting thread or queue: it keeps one netlink socket and is
// not safe to share between threads.
#include <string>
#include <sys/types.h>

namespace tovren {

class PeerOwnerCheck {
public:
    enum class Verdict {
        thisUser,   // the peer's socket belongs to this process's user
        otherUser,  // it belongs to another account
        gone,       // the peer's socket is closed or could not be found
        unchecked,  // socket diagnostics are not available here
    };

    // `listener` names the listener in log lines ("local server").
    explicit PeerOwnerCheck(std::string listener);
    ~PeerOwnerCheck();
    PeerOwnerCheck(const PeerOwnerCheck&) = delete;
    PeerOwnerCheck& operator=(const PeerOwnerCheck&) = delete;

    // The owner of the peer of `fd`, a connected TCP socket on this machine.
    Verdict lookUp(int fd);

    // lookUp, with the log lines: true when the connection may be served.
    // A refusal is logged (at most a few lines a minute for the whole
    // process); a kernel without socket diagnostics is said once and every
    // connection is then served.
    bool admit(int fd);

    // For the load bench only: every check of the process admits at once,
    // so the same binary can be measured with and without the lookup.
    static void skipForMeasurement();

private:
    std::string listener_;
    int netlink_ = -1;
    bool unavailable_ = false;
    unsigned sequence_ = 0;
    uid_t self_;
};

}  // namespace tovren
