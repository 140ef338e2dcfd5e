/*
 * Runs real programs to check how children are started, fed, read, stopped and collected, and
 * checks the search for a node executable. Tests build their options mostly with shell(), then
 * either let ChildProcess::run see the child through, or spawn it and work with its pipes before
 * stopping or reaping it. The reaper test iterates a GLib context of its own, and its handlers are
 * awaited there.
 */
#include "platform/ChildProcess.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <glib.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/ChildReaper.h"
#include "platform/NodeSearch.h"

namespace tovren {
namespace {

using namespace std::chrono_literals;

ChildProcess::Options shell(std::string script, std::vector<std::string> extra = {}) {
    ChildProcess::Options options;
    options.executable = "/bin/sh";
    // The shell takes the first word after the script as $0, so the "sh" fills that place and the
    // extra arguments begin at $1.
    options.arguments = {"-c", std::move(script), "sh"};
    options.arguments.insert(options.arguments.end(), extra.begin(), extra.end());
    return options;
}

std::string runForOutput(ChildProcess::Options options) {
    auto captured = ChildProcess::run(std::move(options), 10s);
    // A failed run becomes a text that no test expects, so the comparison fails and shows why.
    if (!captured) return "(did not run)";
    return captured->output;
}

// Reads one line (without its line feed) from the child's output.
std::string readLine(ChildProcess& child) {
    std::string line;
    // Read byte by byte so that nothing after the line feed is taken from the pipe. End of file or
    // an error also ends the line and returns what came so far.
    char c;
    while (::read(child.outputFd(), &c, 1) == 1 && c != '\n') line += c;
    return line;
}

TEST(ChildProcess, PassesArgumentsEnvironmentAndFolderAsGiven) {
    // Each argument reaches the program as one word: nothing is expanded.
    EXPECT_EQ(runForOutput(shell("printf '%s|' \"$@\"", {"two words", "$HOME", "a;b", ""})),
              "two words|$HOME|a;b||");

    ChildProcess::Options env;
    // Run directly and not through a shell, which could add variables of its own to the list.
    env.executable = "/usr/bin/env";
    env.environment = std::vector<std::string>{"ONLY=this", "AND=that"};
    EXPECT_EQ(runForOutput(env), "ONLY=this\nAND=that\n");

    // Resolved first because pwd may print the real path, which would differ if the temporary
    // folder were reached through a link.
    const auto folder = std::filesystem::canonical(std::filesystem::temp_directory_path());
    ChildProcess::Options pwd;
    pwd.executable = "/bin/pwd";
    pwd.workingFolder = folder;
    EXPECT_EQ(runForOutput(pwd), folder.string() + "\n");
}

TEST(ChildProcess, ReportsHowTheChildEnded) {
    struct Case {
        const char* script;
        // The number is an exit code or a signal, depending on the kind.
        ChildExit expected;
    } cases[] = {
        {"exit 0", {ChildExit::Kind::exited, 0}},
        {"exit 3", {ChildExit::Kind::exited, 3}},
        {"kill -KILL $$", {ChildExit::Kind::signaled, SIGKILL}},
        {"kill -SEGV $$", {ChildExit::Kind::signaled, SIGSEGV}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        auto captured = ChildProcess::run(shell(c.script), 10s);
        ASSERT_TRUE(captured);
        EXPECT_EQ(captured->exit, c.expected);
        // Comparing the status alone is enough here, since signal numbers are never zero: SIGKILL
        // gives 9 and so no clean exit.
        EXPECT_EQ(captured->exit.cleanExit(), c.expected.status == 0);
    }
}

TEST(ChildProcess, ReadsOutputWhileTheChildRuns) {
    // Far more than a pipe holds: reading only after the exit would stall.
    auto captured = ChildProcess::run(shell("head -c 1000000 /dev/zero"), 10s);
    ASSERT_TRUE(captured);
    EXPECT_EQ(captured->output.size(), 1000000u);
    EXPECT_TRUE(captured->exit.cleanExit());
}

TEST(ChildProcess, RunGivesUpOnAHangingOrMissingProgram) {
    const auto before = std::chrono::steady_clock::now();
    // With exec the sleep takes the shell's place, so ending the child leaves no separate sleep
    // behind. The 5 s bound lies well between the 200 ms limit and the 30 s sleep, which tells
    // giving up from waiting it out.
    EXPECT_FALSE(ChildProcess::run(shell("exec sleep 30"), 200ms));
    EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);

    ChildProcess::Options missing;
    missing.executable = "/nonexistent/program";
    // The same missing program is an empty result from run() but an exception from spawn().
    EXPECT_FALSE(ChildProcess::run(missing, 1s));
    EXPECT_THROW(ChildProcess::spawn(missing), ChildProcessError);
}

TEST(ChildProcess, HandsInputThroughThePipeAndFailsCleanlyWhenItIsGone) {
    auto options = shell("read line; printf 'got:%s' \"$line\"");
    options.input = ChildProcess::Input::pipe;
    options.output = ChildProcess::Output::pipe;
    auto child = ChildProcess::spawn(options);
    // The line feed is what lets the script's read finish and go on to print.
    child->writeInput("secret\n");
    child->closeInput();
    EXPECT_EQ(readLine(*child), "got:secret");
    EXPECT_EQ(child->reap(true), (ChildExit{ChildExit::Kind::exited, 0}));

    // The reader is gone: the write fails with an error, not SIGPIPE.
    auto quitter = shell("exit 0");
    quitter.input = ChildProcess::Input::pipe;
    auto gone = ChildProcess::spawn(quitter);
    // Collected before the write, so the shell that held the reading end is gone by then.
    gone->reap(true);
    EXPECT_THROW(gone->writeInput(std::string(100000, 'x')), ChildProcessError);
}

TEST(ChildProcess, KeepsTheParentsOtherDescriptorsOut) {
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);  // deliberately without close-on-exec
    // F_DUPFD picks the lowest free number from 60 up and leaves close-on-exec off, so the copy
    // would survive into the child unless it is closed on purpose. A number this high is unlikely
    // to be one the shell opens itself.
    const int high = ::fcntl(pipeEnds[1], F_DUPFD, 60);
    ASSERT_GE(high, 60);
    EXPECT_EQ(runForOutput(shell("[ -e /proc/self/fd/" + std::to_string(high) +
                                 " ] && echo leaked || echo closed")),
              "closed\n");
    ::close(high);
    ::close(pipeEnds[0]);
    ::close(pipeEnds[1]);
}

TEST(ChildProcess, StopEndsAChildThatIgnoresTerm) {
    auto polite = shell("echo ready; exec sleep 30");
    polite.output = ChildProcess::Output::pipe;
    auto child = ChildProcess::spawn(polite);
    // Waiting for this line means the script is running before the signal is sent.
    ASSERT_EQ(readLine(*child), "ready");
    EXPECT_EQ(child->stop(5s), (ChildExit{ChildExit::Kind::signaled, SIGTERM}));

    // An ignored signal stays ignored across exec, so the sleep does not react to TERM either. The
    // line is printed after the trap is set; a stop sent earlier could end the shell with SIGTERM.
    auto stubborn = shell("trap '' TERM; echo ready; exec sleep 30");
    stubborn.output = ChildProcess::Output::pipe;
    auto ignoring = ChildProcess::spawn(stubborn);
    ASSERT_EQ(readLine(*ignoring), "ready");
    // TERM gets 100 ms to work, then KILL ends the child, which is the signal reported.
    EXPECT_EQ(ignoring->stop(100ms), (ChildExit{ChildExit::Kind::signaled, SIGKILL}));
    EXPECT_FALSE(ignoring->isRunning());
}

TEST(ChildProcess, DestroyingARunningChildLeavesNothingBehind) {
    pid_t pid;
    {
        // Not stopped or reaped here: leaving the block destroys the handle, and that alone has to
        // end the child.
        auto child = ChildProcess::spawn(shell("exec sleep 30"));
        pid = child->pid();
        EXPECT_TRUE(child->isRunning());
    }
    // Killed and collected: the id names no process, not even a zombie.
    EXPECT_EQ(::kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
}

TEST(ChildReaper, CallsTheHandlerOnTheMainLoopOnceTheChildEnds) {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    ChildReaper reaper(context);

    std::optional<ChildExit> ended;
    int calls = 0;
    reaper.watch(ChildProcess::spawn(shell("exit 4")), [&](const ChildExit& exit) {
        ended = exit;
        ++calls;
    });
    while (!ended) g_main_context_iteration(context, TRUE);
    EXPECT_EQ(ended, (ChildExit{ChildExit::Kind::exited, 4}));

    // Stopped and collected elsewhere first: the handler still runs once,
    // with the same exit.
    auto child = ChildProcess::spawn(shell("exec sleep 30"));
    std::optional<ChildExit> stoppedExit;
    // The child is shared with the reaper and not moved into it, because the test still needs it
    // to call stop().
    reaper.watch(child, [&](const ChildExit& exit) {
        stoppedExit = exit;
        ++calls;
    });
    const ChildExit direct = child->stop(5s);
    while (!stoppedExit) g_main_context_iteration(context, TRUE);
    EXPECT_EQ(stoppedExit, direct);
    // Runs whatever is still pending without blocking, so that a handler called twice would show
    // in the count. Two calls are right: one for each child.
    while (g_main_context_iteration(context, FALSE)) {
    }
    EXPECT_EQ(calls, 2);

    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
}

TEST(NodeSearch, LooksInTheUsualPlacesThenTheSystemsNode) {
    using Paths = std::vector<std::filesystem::path>;
    EXPECT_EQ(NodeSearch::candidates(std::string("/opt/mine/node"), std::filesystem::path("/h")),
              (Paths{"/opt/mine/node", "/opt/homebrew/bin/node", "/usr/local/bin/node",
                     "/h/.local/bin/node", "/usr/bin/node"}));
    // With no path given and no home folder their two entries drop out, and the other three keep
    // their order.
    EXPECT_EQ(NodeSearch::candidates(std::string(), std::nullopt),
              (Paths{"/opt/homebrew/bin/node", "/usr/local/bin/node", "/usr/bin/node"}));

    // The process id keeps test runs at the same time out of each other's folder.
    const auto folder =
        std::filesystem::temp_directory_path() / ("node-search-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder / "adir");
    const auto plain = folder / "plain";
    const auto runnable = folder / "runnable";
    for (const auto& file : {plain, runnable}) {
        // Files made by fopen have no execute bit, so both start out unfit and only the one whose
        // mode is changed below can be chosen.
        FILE* f = std::fopen(file.c_str(), "w");
        std::fclose(f);
    }
    std::filesystem::permissions(runnable, std::filesystem::perms(0755));
    // A missing file, a folder and a file without the execute bit are passed
    // over.
    EXPECT_EQ(NodeSearch::first({folder / "missing", folder / "adir", plain, runnable}), runnable);
    EXPECT_EQ(NodeSearch::first({folder / "missing", plain}), std::nullopt);
    std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace tovren
