#include "support/CurlCloseOnExec.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>

#include <cstdlib>
#include <mutex>
#include <set>

namespace tovren::curl {
namespace {

curl_socket_t openCloseOnExec(void*, curlsocktype, curl_sockaddr* address) {
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// The process's open descriptors that are not close-on-exec.
std::set<int> inheritable() {
    std::set<int> out;
    DIR* folder = ::opendir("/proc/self/fd");
    if (!folder) return out;
    while (const dirent* entry = ::readdir(folder)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
        const int fd = std::atoi(entry->d_name);
        if (fd == ::dirfd(folder)) continue;
        const int flags = ::fcntl(fd, F_GETFD);
        if (flags >= 0 && !(flags & FD_CLOEXEC)) out.insert(fd);
    }
    ::closedir(folder);
    return out;
}

}  // namespace

CURLcode openSocketsCloseOnExec(CURL* easy) {
    return curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &openCloseOnExec);
}

CURLM* makeMultiCloseOnExec() {
    // The wake-up pair is made inside curl_multi_init, out of reach of any
    // option: what became inheritable during the call is curl's. Marking a
    // descriptor another thread opened meanwhile is harmless, nothing in this
    // process means to hand one down.
    static std::mutex oneAtATime;
    std::lock_guard lock(oneAtATime);
    const std::set<int> before = inheritable();
    CURLM* multi = curl_multi_init();
    for (const int fd : inheritable())
        if (!before.count(fd)) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    return multi;
}

}  // namespace tovren::curl
