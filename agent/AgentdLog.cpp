#include "agent/AgentdLog.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace tovren::AgentdLog {

void append(std::string_view text, const std::filesystem::path& file, SystemTime at) {
    std::error_code ignored;
    std::filesystem::create_directories(file.parent_path(), ignored);
    int fd;
    do {
        fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return;
    std::string line = iso8601::formatFractional(at);
    line += ' ';
    line += text;
    line += '\n';
    // One write keeps concurrent writers' lines whole (O_APPEND); a short or
    // failed write is not reported.
    ssize_t written;
    do {
        written = ::write(fd, line.data(), line.size());
    } while (written < 0 && errno == EINTR);
    ::close(fd);
}

}  // namespace tovren::AgentdLog
