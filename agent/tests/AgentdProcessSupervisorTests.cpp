/*
 * Drives the supervisor through launches, crashes, retries and stops, and checks the events it
 * records and the reasons it reports. Most tests replace its operations with lambdas that count
 * calls and keep each fake process beside its termination handler. A test then ends a child by
 * calling that handler, and pumps the manual queue so that the supervisor reacts; waiting for a
 * retry means advancing virtual time. The last test keeps the manual queue but launches a real
 * shell, to check that stopping kills and collects a stubborn child.
 */
#include "agent/AgentdProcessSupervisor.h"

#include <gtest/gtest.h>

#include <glib.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "agent/AgentdChildProcess.h"
#include "platform/ChildReaper.h"
#include "support/SerialQueue.h"

namespace tovren {
namespace {

using namespace std::chrono_literals;
using Process = AgentdProcessSupervisor::Process;

class FakeProcess final : public Process {
public:
    bool isRunning() override { return running; }
    void terminate() override {
        // Counted rather than flagged, so that a test can tell one termination from a repeated
        // one.
        ++terminations;
        running = false;
    }
    void leaveRunning() override { left = true; }
    bool running = true;
    bool left = false;
    int terminations = 0;
};

// A supervisor on a manually pumped lifecycle queue: virtual time, no
// threads, every effect observable after runUntilIdle()/advance().
class SupervisorTest : public ::testing::Test {
protected:
    // Delays are in seconds, and their number is the retry budget: the default allows four retries
    // after the first attempt. The operations capture the fixture, whose counters are therefore
    // shared by all supervisors made in one test.
    std::shared_ptr<AgentdProcessSupervisor> make(std::vector<double> delays = {1, 2, 4, 8}) {
        AgentdProcessSupervisor::Operations operations;
        operations.portBusy = [this] {
            ++probes;
            return portBusy;
        };
        operations.launch = [this](AgentdProcessSupervisor::TerminationHandler ended) {
            // Counts attempts, not successes: a launch that throws is included. The throw comes
            // before both push_backs, so processes and handlers stay paired by index.
            ++launches;
            if (launchFails) throw std::runtime_error("no such helper");
            auto process = std::make_shared<FakeProcess>();
            processes.push_back(process);
            handlers.push_back(std::move(ended));
            return std::shared_ptr<Process>(process);
        };
        operations.report = [this](std::optional<std::string> reason) {
            reasons.push_back(reason);
        };
        operations.record = [this](std::string event) { events.push_back(std::move(event)); };
        // The queue is a fixture member, so the shared pointer gets a deleter that does nothing;
        // the default one would delete memory it does not own.
        std::shared_ptr<Queue> queue(&queue_, [](Queue*) {});
        return AgentdProcessSupervisor::make(
            std::move(delays), std::move(operations),
            {queue, [](const std::function<void()>& work) { work(); }});
    }

    // The latest process ends as given; the handler may be called from any
    // thread, here from the test.
    void endLatest(ChildExit exit) {
        // The process must already look dead when its handler runs. Only work that is due now is
        // pumped afterwards, so a retry with a delay stays pending until the test advances the
        // clock.
        processes.back()->running = false;
        handlers.back()(processes.back(), exit);
        queue_.runUntilIdle();
    }

    ManualQueue queue_;
    bool portBusy = false;
    bool launchFails = false;
    int probes = 0;
    int launches = 0;
    std::vector<std::shared_ptr<FakeProcess>> processes;
    std::vector<AgentdProcessSupervisor::TerminationHandler> handlers;
    std::vector<std::optional<std::string>> reasons;
    std::vector<std::string> events;
};

// A nonzero exit code is what makes an exit count as a failure worth retrying; code 0 takes the
// path without a restart.
const ChildExit crash{ChildExit::Kind::exited, 1};

TEST_F(SupervisorTest, ACrashLoopIsRetriedFourTimesWithGrowingDelaysThenGivenUp) {
    auto supervisor = make();
    supervisor->start();
    queue_.runUntilIdle();
    ASSERT_EQ(launches, 1);
    EXPECT_EQ(reasons.back(), std::nullopt) << "a launched daemon means agents are available";

    // Both sides of each delay are checked: for 2000 ms nothing may launch at 1999 ms, and the
    // launch must come at 2000 ms.
    for (int delay : {1000, 2000, 4000, 8000}) {
        endLatest(crash);
        const int before = launches;
        queue_.advance(std::chrono::milliseconds(delay - 1));
        EXPECT_EQ(launches, before) << "retried before its delay of " << delay << " ms";
        queue_.advance(1ms);
        EXPECT_EQ(launches, before + 1) << "not retried after " << delay << " ms";
    }
    // This fifth crash finds the budget empty, so even an hour of virtual time brings no further
    // launch.
    endLatest(crash);
    queue_.advance(std::chrono::hours(1));
    EXPECT_EQ(launches, 5) << "the first attempt and four retries";

    const std::string exited = "agentd \u00b7 exited \u00b7 exit code 1";
    EXPECT_EQ(events, (std::vector<std::string>{
                          exited + " \u00b7 retry 1/4 in 1 s",
                          exited + " \u00b7 retry 2/4 in 2 s",
                          exited + " \u00b7 retry 3/4 in 4 s",
                          exited + " \u00b7 retry 4/4 in 8 s",
                          exited + " \u00b7 recovery stopped after 4 retries",
                      }));
    EXPECT_EQ(reasons.back(),
              "The local agent process stopped with exit code 1. Automatic recovery stopped after "
              "4 retries. Restart Tovren to retry.");
}

// A taken port, a failed launch and a crash all draw on the same four retries, and each uses the
// next delay in the list whatever the cause of the one before.
TEST_F(SupervisorTest, OneRetryBudgetServesTheWholeRun) {
    auto supervisor = make();
    portBusy = true;
    supervisor->start();
    queue_.runUntilIdle();
    EXPECT_EQ(launches, 0) << "nothing is started on a taken port";
    EXPECT_EQ(events.back(),
              "agentd \u00b7 not started \u00b7 port occupied \u00b7 retry 1/4 in 1 s");
    EXPECT_EQ(reasons.back(),
              "Agents are unavailable because the local agent port is occupied. Retrying (1/4).");

    portBusy = false;
    launchFails = true;
    // The port is free now, so this attempt reaches launch, which counts it and throws.
    queue_.advance(1s);
    EXPECT_EQ(events.back(),
              "agentd \u00b7 not started \u00b7 launch failed \u00b7 retry 2/4 in 2 s");
    EXPECT_EQ(reasons.back(), "The local agent process could not start. Retrying (2/4).");

    launchFails = false;
    queue_.advance(2s);
    ASSERT_EQ(launches, 2);
    EXPECT_EQ(reasons.back(), std::nullopt);

    // Running well for a while does not give the budget back.
    queue_.advance(std::chrono::hours(5));
    // A child killed by a signal is retried like one that exits with a nonzero code, but the texts
    // name the signal number. This is the third failure, so the wait is 4 s despite the hours of
    // normal running.
    endLatest({ChildExit::Kind::signaled, SIGKILL});
    EXPECT_EQ(events.back(), "agentd \u00b7 exited \u00b7 signal 9 \u00b7 retry 3/4 in 4 s");
    EXPECT_EQ(reasons.back(), "The local agent process stopped with signal 9. Retrying (3/4).");
    queue_.advance(4s);
    endLatest(crash);
    queue_.advance(8s);
    endLatest(crash);
    EXPECT_EQ(events.back(),
              "agentd \u00b7 exited \u00b7 exit code 1 \u00b7 recovery stopped after 4 retries");
    queue_.advance(std::chrono::hours(1));
    // Five attempts were made, but the first ended at the port check and never reached launch. The
    // other four are the throwing one and three that started a child.
    EXPECT_EQ(launches, 4);
}

TEST_F(SupervisorTest, ACleanExitIsNotRestartedAndSpendsNoRetry) {
    // One retry is available, so the single launch shows that the exit code prevented the restart,
    // not an empty budget.
    auto supervisor = make({1});
    supervisor->start();
    queue_.runUntilIdle();
    endLatest({ChildExit::Kind::exited, 0});
    queue_.advance(std::chrono::hours(1));
    EXPECT_EQ(launches, 1);
    EXPECT_EQ(
        events,
        (std::vector<std::string>{"agentd \u00b7 exited \u00b7 exit code 0 \u00b7 not restarted"}));
    EXPECT_EQ(reasons.back(),
              "The local agent process stopped. Restart Tovren to reconnect agents.");
}

TEST_F(SupervisorTest, OnlyTheCurrentChildsEndCounts) {
    auto supervisor = make();
    supervisor->start();
    queue_.runUntilIdle();
    auto first = processes.back();
    // Copied now, because handlers.back() will belong to the second child after the retry.
    auto firstEnded = handlers.back();
    endLatest(crash);
    queue_.advance(1s);
    ASSERT_EQ(launches, 2);
    const auto eventsBefore = events.size();

    // A late second report about the first child changes nothing.
    firstEnded(first, crash);
    queue_.runUntilIdle();
    EXPECT_EQ(events.size(), eventsBefore);
    // The second child is still running, so the reason must stay cleared.
    EXPECT_EQ(reasons.back(), std::nullopt);
}

TEST_F(SupervisorTest, StartTwiceOrAfterStopStartsNothingMore) {
    auto twice = make();
    twice->start();
    twice->start();
    queue_.runUntilIdle();
    EXPECT_EQ(launches, 1);

    auto stoppedFirst = make();
    stoppedFirst->stop();
    stoppedFirst->start();
    queue_.runUntilIdle();
    // The counter still holds the one launch of the first supervisor; the second added none,
    // because its stop came before its start.
    EXPECT_EQ(launches, 1);
}

TEST_F(SupervisorTest, StopDuringARetryWaitCancelsTheRetry) {
    auto supervisor = make();
    portBusy = true;
    supervisor->start();
    queue_.runUntilIdle();
    ASSERT_EQ(probes, 1);
    supervisor->stop();
    // With the port free, a retry that still fired would launch a child and show up in both
    // counters.
    portBusy = false;
    queue_.advance(std::chrono::hours(1));
    EXPECT_EQ(probes, 1) << "the pending retry did nothing";
    EXPECT_EQ(launches, 0);
}

TEST_F(SupervisorTest, StopEndsTheChildAndIgnoresItsEnd) {
    auto supervisor = make();
    supervisor->start();
    queue_.runUntilIdle();
    const auto eventsBefore = events.size();
    const auto reasonsBefore = reasons.size();
    supervisor->stop();
    // Checked before the queue is pumped: termination has to happen within stop() itself.
    EXPECT_EQ(processes.back()->terminations, 1);
    // Delivers the end that the termination would cause. Without the stop, a signal would be
    // recorded as a failure and retried.
    handlers.back()(processes.back(), {ChildExit::Kind::signaled, SIGTERM});
    queue_.advance(std::chrono::hours(1));
    EXPECT_EQ(events.size(), eventsBefore);
    EXPECT_EQ(reasons.size(), reasonsBefore);
    EXPECT_EQ(launches, 1);
}

// Gives the kernel's current name for the process, which changes on exec. If the process is gone
// the file cannot be opened and the result is empty.
std::string readComm(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(file, name);
    return name;
}

// The real process layer under the supervisor: a daemon that ignores SIGTERM
// is killed after the grace period, and stop() returns with it gone.
TEST(SupervisorWithRealChild, StopEndsADaemonThatIgnoresTerm) {
    GMainContext* context = g_main_context_new();
    ChildReaper reaper(context);
    ManualQueue queue;
    std::vector<std::string> events;
    pid_t pid = 0;
    std::string ready;

    AgentdProcessSupervisor::Operations operations;
    operations.portBusy = [] { return false; };
    operations.launch = [&](AgentdProcessSupervisor::TerminationHandler ended) {
        ChildProcess::Options options;
        options.executable = "/bin/sh";
        // Reads its token, then ignores SIGTERM and stays.
        options.arguments = {"-c", "trap '' TERM; read token; exec sleep 30"};
        // The last argument is the grace period between SIGTERM and the kill, kept short because
        // this test waits in real time.
        auto process =
            AgentdChildProcess::launch(options, "token", reaper, std::move(ended), 200ms);
        pid = process->pid();
        return std::shared_ptr<Process>(process);
    };
    operations.report = [](std::optional<std::string>) {};
    operations.record = [&](std::string event) { events.push_back(std::move(event)); };
    auto supervisor =
        AgentdProcessSupervisor::make({1, 2, 4, 8}, std::move(operations),
                                      {std::shared_ptr<Queue>(&queue, [](Queue*) {}),
                                       [](const std::function<void()>& work) { work(); }});
    supervisor->start();
    queue.runUntilIdle();
    ASSERT_GT(pid, 0);
    // Once the shell has become `sleep`, SIGTERM is certainly ignored.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // An ignored signal stays ignored across exec, so the new name proves that the trap has
    // already run. Stopping earlier could hit the shell before its trap, and SIGTERM alone would
    // end it.
    while (readComm(pid) != "sleep" && std::chrono::steady_clock::now() < deadline) {
    }
    ASSERT_EQ(readComm(pid), "sleep");

    const auto before = std::chrono::steady_clock::now();
    supervisor->stop();
    // The limit is well below the 30 s sleep, so the child cannot have ended by itself in time.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
    // Signal 0 only tests whether the pid exists. An uncollected zombie would still make this
    // return 0, so -1 shows that the child was reaped as well as killed.
    EXPECT_EQ(::kill(pid, 0), -1) << "the daemon is gone and collected";

    // Its end reaches the main loop and is ignored.
    while (g_main_context_iteration(context, FALSE)) {
    }
    // Runs whatever the main loop iterations handed to the queue; without it the check below could
    // pass before the supervisor had seen the child's end.
    queue.runUntilIdle();
    EXPECT_TRUE(events.empty());
    g_main_context_unref(context);
}

}  // namespace
}  // namespace tovren
