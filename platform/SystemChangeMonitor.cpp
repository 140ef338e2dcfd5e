/*
 * Turns kernel timers, file events and bus signals into four callbacks: the day changed, the clock
 * was set, the time zone changed, the machine woke. The watches run on one GLib context, while
 * midnight and delayed reports go through a timer queue. After a clock set, a zone change or a
 * wake, the matching handler runs first and the next midnight is then worked out anew, which may
 * report a new day as well. The callbacks hold plain pointers to the shared state, so its
 * destructor detaches or cancels each of them.
 */
#include "platform/SystemChangeMonitor.h"

#include <gio/gio.h>
#include <glib-unix.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>

#include "platform/GLibMainQueue.h"
#include "platform/GObjectPtr.h"
#include "support/Clock.h"
#include "support/FileStamp.h"
#include "support/Log.h"
#include "support/Queue.h"
#include "support/SystemTimeZone.h"
#include "support/ZonedCalendar.h"

namespace tovren {
namespace {

// Owns the descriptor and closes it when destroyed, so whatever polls it must be detached before
// that.
class TimerfdClockSetSource final : public ClockSetSource {
public:
    explicit TimerfdClockSetSource(int fd) : fd_(fd) {}
    ~TimerfdClockSetSource() override { ::close(fd_); }
    int fd() const override { return fd_; }

    // An absolute expiry that never comes: the timer exists only to be
    // cancelled by the kernel when someone sets the clock.
    bool arm() {
        itimerspec farAway{};
        farAway.it_value.tv_sec = std::numeric_limits<time_t>::max();
        // Cancelling on a clock set works only for an absolute time on a CLOCK_REALTIME timer,
        // which is how the descriptor is created.
        return ::timerfd_settime(fd_, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &farAway,
                                 nullptr) == 0;
    }

    // Read when the descriptor turns readable: a clock set makes the read fail with ECANCELED.
    // With nothing pending the non-blocking read fails at once with another error and the answer
    // is false.
    bool takeClockSet() override {
        std::uint64_t expirations = 0;
        const ssize_t read = ::read(fd_, &expirations, sizeof expirations);
        if (read < 0 && errno == ECANCELED) {
            if (!arm())
                logLine(std::string("the clock watch could not be armed again: ") +
                        std::strerror(errno));
            // True even when arming failed, because this set did happen; only later ones may be
            // missed.
            return true;
        }
        // An expiry (it cannot come in practice) leaves the timer disarmed.
        if (read == static_cast<ssize_t>(sizeof expirations)) arm();
        return false;
    }

private:
    int fd_;
};

// Work started for the monitor that may finish after it is gone: the
// callback looks at the monitor only while the cancellable is not cancelled.
template <class State>
struct Pending {
    // A reference of its own, so the flag can still be read after the monitor has let go of its
    // reference.
    GObjectPtr<GCancellable> cancellable;
    State* state;
};

// Handed to GLib through data(), which needs a closing NUL: the view must go on covering a whole
// literal.
constexpr std::string_view logindName = "org.freedesktop.login1";
constexpr std::chrono::seconds clockSetThreshold{1};
constexpr std::chrono::seconds clockReportSpacing{1};

}  // namespace

// Returns null when the kernel refuses the timer; the reason is logged and the monitor carries on
// without clock reports.
std::unique_ptr<ClockSetSource> makeTimerfdClockSetSource() {
    const int fd = ::timerfd_create(CLOCK_REALTIME, TFD_NONBLOCK | TFD_CLOEXEC);
    if (fd < 0) {
        logLine(std::string("clock changes are not noticed: timerfd_create: ") +
                std::strerror(errno));
        return nullptr;
    }
    // From here the source owns the descriptor, so returning null below also closes it.
    auto source = std::make_unique<TimerfdClockSetSource>(fd);
    if (!source->arm()) {
        logLine(std::string("clock changes are not noticed: timerfd_settime: ") +
                std::strerror(errno));
        return nullptr;
    }
    return source;
}

// All that the callbacks work on. Its address is given to GLib sources, signals and timers as a
// plain pointer, so it must stay in one place for its whole life; the monitor holds it through a
// unique_ptr.
struct SystemChangeMonitor::State {
    Handlers handlers;
    GMainContext* context = nullptr;
    // Made only when the caller supplies no queue; `timers` then points to it, and otherwise to
    // the caller's queue.
    std::unique_ptr<GLibMainQueue> ownTimers;
    Queue* timers = nullptr;
    const Clock* clock = nullptr;
    std::function<std::string()> timeZone;
    std::unique_ptr<ClockSetSource> clockSetSource;

    GObjectPtr<GCancellable> cancellable{g_cancellable_new()};
    // Here and for the two zone sources below, the pointer holds the reference from creation,
    // apart from the one the context takes when the source is attached.
    GSource* clockSource = nullptr;
    std::vector<GObjectPtr<GFileMonitor>> zoneMonitors;
    struct PolledFile {
        std::string path;
        FileStamp stamp;
    };
    // The paths no file monitor covers, each with its stamp as of the last look.
    std::vector<PolledFile> polledZoneFiles;
    GSource* zonePoll = nullptr;
    GSource* zoneSettle = nullptr;
    GObjectPtr<GDBusConnection> systemBus;
    guint sleepSubscription = 0;
    bool saidSleepUnwatched = false;

    std::shared_ptr<CancelHandle> midnight;
    // Empty until the first look, so starting up is not taken for a change of day.
    std::optional<zoned::CivilDay> today;

    // How far the wall clock runs ahead of the monotonic one as of the last
    // reported change; a set that leaves this within a second is a drift
    // correction, not a change.
    std::chrono::nanoseconds wallAhead{};
    // Empty until the first report, which therefore goes out without a wait.
    std::optional<std::chrono::steady_clock::time_point> lastClockReport;
    // Set while a report is being held back; sets of the clock in the meantime are covered by it.
    std::shared_ptr<CancelHandle> clockReportLater;

    using Pending = tovren::Pending<State>;

    // The caller gives up the record to an asynchronous GIO call, whose callback runs once, also
    // after a cancel, and deletes it.
    Pending* pending() { return new Pending{retained(cancellable.get()), this}; }

    // Runs work with the monitor's context as the thread's default, so
    // that what GIO starts there reports back on it.
    template <class Work>
    void onContext(Work work) {
        g_main_context_push_thread_default(context);
        work();
        g_main_context_pop_thread_default(context);
    }

    static void call(const std::function<void()>& handler) {
        if (handler) handler();
    }

    std::string zoneName() const { return timeZone ? timeZone() : systemTimeZoneName(); }

    // Arms the timer for the next local midnight and reports a day that
    // turned over since the last look.
    void armMidnight() {
        // Clock sets, zone changes and wakes come here while a timer is still waiting; without
        // this each would leave one more timer behind.
        if (midnight) midnight->cancel();
        const SystemTime now = clock->now();
        const std::string zone = zoneName();
        const zoned::CivilDay day = zoned::dayOf(now, zone);
        const bool turned = today && *today != day;
        today = day;
        // A day lasts 23 to 25 hours: 25 hours after today's start always
        // falls in tomorrow, whose start is the next midnight.
        const SystemTime start = zoned::startOfDay(now, zone);
        // On a day of 23, 24 or 25 hours this looks up 02:00, 01:00 or 00:00 of the following day,
        // and startOfDay takes each back to the same midnight.
        const SystemTime next = zoned::startOfDay(start + std::chrono::hours(25), zone);
        // Rounded up, so that the timer does not come due a fraction of a millisecond before
        // midnight and find the old day still running.
        auto delay = std::chrono::ceil<std::chrono::milliseconds>(next - now);
        if (delay < std::chrono::milliseconds(1)) delay = std::chrono::milliseconds(1);
        midnight = timers->asyncAfter(delay, [this] { armMidnight(); });
        // Called last, when the new day is recorded and the next timer is already running.
        if (turned) call(handlers.dayChanged);
    }

    // Clock set ---------------------------------------------------------

    std::chrono::nanoseconds currentWallAhead() const {
        // Both clocks advance together, so the difference stays put until the wall clock is set.
        // With the wall at 1000 s and the monotonic clock at 400 s it is 600 s; setting the wall 5
        // s forward makes it 605 s.
        return clock->now().time_since_epoch() - clock->monotonicNow().time_since_epoch();
    }

    bool clockMoved() const {
        // Measured from the last report and not from the last set, so small steps add up: after
        // three sets of 0.3 s forward the move is 0.9 s and passes unreported, and the fourth
        // makes it 1.2 s and counts. Exactly one second does not count.
        const auto moved = currentWallAhead() - wallAhead;
        return moved > clockSetThreshold || moved < -clockSetThreshold;
    }

    // NTP corrections make the kernel report a set several times a second;
    // only a move beyond the threshold counts, and at most one report a
    // second goes out so that a run of real sets costs one resync.
    void clockWasSet() {
        if (clockReportLater || !clockMoved()) return;
        const auto now = clock->monotonicNow();
        if (lastClockReport && now - *lastClockReport < clockReportSpacing) {
            // With the last report at 10.0 s and a set at 10.3 s, the wait is 700 ms.
            const auto wait = std::chrono::ceil<std::chrono::milliseconds>(
                *lastClockReport + clockReportSpacing - now);
            clockReportLater = timers->asyncAfter(wait, [this] {
                // Cleared before anything else, because clockWasSet ignores every set while this
                // handle is there.
                clockReportLater.reset();
                // Looked at again because the clock may have been put back during the wait, which
                // leaves nothing to report.
                if (clockMoved()) reportClockSet();
            });
            return;
        }
        reportClockSet();
    }

    void reportClockSet() {
        // The new baseline is taken before the handler runs, so the same move is not counted a
        // second time.
        wallAhead = currentWallAhead();
        lastClockReport = clock->monotonicNow();
        call(handlers.clockSet);
        // The pending delay was worked out from the old time, and the set may also have crossed
        // into another day.
        armMidnight();
    }

    void watchClock() {
        // The baseline is needed before the first notice can arrive, since clockMoved compares
        // against it.
        wallAhead = currentWallAhead();
        if (!clockSetSource) clockSetSource = makeTimerfdClockSetSource();
        // Without a source only clock reports are lost; the zone, sleep and midnight watches go
        // on.
        if (!clockSetSource) return;
        clockSource = g_unix_fd_source_new(clockSetSource->fd(), G_IO_IN);
        g_source_set_callback(clockSource, G_SOURCE_FUNC(clockReadable), this, nullptr);
        g_source_attach(clockSource, context);
    }

    static gboolean clockReadable(gint, GIOCondition, gpointer data) {
        auto* state = static_cast<State*>(data);
        // takeClockSet has to read the descriptor even if the set proves too small to report:
        // while it stays readable, the source would be dispatched again and again.
        if (state->clockSetSource->takeClockSet()) state->clockWasSet();
        return G_SOURCE_CONTINUE;
    }

    // Time zone ---------------------------------------------------------

    void watchZone(const std::vector<std::string>& paths, bool poll,
                   std::chrono::milliseconds pollPeriod) {
        std::string why;
        std::string polledPaths;
        // Each path ends up either with a file monitor or in the polled list, so one that cannot
        // be monitored does not hold back the others.
        for (const std::string& path : paths) {
            if (!poll) {
                GError* error = nullptr;
                GFileMonitor* monitor = nullptr;
                GObjectPtr<GFile> file(g_file_new_for_path(path.c_str()));
                onContext([&] {
                    monitor =
                        g_file_monitor_file(file.get(), G_FILE_MONITOR_NONE, nullptr, &error);
                });
                if (monitor && !isPollingMonitor(monitor)) {
                    g_signal_connect(monitor, "changed", G_CALLBACK(zoneFileChanged), this);
                    // The list takes over the reference that g_file_monitor_file returned;
                    // dropping it would end the watch.
                    zoneMonitors.emplace_back(monitor);
                    continue;
                }
                // GLib polls when the kernel gives no inotify instance (a
                // user's are few, and a busy desktop spends them), and its
                // polling misses a link switched between zone files of one
                // size and date: such a path is looked at here instead.
                if (monitor) g_object_unref(monitor);
                // Only the first reason is kept for the log line, which names all the polled paths
                // together.
                if (why.empty())
                    why = error ? error->message : "the kernel gives no inotify instance";
                if (error) g_error_free(error);
            }
            // The stamp taken now is what the first poll compares with, so only changes from here
            // on are reported.
            polledZoneFiles.push_back({path, readFileStamp(path)});
            polledPaths += (polledPaths.empty() ? "" : ", ") + path;
        }
        if (polledZoneFiles.empty()) return;
        // Logged only when polling is a fallback; a caller that asked for it gets no line. The
        // period is rounded up, so 1500 ms reads as 2 s.
        if (!poll)
            logLine("time-zone changes through " + polledPaths + " are looked for every " +
                    std::to_string(std::chrono::ceil<std::chrono::seconds>(pollPeriod).count()) +
                    " s: " + why);
        zonePoll = g_timeout_source_new(static_cast<guint>(pollPeriod.count()));
        g_source_set_callback(zonePoll, G_SOURCE_FUNC(zonePollDue), this, nullptr);
        g_source_attach(zonePoll, context);
    }

    static bool isPollingMonitor(GFileMonitor* monitor) {
        // GIO does not publish this class in its headers, so its type name is what there is to go
        // by.
        return std::string_view(G_OBJECT_TYPE_NAME(monitor)) == "GPollFileMonitor";
    }

    static gboolean zonePollDue(gpointer data) {
        auto* state = static_cast<State*>(data);
        bool changed = false;
        // Goes through all the files even after a difference, so that each stamp is brought up to
        // date and one switch touching several files is reported once.
        for (PolledFile& file : state->polledZoneFiles) {
            FileStamp now = readFileStamp(file.path);
            if (now == file.stamp) continue;
            file.stamp = std::move(now);
            changed = true;
        }
        if (changed) state->zoneChangeSeen();
        return G_SOURCE_CONTINUE;
    }

    static void zoneFileChanged(GFileMonitor*, GFile*, GFile*, GFileMonitorEvent event,
                                gpointer data) {
        // These events do not mean that the file has new contents or that its link points
        // elsewhere.
        if (event == G_FILE_MONITOR_EVENT_ATTRIBUTE_CHANGED ||
            event == G_FILE_MONITOR_EVENT_PRE_UNMOUNT || event == G_FILE_MONITOR_EVENT_UNMOUNTED)
            return;
        static_cast<State*>(data)->zoneChangeSeen();
    }

    // One replacement of the zone files comes as several events: they are
    // reported together once the burst has been delivered.
    void zoneChangeSeen() {
        // An idle source already waiting will report this event too.
        if (zoneSettle) return;
        // Idle sources have a lower priority than ordinary events, so this one runs after the file
        // events already queued.
        zoneSettle = g_idle_source_new();
        g_source_set_callback(zoneSettle, G_SOURCE_FUNC(zoneSettled), this, nullptr);
        g_source_attach(zoneSettle, context);
    }

    static gboolean zoneSettled(gpointer data) {
        auto* state = static_cast<State*>(data);
        // The context keeps the running source alive. Clearing the pointer before the handler lets
        // a change seen during it start a new round, and tells the destructor that nothing is left
        // to remove.
        g_source_unref(state->zoneSettle);
        state->zoneSettle = nullptr;
        // Comes before the handler and armMidnight, both of which may work with local time and
        // should find the new zone.
        reloadSystemTimeZone();
        call(state->handlers.timeZoneChanged);
        state->armMidnight();
        return G_SOURCE_REMOVE;
    }

    // Sleep and wake ----------------------------------------------------

    void sleepUnwatched(std::string_view why) {
        // The bus address, the connection and the question to logind can each fail; one line per
        // monitor is enough.
        if (saidSleepUnwatched) return;
        saidSleepUnwatched = true;
        logLine("waking from sleep is not noticed: " + std::string(why));
    }

    // Starts a chain: the bus address is looked up at once, the connection is opened in the
    // background, systemBusReady subscribes and asks for logind, and logindAnswered only logs. A
    // failure on the way costs the wake report and nothing else.
    void watchSleep() {
        GError* error = nullptr;
        GCharPtr address(
            g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, cancellable.get(), &error));
        if (!address) {
            sleepUnwatched(error ? error->message : "no system bus");
            if (error) g_error_free(error);
            return;
        }
        // A connection of our own: it follows the bus address of the
        // environment as it is now, and closing it ends every subscription.
        onContext([&] {
            g_dbus_connection_new_for_address(
                address.get(),
                static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, cancellable.get(), systemBusReady, pending());
        });
    }

    static void systemBusReady(GObject*, GAsyncResult* result, gpointer data) {
        // Takes the record back, so that every return below frees it.
        std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
        GError* error = nullptr;
        GDBusConnection* bus = g_dbus_connection_new_for_address_finish(result, &error);
        // The flag is asked and not the error: the connection may have succeeded just before the
        // cancel, and then it must be released here without touching the state.
        if (g_cancellable_is_cancelled(pending->cancellable.get())) {
            if (bus) g_object_unref(bus);
            if (error) g_error_free(error);
            return;
        }
        State* state = pending->state;
        if (!bus) {
            state->sleepUnwatched(std::string("no system bus: ") + error->message);
            g_error_free(error);
            return;
        }
        state->systemBus.reset(bus);
        state->onContext([&] {
            // Subscribed before logind is asked for, so no signal is lost in between. The
            // subscription names the service by its well-known name, which needs no owner yet.
            state->sleepSubscription = g_dbus_connection_signal_subscribe(
                bus, logindName.data(), "org.freedesktop.login1.Manager", "PrepareForSleep",
                "/org/freedesktop/login1", nullptr, G_DBUS_SIGNAL_FLAGS_NONE, prepareForSleep,
                state, nullptr);
            // The bus itself answers this, so asking does not start logind; the answer decides
            // only whether a line is logged.
            g_dbus_connection_call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                   "org.freedesktop.DBus", "NameHasOwner",
                                   g_variant_new("(s)", logindName.data()), G_VARIANT_TYPE("(b)"),
                                   G_DBUS_CALL_FLAGS_NONE, -1, state->cancellable.get(),
                                   logindAnswered, state->pending());
        });
    }

    static void logindAnswered(GObject* bus, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
        GError* error = nullptr;
        GVariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error));
        // A reply can arrive although the monitor has gone, so the state is left alone until this
        // check has passed.
        if (g_cancellable_is_cancelled(pending->cancellable.get())) {
            if (error) g_error_free(error);
            return;
        }
        if (!reply) {
            pending->state->sleepUnwatched(std::string("logind cannot be asked: ") +
                                           error->message);
            g_error_free(error);
            return;
        }
        gboolean present = FALSE;
        g_variant_get(reply.get(), "(b)", &present);
        // The subscription stays: logind may still come.
        if (!present) pending->state->sleepUnwatched("logind is not running");
    }

    static void prepareForSleep(GDBusConnection*, const char*, const char*, const char*,
                                const char*, GVariant* parameters, gpointer data) {
        // g_variant_get requires the value to match its format, so a signal of another shape is
        // dropped first.
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) return;
        gboolean goingToSleep = TRUE;
        g_variant_get(parameters, "(b)", &goingToSleep);
        // logind sends the signal twice, with true before sleeping and with false after waking;
        // only the second is of interest.
        if (goingToSleep) return;
        auto* state = static_cast<State*>(data);
        call(state->handlers.woke);
        // Timers stood still while the machine slept.
        state->armMidnight();
    }

    ~State() {
        // Comes first: a GIO callback still to run finds the flag set and leaves the state alone.
        g_cancellable_cancel(cancellable.get());
        if (midnight) midnight->cancel();
        if (clockReportLater) clockReportLater->cancel();
        if (clockSource) {
            // Destroying takes the source off the context so that it cannot call back; the unref
            // then gives up the reference held here.
            g_source_destroy(clockSource);
            g_source_unref(clockSource);
        }
        if (zonePoll) {
            g_source_destroy(zonePoll);
            g_source_unref(zonePoll);
        }
        // Set only while a zone report is still waiting, which is dropped with the monitor.
        if (zoneSettle) {
            g_source_destroy(zoneSettle);
            g_source_unref(zoneSettle);
        }
        for (auto& monitor : zoneMonitors) {
            // Disconnected before the cancel, so that nothing the monitor still emits reaches a
            // state being torn down.
            g_signal_handlers_disconnect_by_data(monitor.get(), this);
            g_file_monitor_cancel(monitor.get());
        }
        // Null when the connection failed or had not been made yet; the cancel above deals with
        // one still on its way.
        if (systemBus) {
            if (sleepSubscription != 0)
                g_dbus_connection_signal_unsubscribe(systemBus.get(), sleepSubscription);
            // Starts the close without waiting for it, so destruction does not block on the bus.
            g_dbus_connection_close(systemBus.get(), nullptr, nullptr, nullptr);
        }
    }
};

SystemChangeMonitor::SystemChangeMonitor(Handlers handlers, Options options)
    : state_(std::make_unique<State>()) {
    State& state = *state_;
    state.handlers = std::move(handlers);
    state.context = options.context ? options.context : g_main_context_default();
    state.timers = options.timers;
    if (!state.timers) {
        // Placed on the same context, so timers and watches call back from one place.
        state.ownTimers = std::make_unique<GLibMainQueue>(state.context);
        state.timers = state.ownTimers.get();
    }
    state.clock = options.clock ? options.clock : &SystemClock::shared();
    state.timeZone = std::move(options.timeZone);
    state.clockSetSource = std::move(options.clockSetSource);

    // The watches start only after the handlers, context, timers and clock are in place, since
    // they use them directly.
    state.watchClock();
    state.watchZone(options.timeZonePaths, options.pollTimeZoneFiles, options.filePollPeriod);
    if (options.watchSleep) state.watchSleep();
    // The first look at the day comes after the zone is watched, so a zone switched after this
    // look is still noticed and the midnight moved.
    state.armMidnight();
}

// Defined here because deleting the state needs its full type, which only this source file has.
SystemChangeMonitor::~SystemChangeMonitor() = default;

}  // namespace tovren
