/*
 * Ties itself to one process in the constructor, then signals it or waits for its end. The process
 * is kept only if its environment names the given bus as its starter; otherwise pid_ stays 0 and
 * both operations return false. They work through the process descriptor where there is one, else
 * through the number and /proc.
 */
#include "testkit/BusStartedProcess.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <thread>

namespace tovren::testkit {

namespace {

// The environment is a run of NUL-terminated entries. Whole entries are compared, so a longer
// address that merely begins with busAddress does not match. An unreadable file gives an empty
// text and thus false.
bool startedBy(pid_t pid, const std::string& busAddress) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
    const std::string variables((std::istreambuf_iterator<char>(file)),
                                std::istreambuf_iterator<char>());
    const std::string startedHere = "DBUS_STARTER_ADDRESS=" + busAddress;
    for (std::size_t at = 0; at < variables.size();) {
        const std::size_t end = variables.find('\0', at);
        const std::size_t stop = end == std::string::npos ? variables.size() : end;
        if (variables.compare(at, stop - at, startedHere) == 0) return true;
        at = stop + 1;
    }
    return false;
}

bool endedOrZombie(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    // No stat line means the process is gone, which counts as ended.
    if (!std::getline(stat, line)) return true;
    const auto close = line.rfind(')');
    return close != std::string::npos && line.compare(close + 1, 3, " Z ") == 0;
}

}  // namespace

BusStartedProcess::BusStartedProcess(pid_t pid, const std::string& busAddress) {
    if (pid <= 0 || busAddress.empty()) return;
    // Held first, then checked: the descriptor names the process that was
    // checked, whatever number it has later.
    handle_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    // Only ENOSYS leads on to the fallback by number. Other errors, such as a process that no
    // longer exists, leave nothing held.
    if (handle_ < 0 && errno != ENOSYS) return;
    if (startedBy(pid, busAddress)) {
        pid_ = pid;
    } else if (handle_ >= 0) {
        ::close(handle_);
        handle_ = -1;
    }
}

BusStartedProcess::~BusStartedProcess() {
    if (handle_ >= 0) ::close(handle_);
}

bool BusStartedProcess::signal(int number) {
    if (pid_ <= 0) return false;
    if (handle_ >= 0) return ::syscall(SYS_pidfd_send_signal, handle_, number, nullptr, 0) == 0;
    return ::kill(pid_, number) == 0;
}

bool BusStartedProcess::waitEnded(std::chrono::milliseconds limit) {
    if (pid_ <= 0) return false;
    if (handle_ >= 0) {
        // The descriptor turns readable when the process has ended.
        pollfd wait{handle_, POLLIN, 0};
        return ::poll(&wait, 1, static_cast<int>(limit.count())) == 1;
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!endedOrZombie(pid_)) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace tovren::testkit
