/*
 * Turns timer descriptors and a GIO file monitor into main-loop callbacks, each handed out as a
 * token that stops them when dropped or cancelled. Plain waits and ticks go through timerFd, and
 * ClockWatch uses it again for its midnight timer. A timer token and its event source share one
 * State, while ClockWatch gives its sources its own address and so has to detach them before it
 * goes.
 */
#include "app/blocker-host/GLibBlockerWaits.h"

#include <gio/gio.h>
#include <glib-unix.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <string>

#include "platform/GObjectPtr.h"
#include "support/Log.h"

namespace tovren {

namespace {

// Splits the wait into whole seconds and nanoseconds: 1.5 becomes 1 s and 500000000 ns. A negative
// wait counts as zero.
itimerspec after(double seconds) {
    itimerspec spec{};
    seconds = std::max(seconds, 0.0);
    spec.it_value.tv_sec = static_cast<time_t>(std::floor(seconds));
    spec.it_value.tv_nsec = static_cast<long>((seconds - std::floor(seconds)) * 1e9);
    // A zero value would disarm the timer: wait one nanosecond instead.
    if (spec.it_value.tv_sec == 0 && spec.it_value.tv_nsec == 0) spec.it_value.tv_nsec = 1;
    return spec;
}

// A main-loop source over a timer descriptor; removed and closed when the
// token is dropped or cancelled, or after a one-shot wait fired.
class TimerFdToken final : public BlockerWaitToken {
public:
    // Held by both the token and the event source, so it lives until both let go. An fd of -1 or a
    // source of 0 means there is nothing to release.
    struct State {
        int fd = -1;
        guint source = 0;
        bool oneShot = true;
        std::function<void()> work;
    };

    explicit TimerFdToken(std::shared_ptr<State> state) : state_(std::move(state)) {}
    ~TimerFdToken() override { cancel(); }
    void cancel() override { release(*state_); }

    // Resets each handle once it is given back, so a second call does nothing. The source goes
    // before the descriptor it polls is closed.
    static void release(State& state) {
        if (state.source != 0) g_source_remove(state.source);
        state.source = 0;
        if (state.fd >= 0) close(state.fd);
        state.fd = -1;
        state.work = nullptr;
    }

    static gboolean fired(gint fd, GIOCondition, gpointer data) {
        // A reference of its own: work may drop the token, which deletes the holder behind data,
        // yet state is read again after work returns.
        auto state = *static_cast<std::shared_ptr<State>*>(data);
        std::uint64_t expirations = 0;
        const ssize_t n = read(fd, &expirations, sizeof expirations);
        if (n < 0 && errno == EAGAIN) return G_SOURCE_CONTINUE;
        // Copied because release clears state->work, and the callback may cancel its own token
        // while it runs.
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

// A period of zero or less makes a one-shot wait. If no descriptor can be created, the token is
// inert and work never runs.
std::unique_ptr<BlockerWaitToken> timerFd(clockid_t clock, double first, double period,
                                          std::function<void()> work) {
    auto state = std::make_shared<TimerFdToken::State>();
    state->fd = timerfd_create(clock, TFD_NONBLOCK | TFD_CLOEXEC);
    state->oneShot = period <= 0;
    state->work = std::move(work);
    if (state->fd < 0) {
        logLine(std::string("blocker: no timer: ") + std::strerror(errno));
        return std::make_unique<TimerFdToken>(state);
    }
    itimerspec spec = after(first);
    if (period > 0) spec.it_interval = after(period).it_value;
    timerfd_settime(state->fd, 0, &spec, nullptr);
    // The source owns a heap copy of the shared pointer, which the destroy callback deletes when
    // the source is removed.
    state->source = g_unix_fd_add_full(
        G_PRIORITY_DEFAULT, state->fd, G_IO_IN, &TimerFdToken::fired,
        new std::shared_ptr<TimerFdToken::State>(state),
        [](gpointer data) { delete static_cast<std::shared_ptr<TimerFdToken::State>*>(data); });
    return std::make_unique<TimerFdToken>(state);
}

// Seconds until the next local midnight (at least one).
double secondsToLocalMidnight() {
    const time_t now = time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    local.tm_hour = 0;
    local.tm_min = 0;
    local.tm_sec = 0;
    // mktime carries the overflow: 31 January becomes the 32nd, then 1 February. At 23:59:30 the
    // result is 30.
    local.tm_mday += 1;
    // Lets mktime decide whether daylight saving holds at that midnight, which can differ from
    // now.
    local.tm_isdst = -1;
    const time_t midnight = mktime(&local);
    return std::max(1.0, std::difftime(midnight, now));
}

class ClockWatch final : public BlockerWaitToken {
public:
    explicit ClockWatch(std::function<void()> changed) : changed_(std::move(changed)) {
        armClockSet();
        armDay();
        folder_.reset(g_file_new_for_path("/etc"));
        monitor_.reset(
            g_file_monitor_directory(folder_.get(), G_FILE_MONITOR_WATCH_MOVES, nullptr, nullptr));
        if (monitor_) {
            g_signal_connect(monitor_.get(), "changed", G_CALLBACK(&ClockWatch::etcChanged), this);
        }
    }
    ~ClockWatch() override { cancel(); }

    // Can run twice, since every handle is reset. The signal handler is disconnected first because
    // it holds a raw pointer to this object.
    void cancel() override {
        if (monitor_) {
            g_signal_handlers_disconnect_by_data(monitor_.get(), this);
            g_file_monitor_cancel(monitor_.get());
        }
        monitor_.reset();
        clockSet_.reset();
        day_.reset();
        if (clockSource_ != 0) g_source_remove(clockSource_);
        clockSource_ = 0;
        if (clockFd_ >= 0) close(clockFd_);
        clockFd_ = -1;
        changed_ = nullptr;
    }

private:
    // A CLOCK_REALTIME timer at the far future whose read fails with
    // ECANCELED when someone sets the clock.
    void armClockSet() {
        clockFd_ = timerfd_create(CLOCK_REALTIME, TFD_NONBLOCK | TFD_CLOEXEC);
        if (clockFd_ < 0) return;
        rearmClockSet();
        clockSource_ = g_unix_fd_add(clockFd_, G_IO_IN, &ClockWatch::clockFired, this);
    }
    void rearmClockSet() {
        itimerspec spec{};
        spec.it_value.tv_sec = time(nullptr) + 10L * 365 * 24 * 3600;
        timerfd_settime(clockFd_, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &spec, nullptr);
    }
    static gboolean clockFired(gint fd, GIOCondition, gpointer data) {
        auto* self = static_cast<ClockWatch*>(data);
        std::uint64_t expirations = 0;
        // The read is what reports a set clock. Midnight is then a different distance away, so the
        // day timer is armed again before the callback hears of it.
        if (read(fd, &expirations, sizeof expirations) < 0 && errno == ECANCELED) {
            self->rearmClockSet();
            self->armDay();
            self->notify();
        } else {
            self->rearmClockSet();
        }
        return G_SOURCE_CONTINUE;
    }
    void armDay() {
        // Assigning day_ cancels the previous timer, so one is pending at most. This also works
        // from inside that timer's own callback, because fired runs a copy of the work. Arming
        // before notify means a callback that cancels the watch leaves no new timer behind.
        day_ = timerFd(CLOCK_BOOTTIME, secondsToLocalMidnight(), 0, [this] {
            armDay();
            notify();
        });
    }
    static void etcChanged(GFileMonitor*, GFile* file, GFile* other, GFileMonitorEvent,
                           gpointer data) {
        auto* self = static_cast<ClockWatch*>(data);
        // A rename reports two files, and either may be the zone file. The first match returns, so
        // one event notifies once.
        for (GFile* f : {file, other}) {
            if (!f) continue;
            GCharPtr name(g_file_get_basename(f));
            if (name && (std::strcmp(name.get(), "localtime") == 0 ||
                         std::strcmp(name.get(), "timezone") == 0)) {
                // Must precede armDay, which computes local midnight from the process's zone.
                tzset();
                self->armDay();
                self->notify();
                return;
            }
        }
    }
    void notify() {
        // Calls a copy, since the callback may cancel the watch and so clear changed_.
        if (auto changed = changed_) changed();
    }

    std::function<void()> changed_;
    int clockFd_ = -1;
    guint clockSource_ = 0;
    std::unique_ptr<BlockerWaitToken> clockSet_;
    std::unique_ptr<BlockerWaitToken> day_;
    GObjectPtr<GFile> folder_;
    GObjectPtr<GFileMonitor> monitor_;
};

}  // namespace

std::unique_ptr<BlockerWaitToken> ContinuousBlockerWait::wait(double seconds,
                                                              std::function<void()> then) {
    // CLOCK_BOOTTIME also counts time spent suspended, so a wait that ends during sleep is due on
    // waking.
    return timerFd(CLOCK_BOOTTIME, seconds, 0, std::move(then));
}

std::unique_ptr<BlockerWaitToken> GLibBlockerTimers::every(double seconds,
                                                           std::function<void()> tick) {
    // The first tick comes after one full period. CLOCK_MONOTONIC stands still during suspend, so
    // sleep adds no ticks.
    return timerFd(CLOCK_MONOTONIC, seconds, seconds, std::move(tick));
}

std::unique_ptr<BlockerWaitToken> SystemBlockerClockEvents::watch(std::function<void()> changed) {
    return std::make_unique<ClockWatch>(std::move(changed));
}

}  // namespace tovren
