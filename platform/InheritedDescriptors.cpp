/*
 * Walks the process's own open descriptors and marks those above stderr close-on-exec, so that
 * programs it executes later do not inherit them.
 */
#include "platform/InheritedDescriptors.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

namespace tovren {

void closeInheritedDescriptorsOnExec() {
    DIR* folder = ::opendir("/proc/self/fd");
    if (!folder) return;
    while (const dirent* entry = ::readdir(folder)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
        const int fd = std::atoi(entry->d_name);
        // Descriptors 0, 1 and 2 stay as they are for the executed program; the one used for this
        // listing is closed below.
        if (fd <= STDERR_FILENO || fd == ::dirfd(folder)) continue;
        const int flags = ::fcntl(fd, F_GETFD);
        if (flags >= 0 && !(flags & FD_CLOEXEC)) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
    ::closedir(folder);
}

}  // namespace tovren
