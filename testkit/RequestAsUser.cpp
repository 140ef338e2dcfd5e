/*
 * Sends raw bytes to a loopback port from a forked child that may run under another uid, and
 * brings the answer back through a pipe. The child does the switch, the connection and the
 * copying, and reports failure through its exit code. The parent drains the pipe first and reaps
 * the child after, since waiting first would block both once a long answer filled the pipe.
 */
#include "testkit/RequestAsUser.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace tovren::testkit {

bool runAsAnotherUserPossible() { return ::geteuid() == 0; }

std::optional<std::string> requestAsUser(uid_t uid, unsigned short port, std::string_view bytes) {
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0) return std::nullopt;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);

    const pid_t child = ::fork();
    if (child < 0) {
        ::close(pipe[0]);
        ::close(pipe[1]);
        return std::nullopt;
    }
    if (child == 0) {
        // Only async-signal-safe calls from here: the parent has threads.
        ::close(pipe[0]);
        // With the caller's own uid nothing is switched, so that case needs no root.
        if (uid != ::geteuid()) {
            const gid_t gid = static_cast<gid_t>(uid);
            // Groups go first and the uid last: having given up root, the child could no longer
            // change its groups.
            if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 ||
                ::setresuid(uid, uid, uid) != 0)
                ::_exit(3);
        }
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            ::_exit(4);
        timeval wait{30, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;  // a refused connection may be closed under the request
            sent += static_cast<std::size_t>(n);
        }
        char chunk[4096];
        for (;;) {
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) ::_exit(5);  // never closed
            if (n <= 0) break;
            if (::write(pipe[1], chunk, static_cast<std::size_t>(n)) != n) ::_exit(6);
        }
        ::_exit(0);
    }
    ::close(pipe[1]);
    std::string answer;
    char chunk[4096];
    for (;;) {
        const ssize_t n = ::read(pipe[0], chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        // End of file can come once the child exits, because the parent closed its own write end
        // above.
        if (n <= 0) break;
        answer.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(pipe[0]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // A failure in the child, codes 3 to 6 or a signal, drops what was already read.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return answer;
}

}  // namespace tovren::testkit
