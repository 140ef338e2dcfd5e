#include "testkit/desktop/ShellForkWatch.h"

#include <signal.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "platform/ProcessInfo.h"

namespace tovren::testkit {

namespace {

std::vector<pid_t> childrenOf(pid_t pid) {
    std::vector<pid_t> children;
    std::error_code ec;
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
    // A process ends at any time: its folder may go while it is read, which
    // ends the listing rather than throwing on this thread.
    for (std::filesystem::directory_iterator task(tasks, ec), end; !ec && task != end;
         task.increment(ec)) {
        std::ifstream listed(task->path() / "children");
        for (pid_t child; listed >> child;) children.push_back(child);
    }
    return children;
}

bool runsTheShell(const std::optional<std::filesystem::path>& program) {
    return program && program->filename() == "gnome-shell";
}

// A child seen still in the shell's program: held by a pidfd from its first
// sight, so that a signal reaches this process and never one that took its
// id after it ended.
class Forked {
public:
    explicit Forked(pid_t pid)
        : handle_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))),
          seen_(std::chrono::steady_clock::now()) {}
    ~Forked() {
        if (handle_ >= 0) ::close(handle_);
    }
    Forked(Forked&& other) noexcept : handle_(std::exchange(other.handle_, -1)), seen_(other.seen_) {}
    Forked& operator=(Forked&&) = delete;

    // The process first seen still runs (so its id is still its own).
    bool running() const {
        if (handle_ < 0) return false;
        pollfd ended{handle_, POLLIN, 0};
        return ::poll(&ended, 1, 0) == 0;
    }
    std::chrono::steady_clock::duration age() const { return std::chrono::steady_clock::now() - seen_; }
    bool kill() const { return ::syscall(SYS_pidfd_send_signal, handle_, SIGKILL, nullptr, 0) == 0; }

private:
    int handle_;
    std::chrono::steady_clock::time_point seen_;
};

}  // namespace

ShellForkWatch::ShellForkWatch(pid_t started, std::chrono::milliseconds stuckAfter)
    : started_(started), stuckAfter_(stuckAfter), thread_([this] { watch(); }) {}

ShellForkWatch::~ShellForkWatch() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

int ShellForkWatch::ended() const {
    std::lock_guard lock(mutex_);
    return ended_;
}

void ShellForkWatch::watch() {
    std::map<pid_t, Forked> forks;
    std::unique_lock lock(mutex_);
    while (!wake_.wait_for(lock, std::chrono::milliseconds(250), [this] { return stopping_; })) {
        lock.unlock();
        std::map<pid_t, Forked> stillForked;
        int endedNow = 0;
        std::vector<pid_t> processes{started_};
        for (size_t next = 0; next < processes.size(); ++next) {
            const pid_t process = processes[next];
            const auto children = childrenOf(process);
            processes.insert(processes.end(), children.begin(), children.end());
            const auto program = ProcessInfo::executable(process);
            if (!runsTheShell(program)) continue;
            for (const pid_t child : children) {
                auto known = forks.find(child);
                Forked forked = known != forks.end() && known->second.running()
                                    ? std::move(known->second)
                                    : Forked(child);
                // Read once the process is held: while it runs, its id is its own.
                if (!forked.running() || ProcessInfo::executable(child) != program) continue;
                if (forked.age() >= stuckAfter_ && forked.kill()) {
                    std::fprintf(stderr,
                                 "GNOME Shell's child %d stayed in the shell's program for %lld ms "
                                 "(a fork stuck before its exec): ended it\n",
                                 static_cast<int>(child),
                                 static_cast<long long>(
                                     std::chrono::duration_cast<std::chrono::milliseconds>(
                                         forked.age())
                                         .count()));
                    ++endedNow;
                    continue;
                }
                stillForked.emplace(child, std::move(forked));
            }
        }
        forks = std::move(stillForked);
        lock.lock();
        ended_ += endedNow;
    }
}

}  // namespace tovren::testkit
