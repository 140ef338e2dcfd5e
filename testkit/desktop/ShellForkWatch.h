#pragma once
// GNOME Shell 43 starts ibus-daemon through GLib's fork-then-exec, with a
// JavaScript function to run in the child between the two. A fork taken
// while another of the shell's threads held GLib's type lock gives a child
// that waits on that lock for ever, before its exec; the shell, waiting for
// the exec, then never answers again. Later shells run that step in C. It
// comes at the shell's start, far more often on a busy machine (seen in 3 of
// 14 starts on two loaded cores).
//
// This watch ends such a child: one still running the shell's own program
// seconds after its fork. The shell's wait then ends as for a child that
// exec'd, and the shell goes on. Every other child of the shell leaves the
// shell's program at once.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace tovren::testkit {

class ShellForkWatch {
public:
    // Watches the processes running GNOME Shell's program among `started`
    // and its descendants (the shell itself, or the shell inside the
    // command that enters a Debian root).
    explicit ShellForkWatch(pid_t started,
                            std::chrono::milliseconds stuckAfter = std::chrono::seconds(5));
    ~ShellForkWatch();
    ShellForkWatch(const ShellForkWatch&) = delete;
    ShellForkWatch& operator=(const ShellForkWatch&) = delete;

    // How many stuck children it has ended so far.
    int ended() const;

private:
    void watch();

    const pid_t started_;
    const std::chrono::milliseconds stuckAfter_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    int ended_ = 0;
    std::thread thread_;
};

}  // namespace tovren::testkit
