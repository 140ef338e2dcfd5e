#pragma once
// Who is on the other end of an accepted loopback TCP connection. The
// loopback port is open to every account of the machine; a listener asks the
// kernel's socket diagnostics for the owner of the peer's socket and closes a
// connection from another account before reading a byte of it.
//
// One check per accepting thread or queue: it keeps one netlink socket and is
// not safe to share between threads.
#include <span>
#include <string>
#include <sys/socket.h>
#include <sys/types.h>
#include <vector>

namespace tovren {

class PeerOwnerCheck {
public:
    enum class Verdict {
        thisUser,   // the peer's socket belongs to this process's user
        otherUser,  // it belongs to another account
        gone,       // the peer's socket is closed or could not be found
        unchecked,  // socket diagnostics are not available here
    };

    // Both ends of an accepted connection as the listener already knows them
    // (the peer from accept, our end from the listener's own address): handed
    // in, they spare the check two system calls a connection.
    struct Ends {
        sockaddr_storage local{};
        sockaddr_storage peer{};
    };

    // `listener` names the listener in log lines ("local server").
    explicit PeerOwnerCheck(std::string listener);
    ~PeerOwnerCheck();
    PeerOwnerCheck(const PeerOwnerCheck&) = delete;
    PeerOwnerCheck& operator=(const PeerOwnerCheck&) = delete;

    // The owner of the peer of `fd`, a connected TCP socket on this machine.
    Verdict lookUp(int fd);
    // The owners of the peers of several connections, asked of the kernel in
    // one exchange: verdicts[i] is that of connections[i].
    void lookUp(std::span<const Ends> connections, std::span<Verdict> verdicts);

    // lookUp, with the log lines: true when the connection may be served.
    // A refusal is logged (at most a few lines a minute for the whole
    // process); a kernel without socket diagnostics is said once and every
    // connection is then served.
    bool admit(int fd);
    // The same for a burst of accepted connections: admitted[i] tells
    // whether connections[i] may be served.
    void admit(std::span<const Ends> connections, std::span<bool> admitted);

    // For the load bench only: every check of the process admits at once,
    // so the same binary can be measured with and without the lookup.
    static void skipForMeasurement();

private:
    struct Pending;
    bool open();
    void ask(std::span<Pending> asks);
    std::size_t answerFrom(const char* datagram, std::size_t length, std::span<Pending> asks,
                           unsigned first);
    Verdict verdictOf(const Pending& asked);
    bool admits(Verdict verdict);

    std::string listener_;
    int netlink_ = -1;
    bool unavailable_ = false;
    unsigned sequence_ = 0;
    uid_t self_;
    std::vector<char> replies_;  // receive buffers of one exchange, kept between them
};

}  // namespace tovren
