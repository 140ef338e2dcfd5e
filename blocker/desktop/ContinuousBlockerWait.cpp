/*
 * Runs a piece of work once after a number of seconds, counting time spent asleep. The token from
 * wait owns a kernel timer and the GLib source that watches it, and the default main loop runs the
 * work on expiry. Dropping the token earlier means the work does not run.
 */
#include <glib-unix.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <utility>

#include "blocker/desktop/BlockerWait.h"

namespace tovren {
namespace {

// GLib holds a plain pointer to this object, so it must stay at one address until the source is
// gone.
class TimerToken final : public BlockerWaitToken {
public:
    TimerToken(double seconds, std::function<void()> then) : then_(std::move(then)) {
        fd_ = timerfd_create(CLOCK_BOOTTIME, TFD_NONBLOCK | TFD_CLOEXEC);
        if (fd_ < 0) return;
        // A zero value would disarm the timer: the shortest wait is 1 ns.
        const double clamped = std::max(seconds, 1e-9);
        itimerspec when{};
        // 1.5 s becomes 1 second and 500,000,000 ns.
        when.it_value.tv_sec = static_cast<time_t>(std::floor(clamped));
        when.it_value.tv_nsec = static_cast<long>((clamped - std::floor(clamped)) * 1e9);
        if (when.it_value.tv_sec == 0 && when.it_value.tv_nsec == 0) when.it_value.tv_nsec = 1;
        timerfd_settime(fd_, 0, &when, nullptr);
        source_ = g_unix_fd_add(fd_, G_IO_IN, fired, this);
    }
    ~TimerToken() override { cancel(); }

    void cancel() override {
        // The source goes before the descriptor, so the loop never polls a closed one. Resetting
        // the fields makes a second call do nothing.
        if (source_) g_source_remove(source_);
        source_ = 0;
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
        then_ = nullptr;
    }

private:
    static gboolean fired(gint fd, GIOCondition, gpointer data) {
        auto* token = static_cast<TimerToken*>(data);
        std::uint64_t expirations = 0;
        if (read(fd, &expirations, sizeof expirations) < 0) return G_SOURCE_CONTINUE;
        // The source ends here; the work may drop this token.
        token->source_ = 0;
        close(token->fd_);
        token->fd_ = -1;
        // Moved into a local first, so the function outlives its own call even if the work
        // destroys the token.
        if (auto then = std::exchange(token->then_, nullptr)) then();
        return G_SOURCE_REMOVE;
    }

    std::function<void()> then_;
    int fd_ = -1;
    guint source_ = 0;
};

}  // namespace

std::unique_ptr<BlockerWaitToken> ContinuousBlockerWait::wait(double seconds,
                                                              std::function<void()> then) {
    return std::make_unique<TimerToken>(seconds, std::move(then));
}

}  // namespace tovren
