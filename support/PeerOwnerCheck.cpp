#include "support/PeerOwnerCheck.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

#include "support/Log.h"

namespace tovren {
namespace {

std::atomic<bool> skipped{false};
std::once_flag saidOff;

void sayOff(const std::string& why) {
    std::call_once(saidOff, [&] {
        logLine("the peer check is off: the kernel's socket diagnostics are not available (" +
                why + "); connections from every account of this machine are served");
    });
}

// A refusal is worth a line, but another account must not be able to fill
// the log: a few lines a minute, and a count of the ones left out.
void sayRefused(const std::string& line) {
    using Clock = std::chrono::steady_clock;
    constexpr int linesPerWindow = 5;
    constexpr auto window = std::chrono::minutes(1);
    static std::mutex mutex;
    static Clock::time_point windowStart;
    static int lines = 0;
    static unsigned long unsaid = 0;

    std::string text;
    {
        std::lock_guard lock(mutex);
        const auto now = Clock::now();
        if (lines == 0 || now - windowStart >= window) {
            windowStart = now;
            lines = 0;
        }
        if (lines >= linesPerWindow) {
            ++unsaid;
            return;
        }
        ++lines;
        text = line;
        if (unsaid > 0) {
            text += " (" + std::to_string(unsaid) + " more refused without a line)";
            unsaid = 0;
        }
    }
    logLine(text);
}

// Address and port of one end of a TCP socket, as socket diagnostics name
// them (network byte order).
struct End {
    int family = 0;
    __be32 address[4] = {};
    __be16 port = 0;
};

bool endOf(int fd, bool peer, End& end) {
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    auto* address = reinterpret_cast<sockaddr*>(&storage);
    if ((peer ? ::getpeername(fd, address, &length) : ::getsockname(fd, address, &length)) != 0)
        return false;
    end.family = storage.ss_family;
    if (storage.ss_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(storage);
        std::memcpy(end.address, &in.sin_addr, sizeof in.sin_addr);
        end.port = in.sin_port;
        return true;
    }
    if (storage.ss_family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(storage);
        std::memcpy(end.address, &in6.sin6_addr, sizeof in6.sin6_addr);
        end.port = in6.sin6_port;
        return true;
    }
    return false;
}

bool refusesDiagnostics(int error) {
    return error == EAFNOSUPPORT || error == EPROTONOSUPPORT || error == EACCES ||
           error == EPERM || error == EOPNOTSUPP || error == EINVAL;
}

}  // namespace

PeerOwnerCheck::PeerOwnerCheck(std::string listener)
    : listener_(std::move(listener)), self_(::geteuid()) {}

PeerOwnerCheck::~PeerOwnerCheck() {
    if (netlink_ >= 0) ::close(netlink_);
}

void PeerOwnerCheck::skipForMeasurement() { skipped.store(true, std::memory_order_relaxed); }

PeerOwnerCheck::Verdict PeerOwnerCheck::lookUp(int fd) {
    if (unavailable_) return Verdict::unchecked;
    End local, peer;
    if (!endOf(fd, false, local) || !endOf(fd, true, peer) || local.family != peer.family)
        return Verdict::gone;

    if (netlink_ < 0) {
        netlink_ = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
        if (netlink_ < 0) {
            const int error = errno;
            if (refusesDiagnostics(error)) {
                unavailable_ = true;
                sayOff(std::string("netlink: ") + std::strerror(error));
                return Verdict::unchecked;
            }
            return Verdict::gone;  // out of descriptors or memory: refuse this one
        }
        // The kernel answers while the request is sent; the time-out only
        // keeps a lost answer from stalling the listener.
        timeval wait{1, 0};
        ::setsockopt(netlink_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    }

    // One exact lookup: the socket whose source is the peer's end and whose
    // destination is ours.
    auto ask = [&](const End& from, const End& to, inet_diag_msg& found) -> int {
        struct {
            nlmsghdr header;
            inet_diag_req_v2 request;
        } message{};
        message.header.nlmsg_len = sizeof message;
        message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
        message.header.nlmsg_flags = NLM_F_REQUEST;
        message.header.nlmsg_seq = ++sequence_;
        message.request.sdiag_family = static_cast<__u8>(from.family);
        message.request.sdiag_protocol = IPPROTO_TCP;
        message.request.idiag_states = ~0u;
        message.request.id.idiag_sport = from.port;
        message.request.id.idiag_dport = to.port;
        std::memcpy(message.request.id.idiag_src, from.address, sizeof from.address);
        std::memcpy(message.request.id.idiag_dst, to.address, sizeof to.address);
        message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
        message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

        sockaddr_nl kernel{};
        kernel.nl_family = AF_NETLINK;
        ssize_t sent;
        do {
            sent = ::sendto(netlink_, &message, sizeof message, 0,
                            reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
        } while (sent < 0 && errno == EINTR);
        if (sent < 0) return errno;

        alignas(nlmsghdr) char buffer[8192];
        for (;;) {
            const ssize_t got = ::recv(netlink_, buffer, sizeof buffer, 0);
            if (got < 0) {
                if (errno == EINTR) continue;
                return errno == EAGAIN || errno == EWOULDBLOCK ? ETIMEDOUT : errno;
            }
            int length = static_cast<int>(got);
            for (auto* header = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(header, length);
                 header = NLMSG_NEXT(header, length)) {
                if (header->nlmsg_seq != sequence_) continue;  // a late answer to an earlier ask
                if (header->nlmsg_type == NLMSG_ERROR) {
                    const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
                    return error->error == 0 ? ENOENT : -error->error;
                }
                if (header->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
                    header->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
                    std::memcpy(&found, NLMSG_DATA(header), sizeof found);
                    return 0;
                }
            }
        }
    };

    inet_diag_msg found{};
    const int error = ask(peer, local, found);
    if (error == 0) {
        // A socket in TIME_WAIT has no owner left; its peer is gone.
        if (found.idiag_state == TCP_TIME_WAIT) return Verdict::gone;
        return found.idiag_uid == self_ ? Verdict::thisUser : Verdict::otherUser;
    }
    if (error == ENOENT) {
        // Either the peer has gone, or nothing here answers for TCP sockets
        // at all: our own end of the connection tells which.
        inet_diag_msg own{};
        const int again = ask(local, peer, own);
        if (again == 0) return Verdict::gone;
        if (again == ENOENT) {
            unavailable_ = true;
            sayOff("no TCP socket diagnostics");
            return Verdict::unchecked;
        }
        return Verdict::gone;
    }
    if (refusesDiagnostics(error)) {
        unavailable_ = true;
        sayOff(std::string("lookup: ") + std::strerror(error));
        return Verdict::unchecked;
    }
    return Verdict::gone;
}

bool PeerOwnerCheck::admit(int fd) {
    if (skipped.load(std::memory_order_relaxed)) return true;
    switch (lookUp(fd)) {
        case Verdict::thisUser:
        case Verdict::unchecked:
            return true;
        case Verdict::otherUser:
            sayRefused(listener_ + ": refused a connection from another account of this machine");
            return false;
        case Verdict::gone:
            return false;
    }
    return false;
}

}  // namespace tovren
