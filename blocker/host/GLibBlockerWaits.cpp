/*
 * Gives the blocker its repeating timer and its news of clock changes, both as tokens that stop
 * the work when cancelled or dropped. A timer is a timerfd watched by the GLib main loop: the
 * descriptor becomes readable, fired() reads it and runs the work. Token and loop source share one
 * State, so either may go first. Clock changes come from SystemChangeMonitor, owned by its token.
 */
#include "blocker/host/GLibBlockerWaits.h"

#include <glib-unix.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <string>

#include "platform/SystemChangeMonitor.h"
#include "support/Log.h"

namespace tovren {

namespace {

itimerspec after(double seconds) {
    itimerspec when{};
    // Splits into whole seconds and nanoseconds: 1.25 gives 1 s and 250000000 ns. A negative wait
    // is treated as zero.
    seconds = std::max(seconds, 0.0);
    when.it_value.tv_sec = static_cast<time_t>(std::floor(seconds));
    when.it_value.tv_nsec = static_cast<long>((seconds - std::floor(seconds)) * 1e9);
    // A zero value would disarm the timer: wait one nanosecond instead.
    if (when.it_value.tv_sec == 0 && when.it_value.tv_nsec == 0) when.it_value.tv_nsec = 1;
    return when;
}

// A main-loop source over a timer descriptor; removed and closed when the
// token is dropped or cancelled, or after a one-shot wait fired.
class TimerFdToken final : public BlockerWaitToken {
public:
    struct State {
        int fd = -1;
        guint source = 0;
        bool oneShot = true;
        std::function<void()> work;
    };

    explicit TimerFdToken(std::shared_ptr<State> state) : state_(std::move(state)) {}
    ~TimerFdToken() override { cancel(); }
    void cancel() override { release(*state_); }

    // May be called repeatedly, as each part is reset once released. The source goes before its
    // descriptor is closed, so the loop never polls a closed or reused number. Removing the source
    // frees its share of the State, so the caller must hold another.
    static void release(State& state) {
        if (state.source != 0) g_source_remove(state.source);
        state.source = 0;
        if (state.fd >= 0) close(state.fd);
        state.fd = -1;
        state.work = nullptr;
    }

    static gboolean fired(gint fd, GIOCondition, gpointer data) {
        // A copy of the shared pointer, since the work may drop the token and with it the source
        // that owns `data`.
        auto state = *static_cast<std::shared_ptr<State>*>(data);
        std::uint64_t expirations = 0;
        // Reading clears the count and makes the descriptor unreadable again. Several expirations
        // missed by a busy loop lead to one run of the work.
        const ssize_t n = read(fd, &expirations, sizeof expirations);
        if (n < 0 && errno == EAGAIN) return G_SOURCE_CONTINUE;
        // Copied because release() empties state->work, here for a one-shot wait or from within
        // the work when it cancels its own token.
        auto work = state->work;
        if (state->oneShot) {
            // Returning G_SOURCE_REMOVE removes the source itself.
            state->source = 0;
            release(*state);
        }
        if (work) work();
        return state->oneShot ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
    }

private:
    std::shared_ptr<State> state_;
};

std::unique_ptr<BlockerWaitToken> timerFd(clockid_t clock, double first, double period,
                                          std::function<void()> work) {
    auto state = std::make_shared<TimerFdToken::State>();
    state->fd = timerfd_create(clock, TFD_NONBLOCK | TFD_CLOEXEC);
    state->oneShot = period <= 0;
    state->work = std::move(work);
    if (state->fd < 0) {
        logLine(std::string("blocker: no timer: ") + std::strerror(errno));
        // The token holds no descriptor and no source, so cancelling it is harmless; the work
        // never runs.
        return std::make_unique<TimerFdToken>(state);
    }
    itimerspec when = after(first);
    // The first wait and the interval are set apart; without an interval the descriptor fires
    // once.
    if (period > 0) when.it_interval = after(period).it_value;
    timerfd_settime(state->fd, 0, &when, nullptr);
    // The source gets its own heap-held share of the State, deleted by the callback below when the
    // source is destroyed.
    state->source = g_unix_fd_add_full(
        G_PRIORITY_DEFAULT, state->fd, G_IO_IN, &TimerFdToken::fired,
        new std::shared_ptr<TimerFdToken::State>(state),
        [](gpointer data) { delete static_cast<std::shared_ptr<TimerFdToken::State>*>(data); });
    return std::make_unique<TimerFdToken>(state);
}

// The platform's monitor of clock, zone and day changes, for as long as the
// token lives.
class ClockWatch final : public BlockerWaitToken {
public:
    explicit ClockWatch(std::function<void()> changed) {
        auto notify = [changed] {
            if (changed) changed();
        };
        SystemChangeMonitor::Options options;
        // Waking is the shell's to tell (it refreshes the host).
        options.watchSleep = false;
        // One function serves three kinds of change, so the receiver is not told which occurred;
        // the first handler is left unset.
        monitor_ = std::make_unique<SystemChangeMonitor>(
            SystemChangeMonitor::Handlers{nullptr, notify, notify, notify}, std::move(options));
    }
    void cancel() override { monitor_.reset(); }

private:
    std::unique_ptr<SystemChangeMonitor> monitor_;
};

}  // namespace

std::unique_ptr<BlockerWaitToken> GLibBlockerTimers::every(double seconds,
                                                           std::function<void()> tick) {
    // The monotonic clock is not moved when the wall clock is set, so ticks keep their spacing.
    return timerFd(CLOCK_MONOTONIC, seconds, seconds, std::move(tick));
}

std::unique_ptr<BlockerWaitToken> SystemBlockerClockEvents::watch(std::function<void()> changed) {
    return std::make_unique<ClockWatch>(std::move(changed));
}

}  // namespace tovren
