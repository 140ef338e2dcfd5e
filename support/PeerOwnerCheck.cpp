#include "support/PeerOwnerCheck.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "support/Log.h"
#include "support/RefusalLogLimit.h"

namespace tovren {
namespace {

std::atomic<bool> peerCheckSkipped{false};
std::once_flag peerCheckSaidOff;

// Connections asked about in one exchange with the kernel: a listener's
// accept burst fits, so a burst costs one send and one receive.
constexpr std::size_t peerCheckBatch = 64;
// Room for one answer: a header, inet_diag_msg and a few short attributes.
constexpr std::size_t peerCheckReplySlot = 512;

void sayPeerCheckOff(const std::string& why) {
    std::call_once(peerCheckSaidOff, [&] {
        logLine("the peer check is off: the kernel's socket diagnostics are not available (" + why +
                "); connections from every account of this machine are served");
    });
}

void sayPeerRefused(std::string line) {
    static std::mutex mutex;
    static RefusalLogLimit limit(5, std::chrono::minutes(1));
    std::optional<std::string> text;
    {
        std::lock_guard lock(mutex);
        text = limit.pass(std::move(line), RefusalLogLimit::Clock::now());
    }
    if (text) logLine(*text);
}

}  // namespace

// Address and port of one end of a TCP socket, as socket diagnostics name
// them (network byte order).
struct DiagEnd {
    int family = 0;
    __be32 address[4] = {};
    __be16 port = 0;
};

namespace {

bool diagEndFrom(const sockaddr_storage& storage, DiagEnd& end) {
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

bool diagnosticsRefused(int error) {
    return error == EAFNOSUPPORT || error == EPROTONOSUPPORT || error == EACCES || error == EPERM ||
           error == EOPNOTSUPP || error == EINVAL;
}

struct DiagRequest {
    nlmsghdr header;
    inet_diag_req_v2 request;
};
static_assert(sizeof(DiagRequest) == NLMSG_ALIGN(sizeof(DiagRequest)),
              "requests are sent back to back");

}  // namespace

// One exact lookup: the socket whose source is `from` and whose destination
// is `to`. `error` stays negative until the kernel has answered, then is 0
// (`found` filled) or an errno.
struct PeerOwnerCheck::Pending {
    DiagEnd from;
    DiagEnd to;
    int error = -1;
    inet_diag_msg found{};
};

PeerOwnerCheck::PeerOwnerCheck(std::string listener)
    : listener_(std::move(listener)), self_(::geteuid()) {}

PeerOwnerCheck::~PeerOwnerCheck() {
    if (netlink_ >= 0) ::close(netlink_);
}

void PeerOwnerCheck::skipForMeasurement() {
    peerCheckSkipped.store(true, std::memory_order_relaxed);
}

bool PeerOwnerCheck::open() {
    if (netlink_ >= 0) return true;
    netlink_ = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (netlink_ < 0) {
        const int error = errno;
        if (diagnosticsRefused(error)) {
            unavailable_ = true;
            sayPeerCheckOff(std::string("netlink: ") + std::strerror(error));
        }
        return false;  // otherwise out of descriptors or memory: refuse these
    }
    // The kernel answers while the request is sent; the time-out only keeps
    // a lost answer from stalling the listener.
    timeval wait{1, 0};
    ::setsockopt(netlink_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    // Room for the answers to a whole batch; the kernel may grant less, and
    // answers it then drops are asked for again one at a time.
    int room = static_cast<int>(peerCheckBatch * 4096);
    ::setsockopt(netlink_, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    return true;
}

// Reads the answers in one datagram; says how many asks they settle. A
// datagram cut short still carries the header and the owner, which is all
// that is read.
std::size_t PeerOwnerCheck::answerFrom(const char* datagram, std::size_t length,
                                       std::span<Pending> asks, unsigned first) {
    std::size_t settled = 0;
    std::size_t offset = 0;
    while (length - offset >= sizeof(nlmsghdr)) {
        const auto* header = reinterpret_cast<const nlmsghdr*>(datagram + offset);
        if (header->nlmsg_len < sizeof(nlmsghdr)) break;
        const std::size_t size = std::min<std::size_t>(header->nlmsg_len, length - offset);
        // A late answer to an earlier exchange falls outside this range.
        const unsigned index = header->nlmsg_seq - first;
        if (index < asks.size() && asks[index].error < 0) {
            Pending& item = asks[index];
            if (header->nlmsg_type == NLMSG_ERROR && size >= NLMSG_LENGTH(sizeof(nlmsgerr))) {
                const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
                item.error = error->error == 0 ? ENOENT : -error->error;
                ++settled;
            } else if (header->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
                       size >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
                std::memcpy(&item.found, NLMSG_DATA(header), sizeof item.found);
                item.error = 0;
                ++settled;
            }
        }
        offset += NLMSG_ALIGN(header->nlmsg_len);
        if (offset >= length) break;
    }
    return settled;
}

// All lookups of `asks` (at most one batch) in one send: the kernel works
// through every request of the message and queues one answer for each
// before the send returns, and one receive takes them all.
void PeerOwnerCheck::ask(std::span<Pending> asks) {
    const std::size_t count = asks.size();
    const unsigned first = sequence_ + 1;
    sequence_ += static_cast<unsigned>(count);

    std::array<DiagRequest, peerCheckBatch> requests{};
    for (std::size_t i = 0; i < count; ++i) {
        DiagRequest& message = requests[i];
        const Pending& item = asks[i];
        message.header.nlmsg_len = sizeof message;
        message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
        message.header.nlmsg_flags = NLM_F_REQUEST;
        message.header.nlmsg_seq = first + static_cast<unsigned>(i);
        message.request.sdiag_family = static_cast<__u8>(item.from.family);
        message.request.sdiag_protocol = IPPROTO_TCP;
        message.request.idiag_states = ~0u;
        message.request.id.idiag_sport = item.from.port;
        message.request.id.idiag_dport = item.to.port;
        std::memcpy(message.request.id.idiag_src, item.from.address, sizeof item.from.address);
        std::memcpy(message.request.id.idiag_dst, item.to.address, sizeof item.to.address);
        message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
        message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    }

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    ssize_t sent;
    do {
        sent = ::sendto(netlink_, requests.data(), count * sizeof(DiagRequest), 0,
                        reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) {
        const int error = errno;
        for (Pending& item : asks) item.error = error;
        return;
    }

    replies_.resize(peerCheckBatch * peerCheckReplySlot);
    std::array<iovec, peerCheckBatch> vectors{};
    std::array<mmsghdr, peerCheckBatch> messages{};
    std::size_t unsettled = count;
    bool lost = false;  // the kernel dropped answers: the receive buffer was full
    while (unsettled > 0) {
        const std::size_t want = std::min(unsettled, peerCheckBatch);
        for (std::size_t i = 0; i < want; ++i) {
            vectors[i] = {replies_.data() + i * peerCheckReplySlot, peerCheckReplySlot};
            messages[i] = {};
            messages[i].msg_hdr.msg_iov = &vectors[i];
            messages[i].msg_hdr.msg_iovlen = 1;
        }
        // Waits for the first answer only; after a loss, takes what is queued.
        const int got = ::recvmmsg(netlink_, messages.data(), static_cast<unsigned>(want),
                                   lost ? MSG_DONTWAIT : MSG_WAITFORONE, nullptr);
        if (got < 0) {
            if (errno == EINTR) continue;
            if (errno == ENOBUFS && !lost) {
                lost = true;
                continue;
            }
            if (lost) break;
            const int error = errno == EAGAIN || errno == EWOULDBLOCK ? ETIMEDOUT : errno;
            for (Pending& item : asks)
                if (item.error < 0) item.error = error;
            return;
        }
        for (int i = 0; i < got; ++i)
            unsettled -= std::min(unsettled, answerFrom(replies_.data() + i * peerCheckReplySlot,
                                                        messages[i].msg_len, asks, first));
    }
    if (!lost) return;
    for (Pending& item : asks) {
        if (item.error >= 0) continue;
        if (count > 1) {
            ask(std::span<Pending>(&item, 1));
        } else {
            item.error = ENOBUFS;
        }
    }
}

PeerOwnerCheck::Verdict PeerOwnerCheck::verdictOf(const Pending& asked) {
    if (unavailable_) return Verdict::unchecked;
    if (asked.error == 0) {
        // A socket in TIME_WAIT has no owner left; its peer is gone.
        if (asked.found.idiag_state == TCP_TIME_WAIT) return Verdict::gone;
        return asked.found.idiag_uid == self_ ? Verdict::thisUser : Verdict::otherUser;
    }
    if (asked.error == ENOENT) {
        // Either the peer has gone, or nothing here answers for TCP sockets
        // at all: our own end of the connection tells which.
        Pending own{asked.to, asked.from};
        ask(std::span<Pending>(&own, 1));
        if (own.error == ENOENT) {
            unavailable_ = true;
            sayPeerCheckOff("no TCP socket diagnostics");
            return Verdict::unchecked;
        }
        return Verdict::gone;
    }
    if (diagnosticsRefused(asked.error)) {
        unavailable_ = true;
        sayPeerCheckOff(std::string("lookup: ") + std::strerror(asked.error));
        return Verdict::unchecked;
    }
    return Verdict::gone;
}

void PeerOwnerCheck::lookUp(std::span<const Ends> connections, std::span<Verdict> verdicts) {
    for (std::size_t start = 0; start < connections.size(); start += peerCheckBatch) {
        const std::size_t end = std::min(connections.size(), start + peerCheckBatch);
        std::array<Pending, peerCheckBatch> asks{};
        std::array<std::size_t, peerCheckBatch> of{};  // the connection each ask is for
        std::size_t count = 0;
        for (std::size_t i = start; i < end; ++i) {
            DiagEnd local, peer;
            if (unavailable_) {
                verdicts[i] = Verdict::unchecked;
            } else if (!diagEndFrom(connections[i].local, local) ||
                       !diagEndFrom(connections[i].peer, peer) || local.family != peer.family) {
                verdicts[i] = Verdict::gone;
            } else {
                // The socket whose source is the peer's end and whose
                // destination is ours.
                asks[count] = Pending{peer, local};
                of[count++] = i;
            }
        }
        if (count == 0) continue;
        if (!open()) {
            for (std::size_t k = 0; k < count; ++k)
                verdicts[of[k]] = unavailable_ ? Verdict::unchecked : Verdict::gone;
            continue;
        }
        ask(std::span<Pending>(asks.data(), count));
        for (std::size_t k = 0; k < count; ++k) verdicts[of[k]] = verdictOf(asks[k]);
    }
}

PeerOwnerCheck::Verdict PeerOwnerCheck::lookUp(int fd) {
    Ends ends;
    socklen_t localLength = sizeof ends.local;
    socklen_t peerLength = sizeof ends.peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ends.local), &localLength) != 0 ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&ends.peer), &peerLength) != 0)
        return unavailable_ ? Verdict::unchecked : Verdict::gone;
    Verdict verdict = Verdict::gone;
    lookUp(std::span<const Ends>(&ends, 1), std::span<Verdict>(&verdict, 1));
    return verdict;
}

bool PeerOwnerCheck::admits(Verdict verdict) {
    switch (verdict) {
        case Verdict::thisUser:
        case Verdict::unchecked:
            return true;
        case Verdict::otherUser:
            sayPeerRefused(listener_ +
                           ": refused a connection from another account of this machine");
            return false;
        case Verdict::gone:
            return false;
    }
    return false;
}

void PeerOwnerCheck::admit(std::span<const Ends> connections, std::span<bool> admitted) {
    if (peerCheckSkipped.load(std::memory_order_relaxed)) {
        std::fill(admitted.begin(), admitted.end(), true);
        return;
    }
    for (std::size_t start = 0; start < connections.size(); start += peerCheckBatch) {
        const std::size_t count = std::min(peerCheckBatch, connections.size() - start);
        std::array<Verdict, peerCheckBatch> verdicts{};
        lookUp(connections.subspan(start, count), std::span<Verdict>(verdicts.data(), count));
        for (std::size_t i = 0; i < count; ++i) admitted[start + i] = admits(verdicts[i]);
    }
}

bool PeerOwnerCheck::admit(int fd) {
    if (peerCheckSkipped.load(std::memory_order_relaxed)) return true;
    return admits(lookUp(fd));
}

}  // namespace tovren
