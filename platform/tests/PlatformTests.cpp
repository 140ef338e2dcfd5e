/*
 * Exercises the process, path and main-loop helpers against the running system and against folders
 * and environment values the tests set up themselves. The process tests first read real processes,
 * then pass a temporary folder laid out like /proc to reach states that are hard to produce live.
 * The queue tests share a fixture with a private GLib context, so queued work runs only when a
 * test iterates it.
 */
#include <gtest/gtest.h>

#include <glib.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/AppPaths.h"
#include "platform/ChildProcess.h"
#include "platform/GLibMainQueue.h"
#include "platform/ProcessInfo.h"
#include "testkit/ScopedVariable.h"
#include "testkit/TempFolder.h"

namespace tovren {
namespace {

using testkit::ScopedVariable;

TEST(ProcessInfo, StartTimeOfThisProcessLiesInThePast) {
    const auto started = ProcessInfo::startTime(getpid());
    ASSERT_TRUE(started);
    const auto now = std::chrono::system_clock::now();
    EXPECT_LE(*started, now + std::chrono::milliseconds(20));  // one clock tick of slack
    // The lower bound catches a time counted from the wrong origin, such as one that lands near
    // 1970.
    EXPECT_GT(*started, now - std::chrono::hours(24));
}

TEST(ProcessInfo, UnknownProcessesHaveNoStartTime) {
    EXPECT_EQ(ProcessInfo::startTime(0), std::nullopt);
    EXPECT_EQ(ProcessInfo::startTime(-5), std::nullopt);
    // This number is above the highest process id Linux hands out, so no running process can have
    // it.
    EXPECT_EQ(ProcessInfo::startTime(0x7ffffff0), std::nullopt);
}

TEST(ProcessInfo, ProgramAndCommandLineOfARunningProcess) {
    // Thirty seconds outlast the ten-second wait below, so the child is still running when it is
    // inspected.
    auto child = ChildProcess::spawn({"/bin/sleep", {"30"}});
    ASSERT_TRUE(child);
    // The program as the kernel resolved it (/bin may be a link to
    // /usr/bin), once the child has left this program for it.
    const auto sleep = std::filesystem::canonical("/bin/sleep");
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Until the exec is done the child still shows this test's own program, hence the polling. The
    // deadline turns a child that never gets there into a failed expectation instead of a hang.
    while ((ProcessInfo::executable(child->pid()) != sleep ||
            !ProcessInfo::commandLine(child->pid())) &&
           std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(ProcessInfo::executable(child->pid()), sleep);
    EXPECT_EQ(ProcessInfo::commandLine(child->pid()),
              (std::vector<std::string>{"/bin/sleep", "30"}));
    EXPECT_EQ(ProcessInfo::flatpakAppID(child->pid()), std::nullopt);
    child->stop(std::chrono::seconds(2));
    for (pid_t unknown : {0, -5, 0x7ffffff0}) {
        EXPECT_EQ(ProcessInfo::executable(unknown), std::nullopt) << unknown;
        EXPECT_EQ(ProcessInfo::commandLine(unknown), std::nullopt) << unknown;
    }
}

// A process table of the test's own: what a Flatpak sandbox records in its
// root, and a program replaced on disk while it runs.
TEST(ProcessInfo, FlatpakAppAndReplacedProgramFromTheProcessTable) {
    testkit::TempFolder proc("tovren-proc-");
    std::filesystem::create_directories(proc / "41/root");
    std::ofstream(proc / "41/root/.flatpak-info")
        << "[Application]\nname=org.mozilla.firefox\nruntime=runtime/org.freedesktop.Platform\n"
           "\n[Instance]\ninstance-id=1234\n";
    std::filesystem::create_directories(proc / "42/root");
    std::ofstream(proc / "42/root/.flatpak-info") << "not a key file";
    std::filesystem::create_directories(proc / "43");
    // The kernel appends " (deleted)" to the link's target once the file is unlinked; the path is
    // expected back without it. The target need not exist, as only the link's text matters.
    std::filesystem::create_symlink("/usr/lib/firefox-esr/firefox-esr (deleted)", proc / "43/exe");

    EXPECT_EQ(ProcessInfo::flatpakAppID(41, proc.path()), "org.mozilla.firefox");
    EXPECT_EQ(ProcessInfo::flatpakAppID(42, proc.path()), std::nullopt);
    EXPECT_EQ(ProcessInfo::flatpakAppID(43, proc.path()), std::nullopt);
    EXPECT_EQ(ProcessInfo::executable(43, proc.path()),
              std::filesystem::path("/usr/lib/firefox-esr/firefox-esr"));
}

// Parents as the kernel's stat lines give them: a name with blanks and ")"
// does not shift the fields.
TEST(ProcessInfo, DescendantsFollowTheChainOfParents) {
    testkit::TempFolder proc("tovren-proc-");
    // Writes one process's stat line; the parent is the number after the state letter, so "20
    // (bwrap) S 10" makes 10 the parent of 20.
    const auto stat = [&](pid_t pid, const std::string& line) {
        std::filesystem::create_directories(proc / std::to_string(pid));
        std::ofstream(proc / std::to_string(pid) / "stat") << line;
    };
    stat(10, "10 (Tovren) S 1 10 10 0 -1");
    stat(20, "20 (bwrap) S 10 20 20 0 -1");
    // The name here is "Web Content) (x)", so only the last ")" ends it; stopping at the first
    // would misread the parent, 20.
    stat(30, "30 (Web Content) (x)) S 20 30 30 0 -1");
    stat(40, "40 (other) S 1 40 40 0 -1");
    // 50 and 60 name each other as parent, so a walk that only stops at a missing parent would
    // never end.
    stat(50, "50 (loop) S 60 50 50 0 -1");
    stat(60, "60 (loop) S 50 60 60 0 -1");
    // 30 descends from 10 through 20, so the whole chain counts. A process is not its own
    // descendant, the relation does not hold in reverse, and 99, which has no entry, descends from
    // nothing.
    const struct {
        pid_t pid, ancestor;
        bool descends;
    } cases[] = {
        {20, 10, true},  {30, 10, true},  {30, 20, true},  {10, 10, false}, {10, 30, false},
        {40, 10, false}, {99, 10, false}, {50, 10, false}, {0, 10, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ProcessInfo::descendsFrom(c.pid, c.ancestor, proc.path()), c.descends)
            << c.pid << " from " << c.ancestor;
    }
}

TEST(AppPaths, LogsFollowXdgStateHome) {
    {
        ScopedVariable state("XDG_STATE_HOME", "/var/tmp/state");
        EXPECT_EQ(AppPaths::agentLogFile(),
                  std::filesystem::path("/var/tmp/state/Tovren/logs/agentd.log"));
    }
    {
        // A relative value is ignored, as the base-directory rules say.
        ScopedVariable state("XDG_STATE_HOME", "relative/state");
        ScopedVariable home("HOME", "/home/someone");
        EXPECT_EQ(AppPaths::agentLogFile(),
                  std::filesystem::path("/home/someone/.local/state/Tovren/logs/agentd.log"));
    }
    // A folder passed in takes the place of the XDG lookup and brings another layout below it,
    // Library/Logs/Tovren.
    EXPECT_EQ(AppPaths::agentLogFile("/tmp/tovren-qa-1"),
              std::filesystem::path("/tmp/tovren-qa-1/Library/Logs/Tovren/agentd.log"));
}

TEST(AppPaths, TemporaryFolder) {
    {
        ScopedVariable tmp("TMPDIR", "/var/tmp");
        EXPECT_EQ(AppPaths::temporaryFolder(), std::filesystem::path("/var/tmp"));
    }
    ScopedVariable tmp("TMPDIR", std::nullopt);
    EXPECT_EQ(AppPaths::temporaryFolder(), std::filesystem::path("/tmp"));
}

// Gives each test its own context as the thread's default. Push and pop must pair up on one
// thread, and the pop comes before the last reference is dropped.
class MainQueueTest : public ::testing::Test {
protected:
    void SetUp() override {
        context_ = g_main_context_new();
        g_main_context_push_thread_default(context_);
    }
    void TearDown() override {
        g_main_context_pop_thread_default(context_);
        g_main_context_unref(context_);
    }
    // Runs what is ready without blocking and stops at the first pass that dispatches nothing, so
    // a timer not yet due is not waited for.
    void drain() {
        while (g_main_context_iteration(context_, FALSE)) {
        }
    }
    GMainContext* context_ = nullptr;
};

TEST_F(MainQueueTest, RunsWorkInOrderOnTheContext) {
    GLibMainQueue queue(context_);
    std::vector<int> ran;
    bool current = false;
    queue.async([&] {
        ran.push_back(1);
        current = queue.isCurrent();
    });
    queue.async([&] { ran.push_back(2); });
    queue.async([&] { ran.push_back(3); });
    // async() only queues: even on the context's own thread nothing may run before the context is
    // iterated.
    EXPECT_TRUE(ran.empty());
    drain();
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
    EXPECT_TRUE(current);
}

TEST_F(MainQueueTest, DelayedWorkRunsUnlessCancelled) {
    GLibMainQueue queue(context_);
    bool cancelledRan = false;
    bool ran = false;
    auto handle = queue.asyncAfter(std::chrono::milliseconds(1), [&] { cancelledRan = true; });
    // The returned handle is dropped at once and the work must still run; only cancel() stops it.
    // This timer is queued second with the same delay, so by the time it fires the first would
    // have been due as well.
    queue.asyncAfter(std::chrono::milliseconds(1), [&] { ran = true; });
    handle->cancel();
    while (!ran) g_main_context_iteration(context_, TRUE);  // blocks until the timer fires
    EXPECT_FALSE(cancelledRan);
}

}  // namespace
}  // namespace tovren
