#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/ChildProcess.h"
#include "platform/ProcessInfo.h"
#include "testkit/TempFolder.h"
#include "testkit/desktop/ShellForkWatch.h"

namespace tovren::testkit {
namespace {

namespace fs = std::filesystem;

// Waits for `done`, for at most a minute (a busy machine); true once it holds.
template <typename Done>
bool waitFor(Done done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

pid_t pidIn(const fs::path& file) {
    std::ifstream in(file);
    pid_t pid = 0;
    in >> pid;
    return pid;
}

// Lets the process blocked opening `fifo` for reading go on (it reads the
// end of the file).
void release(const fs::path& fifo) {
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
}

// A tree as a test starts GNOME Shell: a command that forks a subshell of
// its own, then runs "gnome-shell" (a copy of dash under the shell's name).
// That one starts a program (cat) and forks a child that stays in the
// shell's program, blocked as a fork stuck before its exec. Only that child
// is ended.
TEST(ShellForkWatch, EndsOnlyAForkOfTheShellThatStaysInTheShellsProgram) {
    TempFolder folder("tovren-fork-watch-");
    const fs::path shell = folder / "gnome-shell";
    fs::copy_file("/usr/bin/dash", shell);
    fs::permissions(shell, fs::perms::owner_all);
    for (const char* fifo : {"outer", "stuck", "started"})
        ASSERT_EQ(::mkfifo((folder / fifo).c_str(), 0600), 0);

    const std::string at = folder.path().string() + "/";
    const std::string inner = "cat " + at + "started & echo $! > " + at + "started.pid; " +
                              "{ read x < " + at + "stuck; } & echo $! > " + at + "stuck.pid; " +
                              "wait $!; echo $? > " + at + "stuck.status; wait";
    const std::string outer = "{ read x < " + at + "outer; } & echo $! > " + at + "outer.pid; " +
                              shell.string() + " -c '" + inner + "'; wait";
    // However the test ends, every process of the tree goes on and ends.
    struct Released {
        const fs::path& at;
        ~Released() {
            for (const char* fifo : {"outer", "stuck", "started"}) release(at / fifo);
        }
    } released{folder.path()};
    auto started = ChildProcess::spawn({"/usr/bin/dash", {"-c", outer}});

    // The watch starts once cat runs its own program, so the watch sees it
    // from its first look, for as long as the stuck fork.
    ASSERT_TRUE(waitFor([&] {
        const pid_t cat = pidIn(folder / "started.pid");
        return cat > 0 && ProcessInfo::executable(cat) == fs::path("/usr/bin/cat") &&
               pidIn(folder / "stuck.pid") > 0 && pidIn(folder / "outer.pid") > 0;
    }));
    const pid_t cat = pidIn(folder / "started.pid");
    const pid_t stuck = pidIn(folder / "stuck.pid");
    const pid_t outerFork = pidIn(folder / "outer.pid");
    {
        ShellForkWatch watch(started->pid(), std::chrono::milliseconds(200));
        EXPECT_TRUE(waitFor([&] { return watch.ended() == 1; })) << "the stuck fork was not ended";
        ASSERT_TRUE(waitFor([&] { return fs::exists(folder / "stuck.status"); }));
        std::ifstream status(folder / "stuck.status");
        std::string ended;
        status >> ended;
        EXPECT_EQ(ended, "137") << "the stuck fork ended otherwise than by SIGKILL";
        // Still the same processes, in their own programs.
        EXPECT_EQ(ProcessInfo::executable(cat), fs::path("/usr/bin/cat"));
        EXPECT_EQ(ProcessInfo::executable(outerFork), fs::path("/usr/bin/dash"));
        EXPECT_EQ(watch.ended(), 1);
    }
    EXPECT_FALSE(ProcessInfo::executable(stuck));
    for (const char* fifo : {"outer", "started"}) release(folder / fifo);
    EXPECT_TRUE(started->waitFor(std::chrono::minutes(1)));
}

}  // namespace
}  // namespace tovren::testkit
