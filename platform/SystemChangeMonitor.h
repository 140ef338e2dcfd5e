#pragma once
// Tells the application about changes of time that its own timers cannot
// see: the machine woke from sleep, the wall clock was set, the time zone
// changed, the local calendar day turned over. Each arrives through its own
// handler, on the GLib main context the monitor was made for.
//
// - Wake: logind's PrepareForSleep(false) on the system bus. Without a
//   system bus or without logind this is said once in the log and the rest
//   of the monitor works on.
// - Clock set: a timerfd on CLOCK_REALTIME armed with
//   TFD_TIMER_CANCEL_ON_SET, armed again after each report. A set counts
//   only when it moved the wall clock against the monotonic clock by more
//   than a second since the last reported one, and reports are at least a
//   second apart (a later one waits and goes out if the move still holds).
// - Time zone: file monitors on /etc/localtime and /etc/timezone; the
//   process's zone (C library and SystemTimeZone) is reloaded before the
//   handler runs. Where the kernel gives no inotify instance (each user has
//   few), the files are looked at every `fileStampPollPeriod` instead, and
//   the log says so once.
// - Day: a timer to the next local midnight, armed again after every wake,
//   clock set and zone change. A day that turned over while the machine
//   slept or the clock jumped is reported when the timer is armed again.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/FileStamp.h"

typedef struct _GMainContext GMainContext;

namespace tovren {

class Clock;
class Queue;

// A descriptor that turns readable when the wall clock is set.
class ClockSetSource {
public:
    virtual ~ClockSetSource() = default;
    virtual int fd() const = 0;
    // Called when fd() is readable. True when the clock was set; the source
    // is then armed again for the next change.
    virtual bool takeClockSet() = 0;
};

// The timerfd source; nullptr (with the reason in the log) when the kernel
// refuses one.
std::unique_ptr<ClockSetSource> makeTimerfdClockSetSource();

class SystemChangeMonitor {
public:
    struct Handlers {
        std::function<void()> woke;
        std::function<void()> clockSet;
        std::function<void()> timeZoneChanged;
        std::function<void()> dayChanged;
    };

    // What the monitor watches and how; the defaults are the machine's own.
    struct Options {
        // The context the handlers run on (nullptr: the default one).
        GMainContext* context = nullptr;
        // Runs the midnight timer; nullptr: a queue on `context`.
        Queue* timers = nullptr;
        // Wall and monotonic time for the midnight timer and for telling a
        // clock set from a drift correction; nullptr: the system clock.
        const Clock* clock = nullptr;
        // The zone whose midnight counts; empty: the system's zone.
        std::function<std::string()> timeZone;
        std::vector<std::string> timeZonePaths{"/etc/localtime", "/etc/timezone"};
        // Looks at the zone files every `filePollPeriod` as when the kernel
        // gives no inotify instance, which is then the case whatever this
        // says.
        bool pollTimeZoneFiles = false;
        std::chrono::milliseconds filePollPeriod = fileStampPollPeriod;
        // nullptr: the timerfd source.
        std::unique_ptr<ClockSetSource> clockSetSource;
        // The system bus address comes from the environment as GIO reads it
        // (DBUS_SYSTEM_BUS_ADDRESS); false leaves sleep unwatched.
        bool watchSleep = true;
    };

    SystemChangeMonitor(Handlers handlers, Options options);
    ~SystemChangeMonitor();
    SystemChangeMonitor(const SystemChangeMonitor&) = delete;
    SystemChangeMonitor& operator=(const SystemChangeMonitor&) = delete;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace tovren
