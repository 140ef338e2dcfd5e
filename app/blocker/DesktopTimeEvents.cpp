/*
 * Gathers several main-loop sources into two hooks, one for waking and one for clock changes.
 * Setting the clock, replacing the zone file and passing midnight all lead to State::clockChanged,
 * which refreshes the zone, arms the next midnight and then calls the hook. The sources hold raw
 * pointers to State, so its destructor detaches them; the pending bus request holds a weak pointer
 * instead.
 */
#include "app/blocker/DesktopTimeEvents.h"

#include <gio/gio.h>
#include <glib-unix.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <ctime>

#include "platform/GObjectPtr.h"
#include "support/Log.h"

namespace tovren {

struct DesktopTimeEvents::State {
    Hooks hooks;
    const GObjectPtr<GCancellable> cancellable{g_cancellable_new()};
    // Kept because the subscription can only be ended on the connection that made it.
    GObjectPtr<GDBusConnection> systemBus;
    guint sleepSubscription = 0;
    int clockFd = -1;
    guint clockSource = 0;
    GObjectPtr<GFileMonitor> zoneMonitor;
    guint midnightSource = 0;

    ~State() {
        // A bus request still under way then finishes with an error in busReady, which finds its
        // weak pointer expired.
        g_cancellable_cancel(cancellable.get());
        if (systemBus && sleepSubscription)
            g_dbus_connection_signal_unsubscribe(systemBus.get(), sleepSubscription);
        if (clockSource) g_source_remove(clockSource);
        if (clockFd >= 0) close(clockFd);
        if (zoneMonitor) g_signal_handlers_disconnect_by_data(zoneMonitor.get(), this);
        if (midnightSource) g_source_remove(midnightSource);
    }

    void clockChanged() {
        // The order matters: armMidnight reads the local zone, so tzset comes first. Repeated
        // calls are harmless to the timer, because armMidnight replaces the pending one.
        tzset();
        armMidnight();
        if (hooks.clockChanged) hooks.clockChanged();
    }

    // `data`: a weak holder of the state, made for this one call.
    static void busReady(GObject*, GAsyncResult* result, gpointer data) {
        const std::unique_ptr<std::weak_ptr<State>> holder(
            static_cast<std::weak_ptr<State>*>(data));
        GError* error = nullptr;
        GDBusConnection* bus = g_bus_get_finish(result, &error);
        const auto state = holder->lock();
        if (!bus) {
            // Silent once the state is gone, since the failure is then just the cancelled request.
            if (state) logLine("wake notifications unavailable: no system bus");
            g_clear_error(&error);
            return;
        }
        if (!state) {
            // g_bus_get_finish hands over a reference, which has to be dropped when no state is
            // left to keep it.
            g_object_unref(bus);
            return;
        }
        state->systemBus.reset(bus);
        state->sleepSubscription = g_dbus_connection_signal_subscribe(
            bus, "org.freedesktop.login1", "org.freedesktop.login1.Manager", "PrepareForSleep",
            "/org/freedesktop/login1", nullptr, G_DBUS_SIGNAL_FLAGS_NONE, prepareForSleep,
            state.get(), nullptr);
    }

    static void prepareForSleep(GDBusConnection*, const char*, const char*, const char*,
                                const char*, GVariant* parameters, gpointer data) {
        // g_variant_get needs a matching type, so a signal with another payload is ignored.
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) return;
        gboolean sleeping = TRUE;
        g_variant_get(parameters, "(b)", &sleeping);
        auto* state = static_cast<State*>(data);
        if (!sleeping && state->hooks.woke) state->hooks.woke();
    }

    // A timer set far ahead on the real-time clock that the kernel cancels
    // whenever the clock is set.
    void armClockWatch() {
        // The first call creates the descriptor and its source; later calls only set the timer
        // again.
        if (clockFd < 0) {
            clockFd = timerfd_create(CLOCK_REALTIME, TFD_NONBLOCK | TFD_CLOEXEC);
            if (clockFd < 0) return;
            clockSource = g_unix_fd_add(clockFd, G_IO_IN, clockSet, this);
        }
        itimerspec far{};
        far.it_value.tv_sec = static_cast<time_t>(INT32_MAX);
        timerfd_settime(clockFd, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &far, nullptr);
    }

    static gboolean clockSet(gint fd, GIOCondition, gpointer data) {
        auto* state = static_cast<State*>(data);
        std::uint64_t expirations = 0;
        const ssize_t n = read(fd, &expirations, sizeof expirations);
        // ECANCELED means the clock was set. Other results of the read change nothing.
        if (n < 0 && errno == ECANCELED) {
            state->armClockWatch();
            state->clockChanged();
        }
        return G_SOURCE_CONTINUE;
    }

    void watchZone() {
        const GObjectPtr<GFile> file(g_file_new_for_path("/etc/localtime"));
        GFileMonitor* monitor = g_file_monitor_file(file.get(), G_FILE_MONITOR_WATCH_HARD_LINKS,
                                                    cancellable.get(), nullptr);
        if (!monitor) return;
        zoneMonitor.reset(monitor);
        g_signal_connect(monitor, "changed", G_CALLBACK(zoneChanged), this);
    }

    static void zoneChanged(GFileMonitor*, GFile*, GFile*, GFileMonitorEvent event, gpointer data) {
        // The hint follows changes already reported and would call the hook again, and an
        // attribute change leaves the zone as it was.
        if (event == G_FILE_MONITOR_EVENT_CHANGES_DONE_HINT ||
            event == G_FILE_MONITOR_EVENT_ATTRIBUTE_CHANGED)
            return;
        static_cast<State*>(data)->clockChanged();
    }

    void armMidnight() {
        if (midnightSource) g_source_remove(midnightSource);
        // A second past midnight, so that the new day has begun for everyone.
        const long long delay = untilNextMidnight(static_cast<long long>(time(nullptr))) + 1000;
        // At 23:30 the delay is 1800000 + 1000 ms. Even a 25-hour day, 90001000 ms, fits in a
        // guint.
        midnightSource = g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(delay), midnight,
                                            this, nullptr);
    }

    static gboolean midnight(gpointer data) {
        auto* state = static_cast<State*>(data);
        // Cleared first, or armMidnight would remove the source that is running now. This one ends
        // through its return value, while the new ID stays stored.
        state->midnightSource = 0;
        state->clockChanged();
        return G_SOURCE_REMOVE;
    }
};

DesktopTimeEvents::DesktopTimeEvents(Hooks hooks) : state_(std::make_shared<State>()) {
    state_->hooks = std::move(hooks);
    // The weak pointer keeps a slow bus from prolonging the state's life; busReady frees the
    // holder.
    g_bus_get(G_BUS_TYPE_SYSTEM, state_->cancellable.get(), State::busReady,
              new std::weak_ptr<State>(state_));
    state_->armClockWatch();
    state_->watchZone();
    state_->armMidnight();
}

DesktopTimeEvents::~DesktopTimeEvents() = default;

long long DesktopTimeEvents::untilNextMidnight(long long now) {
    const time_t t = static_cast<time_t>(now);
    tm local{};
    localtime_r(&t, &local);
    // mktime turns day 32 of a month into the next month's date. At exactly midnight the result is
    // the whole coming day, so it is not zero.
    local.tm_mday += 1;
    local.tm_hour = 0;
    local.tm_min = 0;
    local.tm_sec = 0;
    // Daylight saving may differ at the next midnight, so mktime works it out.
    local.tm_isdst = -1;
    const time_t next = mktime(&local);
    return (static_cast<long long>(next) - now) * 1000;
}

}  // namespace tovren
