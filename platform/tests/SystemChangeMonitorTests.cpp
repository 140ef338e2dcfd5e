#include <gtest/gtest.h>

#include <gio/gio.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "BusPeer.h"
#include "platform/GObjectPtr.h"
#include "platform/SystemChangeMonitor.h"
#include "support/Clock.h"
#include "support/Iso8601.h"
#include "support/Log.h"
#include "support/SerialQueue.h"
#include "testkit/MissingComponent.h"
#include "testkit/PrivateBus.h"
#include "testkit/ScopedVariable.h"
#include "testkit/TempFolder.h"

namespace tovren {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

SystemTime at(const char* text) { return *iso8601::parse(text); }

// Stands in for the timerfd: the test "sets the clock" by writing to a pipe.
class FakeClockSetSource final : public ClockSetSource {
public:
    explicit FakeClockSetSource(int& taken) : taken_(taken) {
        if (::pipe(pipe_) != 0) throw std::runtime_error("pipe");
    }
    ~FakeClockSetSource() override {
        ::close(pipe_[0]);
        ::close(pipe_[1]);
    }
    int fd() const override { return pipe_[0]; }
    bool takeClockSet() override {
        char byte = 0;
        if (::read(pipe_[0], &byte, 1) != 1) return false;
        ++taken_;
        return true;
    }
    // What the kernel does when someone sets the clock.
    static void clockWasSet(int writeEnd) { ASSERT_EQ(::write(writeEnd, "x", 1), 1); }
    int writeEnd() const { return pipe_[1]; }

private:
    int pipe_[2] = {-1, -1};
    int& taken_;
};

struct Counts {
    int woke = 0;
    int clockSet = 0;
    int timeZoneChanged = 0;
    int dayChanged = 0;
    std::vector<std::string> order;
};

class SystemChangeMonitorTest : public ::testing::Test {
protected:
    SystemChangeMonitorTest() : context_(g_main_context_new()) {}
    ~SystemChangeMonitorTest() override {
        monitor_.reset();
        while (g_main_context_iteration(context_, FALSE)) {
        }
        g_main_context_unref(context_);
        setLogSink({});
    }

    SystemChangeMonitor::Handlers handlers() {
        return {[this] { note(counts_.woke, "woke"); },
                [this] { note(counts_.clockSet, "clockSet"); },
                [this] { note(counts_.timeZoneChanged, "timeZoneChanged"); },
                [this] { note(counts_.dayChanged, "dayChanged"); }};
    }

    // A monitor that watches only what the test gives it.
    SystemChangeMonitor::Options options() {
        SystemChangeMonitor::Options options;
        options.context = context_;
        options.timers = &timers_;
        options.clock = &clock_;
        options.timeZone = [this] { return zone_; };
        options.timeZonePaths = {};
        auto source = std::make_unique<FakeClockSetSource>(clockSetsTaken_);
        clockWriteEnd_ = source->writeEnd();
        options.clockSetSource = std::move(source);
        options.watchSleep = false;
        return options;
    }

    void start(SystemChangeMonitor::Options options) {
        monitor_ = std::make_unique<SystemChangeMonitor>(handlers(), std::move(options));
    }

    // Both time lines move together, as they do while the machine is awake.
    void advance(std::chrono::milliseconds by) {
        clock_.advance(by);
        timers_.advance(by);
    }

    // Runs the context until `done` holds or `bound` passed (the real bus
    // events take a few milliseconds).
    bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds bound = 5s) {
        GSource* tick = g_timeout_source_new(20);
        g_source_set_callback(
            tick, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr, nullptr);
        g_source_attach(tick, context_);
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (!done() && std::chrono::steady_clock::now() < deadline)
            g_main_context_iteration(context_, TRUE);
        g_source_destroy(tick);
        g_source_unref(tick);
        return done();
    }

    // Lets everything already queued on the context run.
    void drain() {
        for (int i = 0; i < 10; ++i) g_main_context_iteration(context_, FALSE);
    }

    void note(int& count, const char* name) {
        ++count;
        counts_.order.emplace_back(name);
    }

    GMainContext* context_;
    ManualQueue timers_;
    FakeClock clock_;
    std::string zone_ = "Europe/Berlin";
    Counts counts_;
    int clockSetsTaken_ = 0;
    int clockWriteEnd_ = -1;
    std::unique_ptr<SystemChangeMonitor> monitor_;
};

TEST_F(SystemChangeMonitorTest, DayTurnsAtEachLocalMidnightIncludingAShortDay) {
    // Berlin springs forward in the night to 29 March 2026: that day has 23 hours.
    clock_.set(at("2026-03-28T23:59:00+01:00"));
    start(options());

    advance(59s);
    EXPECT_EQ(counts_.dayChanged, 0);
    advance(1s);
    EXPECT_EQ(counts_.dayChanged, 1);

    advance(23h - 1s);
    EXPECT_EQ(counts_.dayChanged, 1)
        << "a 24-hour timer would still be waiting; so must a 23-hour one";
    advance(1s);
    EXPECT_EQ(counts_.dayChanged, 2);
    EXPECT_EQ(counts_.clockSet + counts_.woke + counts_.timeZoneChanged, 0);
}

TEST_F(SystemChangeMonitorTest, ClockSetIsReportedEachTimeAndTheDayTimerFollowsTheNewTime) {
    clock_.set(at("2026-06-01T10:00:00Z"));  // noon in Berlin
    start(options());

    clock_.set(at("2026-06-01T11:00:00Z"));
    FakeClockSetSource::clockWasSet(clockWriteEnd_);
    ASSERT_TRUE(runUntil([&] { return counts_.clockSet == 1; }));
    EXPECT_EQ(counts_.dayChanged, 0) << "the clock was set within the same day";

    // Set forward by two and a half days: the day is reported at once and
    // the next midnight is two hours away, not where the old timer was.
    // (Reports are a second apart at least.)
    advance(1s);
    clock_.set(at("2026-06-03T20:00:00Z"));
    FakeClockSetSource::clockWasSet(clockWriteEnd_);
    ASSERT_TRUE(runUntil([&] { return counts_.clockSet == 2; }));
    EXPECT_EQ(counts_.dayChanged, 1);
    EXPECT_EQ(counts_.order, (std::vector<std::string>{"clockSet", "clockSet", "dayChanged"}));

    advance(2h);
    EXPECT_EQ(counts_.dayChanged, 2);
    EXPECT_EQ(clockSetsTaken_, 2);
}

TEST_F(SystemChangeMonitorTest, DriftCorrectionsAreNotClockChangesAndChangesAreOneASecond) {
    clock_.set(at("2026-06-01T10:00:00Z"));
    start(options());

    // The kernel reports a set for every small correction: fifty in a
    // second, each moving the wall clock by 10 ms against the monotonic one.
    for (int i = 0; i < 50; ++i) {
        advance(20ms);
        clock_.set(clock_.now() + 10ms);
        FakeClockSetSource::clockWasSet(clockWriteEnd_);
        ASSERT_TRUE(runUntil([&] { return clockSetsTaken_ == i + 1; }));
    }
    drain();
    EXPECT_EQ(counts_.clockSet, 0);
    EXPECT_EQ(counts_.dayChanged, 0);

    // One real jump of two seconds is one change.
    clock_.set(clock_.now() + 2s);
    FakeClockSetSource::clockWasSet(clockWriteEnd_);
    ASSERT_TRUE(runUntil([&] { return clockSetsTaken_ == 51; }));
    drain();
    EXPECT_EQ(counts_.clockSet, 1);

    // Three more jumps within the next second: they wait for the second to
    // end and are reported together, once.
    for (int i = 0; i < 3; ++i) {
        advance(100ms);
        clock_.set(clock_.now() + 5s);
        FakeClockSetSource::clockWasSet(clockWriteEnd_);
        ASSERT_TRUE(runUntil([&] { return clockSetsTaken_ == 52 + i; }));
    }
    drain();
    EXPECT_EQ(counts_.clockSet, 1);
    advance(700ms);
    EXPECT_EQ(counts_.clockSet, 2);
    advance(5s);
    EXPECT_EQ(counts_.clockSet, 2);

    // A jump that is undone before its report was due is no change.
    clock_.set(clock_.now() - 3s);
    FakeClockSetSource::clockWasSet(clockWriteEnd_);
    ASSERT_TRUE(runUntil([&] { return clockSetsTaken_ == 55; }));
    drain();
    EXPECT_EQ(counts_.clockSet, 3);
    advance(200ms);
    clock_.set(clock_.now() + 4s);
    FakeClockSetSource::clockWasSet(clockWriteEnd_);
    ASSERT_TRUE(runUntil([&] { return clockSetsTaken_ == 56; }));
    advance(100ms);
    clock_.set(clock_.now() - 4s);
    FakeClockSetSource::clockWasSet(clockWriteEnd_);
    ASSERT_TRUE(runUntil([&] { return clockSetsTaken_ == 57; }));
    advance(2s);
    EXPECT_EQ(counts_.clockSet, 3);
}

TEST_F(SystemChangeMonitorTest, TimerfdSourceIsArmedAndQuietWhileNobodySetsTheClock) {
    auto source = makeTimerfdClockSetSource();
    ASSERT_NE(source, nullptr);
    EXPECT_GE(source->fd(), 0);
    // Armed far in the future: nothing to read and no clock set to report.
    EXPECT_FALSE(source->takeClockSet());
}

// A file change is told at once through inotify, and within the polling
// period where the kernel gives no inotify instance (another process may hold
// every one this user has): three periods leave room for a loaded machine.
constexpr std::chrono::milliseconds fileChangeBound = 3 * fileStampPollPeriod;

// Each case runs as the machine gives it (through inotify, or polled when the
// user's instances are spent) and polled on purpose, at a short period.
class ZoneFileWatch : public SystemChangeMonitorTest, public ::testing::WithParamInterface<bool> {};

INSTANTIATE_TEST_SUITE_P(SystemChangeMonitor, ZoneFileWatch, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Polled" : "AsTheMachineGives"; });

TEST_P(ZoneFileWatch, ZoneFileReplacementReloadsTheZoneAndMovesTheDay) {
    testkit::TempFolder folder;
    const fs::path localtime = folder / "localtime";
    const fs::path timezone = folder / "timezone";
    fs::create_symlink("/usr/share/zoneinfo/Europe/Berlin", localtime);
    const auto replaceLink = [&](const std::string& zone) {
        // The way zone tools switch the link: a new link renamed over the old.
        fs::create_symlink("/usr/share/zoneinfo/" + zone, folder / "localtime.new");
        fs::rename(folder / "localtime.new", localtime);
    };

    // 20:00 UTC is still 1 June in Berlin but already 2 June in Tokyo.
    clock_.set(at("2026-06-01T20:00:00Z"));
    auto opts = options();
    opts.timeZonePaths = {localtime.string(), timezone.string()};
    opts.pollTimeZoneFiles = GetParam();
    opts.filePollPeriod = 50ms;
    start(std::move(opts));
    drain();

    zone_ = "Asia/Tokyo";
    replaceLink("Asia/Tokyo");
    ASSERT_TRUE(runUntil([&] { return counts_.timeZoneChanged >= 1; }, fileChangeBound));
    drain();
    EXPECT_EQ(counts_.timeZoneChanged, 1) << "one replacement is one change";
    EXPECT_EQ(counts_.dayChanged, 1);
    EXPECT_EQ(counts_.order, (std::vector<std::string>{"timeZoneChanged", "dayChanged"}));

    // The midnight timer now runs on Tokyo's day: 05:00 there, so 19 hours.
    advance(19h - 1s);
    EXPECT_EQ(counts_.dayChanged, 1);
    advance(1s);
    EXPECT_EQ(counts_.dayChanged, 2);

    // A file that did not exist when watching began is seen when it comes.
    std::ofstream(timezone) << "Asia/Tokyo\n";
    ASSERT_TRUE(runUntil([&] { return counts_.timeZoneChanged >= 2; }, fileChangeBound));

    // Two zone files of one size and date: only the link tells them apart.
    ASSERT_EQ(fs::file_size("/usr/share/zoneinfo/Etc/GMT+1"),
              fs::file_size("/usr/share/zoneinfo/Etc/GMT+2"));
    replaceLink("Etc/GMT+1");
    ASSERT_TRUE(runUntil([&] { return counts_.timeZoneChanged >= 3; }, fileChangeBound));
    replaceLink("Etc/GMT+2");
    EXPECT_TRUE(runUntil([&] { return counts_.timeZoneChanged >= 4; }, fileChangeBound));
}

void prepareForSleep(GDBusConnection* connection, bool goingToSleep) {
    g_dbus_connection_emit_signal(connection, nullptr, "/org/freedesktop/login1",
                                  "org.freedesktop.login1.Manager", "PrepareForSleep",
                                  g_variant_new("(b)", goingToSleep), nullptr);
    // A round trip to the bus: the signal has been routed when it returns.
    GVariantPtr id(g_dbus_connection_call_sync(
        connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "GetId", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr));
}

TEST_F(SystemChangeMonitorTest, WakeComesFromLogindOnlyAndCatchesUpTheDay) {
    if (!testkit::PrivateBus::available()) TOVREN_SKIP_MISSING("dbus-daemon is not installed");
    testkit::PrivateBus bus;
    testkit::ScopedVariable systemBus("DBUS_SYSTEM_BUS_ADDRESS", bus.address());
    // A stand-in for logind: a connection to the bus that owns its name.
    auto logind = test::connectToBus(bus.address());
    auto stranger = test::connectToBus(bus.address());
    ASSERT_TRUE(logind && stranger);
    test::ownBusName(logind.get(), "org.freedesktop.login1");

    std::vector<std::string> lines;
    setLogSink([&](std::string_view line) { lines.emplace_back(line); });
    clock_.set(at("2026-06-01T10:00:00Z"));
    auto opts = options();
    opts.watchSleep = true;
    start(std::move(opts));

    // The monitor subscribes once its connection is up: say "woke" until it
    // has heard once.
    ASSERT_TRUE(runUntil([&] {
        if (counts_.woke == 0) prepareForSleep(logind.get(), false);
        return counts_.woke > 0;
    }));
    // Wakes said before the first was heard may still be on their way. One
    // more after the clock moved a day: its day report comes after all of
    // them, as the bus keeps one sender's signals in order.
    clock_.set(at("2026-06-02T06:00:00Z"));
    prepareForSleep(logind.get(), false);
    ASSERT_TRUE(runUntil([&] { return counts_.dayChanged == 1; }));
    const int before = counts_.woke;

    // Going to sleep is not waking; nor is a signal from another sender.
    prepareForSleep(logind.get(), true);
    prepareForSleep(stranger.get(), false);
    // The machine slept past midnight: the timers did not run meanwhile.
    clock_.set(at("2026-06-03T06:00:00Z"));
    prepareForSleep(logind.get(), false);
    ASSERT_TRUE(runUntil([&] { return counts_.dayChanged == 2; }));
    drain();
    EXPECT_EQ(counts_.woke, before + 1);
    EXPECT_EQ(counts_.order.back(), "dayChanged");
    EXPECT_EQ(counts_.order[counts_.order.size() - 2], "woke");
    EXPECT_TRUE(lines.empty()) << lines.front();
}

TEST_F(SystemChangeMonitorTest, WithoutLogindItSaysSoOnceAndWatchesTheRest) {
    if (!testkit::PrivateBus::available()) TOVREN_SKIP_MISSING("dbus-daemon is not installed");
    testkit::TempFolder folder;
    testkit::PrivateBus bus;  // a bus where nobody is logind
    struct Case {
        std::string address;
        std::string said;
    };
    const std::vector<Case> cases = {
        {"unix:path=" + (folder / "no-bus").string(), "no system bus"},
        {bus.address(), "logind is not running"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        testkit::ScopedVariable systemBus("DBUS_SYSTEM_BUS_ADDRESS", c.address);
        std::vector<std::string> lines;
        setLogSink([&](std::string_view line) { lines.emplace_back(line); });
        counts_ = {};
        auto opts = options();
        opts.watchSleep = true;
        start(std::move(opts));
        ASSERT_TRUE(runUntil([&] { return !lines.empty(); }));
        drain();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find("waking from sleep is not noticed"), std::string::npos) << lines[0];
        EXPECT_NE(lines[0].find(c.said), std::string::npos) << lines[0];

        clock_.set(clock_.now() + 1h);
        FakeClockSetSource::clockWasSet(clockWriteEnd_);
        EXPECT_TRUE(runUntil([&] { return counts_.clockSet == 1; }));
        monitor_.reset();
        setLogSink({});
    }
}

}  // namespace
}  // namespace tovren
