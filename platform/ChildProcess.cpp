/*
 * Starts a program with posix_spawn, holds it by a pidfd and collects its exit exactly once. spawn
 * prepares pipes, file actions and signal settings in a SpawnSetup, then moves the parent's pipe
 * ends into a new ChildProcess. From then on mutex_ guards the remembered exit: reap, waitFor,
 * stop and the destructor all end in reapLocked, which fills exit_, and signal sends nothing once
 * it is set. run combines these steps for a program whose output is wanted whole, under one
 * deadline.
 */
#include "platform/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace tovren {
namespace {

// The C library's own wrappers lack C++ linkage on this system.
int pidfd_open(pid_t pid, unsigned int flags) {
    // Like the library wrapper, this gives -1 and sets errno on failure, which spawn relies on.
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, flags));
}
int pidfd_send_signal(int pidfd, int number, siginfo_t* info, unsigned int flags) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, number, info, flags));
}

std::string describe(const std::string& what, int error) {
    return what + ": " + std::strerror(error);
}

// Resetting to -1 makes a second call harmless and marks the descriptor as no longer held.
void closeQuietly(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// The pieces posix_spawn needs, released on every way out.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    // -1 stands for an end that was not opened or has been handed on; the destructor skips those.
    int inputPipe[2] = {-1, -1};
    int outputPipe[2] = {-1, -1};

    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        for (int* fd : {&inputPipe[0], &inputPipe[1], &outputPipe[0], &outputPipe[1]})
            closeQuietly(*fd);
    }
};

// The open happens in the child, when posix_spawn carries out the actions. The mode is 0 because
// no file is created.
void redirect(posix_spawn_file_actions_t& actions, int target, bool output) {
    posix_spawn_file_actions_addopen(&actions, target, "/dev/null", output ? O_WRONLY : O_RDONLY,
                                     0);
}

// si_status holds the exit code for CLD_EXITED and the signal number otherwise, so a death with a
// core dump also counts as signaled.
ChildExit exitFrom(const siginfo_t& info) {
    if (info.si_code == CLD_EXITED) return {ChildExit::Kind::exited, info.si_status};
    return {ChildExit::Kind::signaled, info.si_status};
}

}  // namespace

std::shared_ptr<ChildProcess> ChildProcess::spawn(const Options& options) {
    SpawnSetup setup;
    // Close-on-exec keeps the pipe out of children started at the same moment by other threads; a
    // stray copy of a writing end would hold back the end of input. The dup2 actions give this
    // child its own copies without that flag.
    if (options.input == Input::pipe && ::pipe2(setup.inputPipe, O_CLOEXEC) != 0)
        throw ChildProcessError(describe("cannot make a pipe", errno));
    if (options.output == Output::pipe && ::pipe2(setup.outputPipe, O_CLOEXEC) != 0)
        throw ChildProcessError(describe("cannot make a pipe", errno));

    auto& actions = setup.actions;
    // File actions run in the order they are added, so the pipe ends must be duplicated onto 0, 1
    // and 2 before the closing action below removes the originals.
    if (options.input == Input::pipe)
        posix_spawn_file_actions_adddup2(&actions, setup.inputPipe[0], STDIN_FILENO);
    else if (options.input == Input::null)
        redirect(actions, STDIN_FILENO, false);
    if (options.output == Output::pipe)
        posix_spawn_file_actions_adddup2(&actions, setup.outputPipe[1], STDOUT_FILENO);
    else if (options.output == Output::null)
        redirect(actions, STDOUT_FILENO, true);
    // Errors share the output's pipe, mixed in the order written. Asking for a pipe for errors
    // alone has no reader, so that case goes to /dev/null.
    if (options.errors == Output::pipe && options.output == Output::pipe)
        posix_spawn_file_actions_adddup2(&actions, setup.outputPipe[1], STDERR_FILENO);
    else if (options.errors != Output::inherit)
        redirect(actions, STDERR_FILENO, true);
    // Descriptors the parent opened without close-on-exec stay out of the child.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    // The folder changes before the program is executed, so a relative executable path is looked
    // up from the new folder.
    if (options.workingFolder)
        posix_spawn_file_actions_addchdir_np(&actions, options.workingFolder->c_str());

    // The child starts with every signal at its default and none blocked,
    // whatever the parent ignores or blocks.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&setup.attributes, &none);
    posix_spawnattr_setsigdefault(&setup.attributes, &all);
    // The mask and the default set take effect only when these flags name them.
    posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<std::string> argumentTexts;
    argumentTexts.reserve(options.arguments.size() + 1);
    argumentTexts.push_back(options.executable.string());
    argumentTexts.insert(argumentTexts.end(), options.arguments.begin(), options.arguments.end());
    std::vector<char*> argv;
    // Pointers are taken only after the last text is in place: a vector that grows moves its
    // strings, and short ones keep their characters inside the object.
    for (auto& text : argumentTexts) argv.push_back(text.data());
    argv.push_back(nullptr);

    std::vector<std::string> environmentTexts;
    std::vector<char*> envp;
    // A list without entries gives the child an empty environment; only nullopt passes on the
    // parent's.
    if (options.environment) {
        environmentTexts = *options.environment;
        for (auto& text : environmentTexts) envp.push_back(text.data());
        envp.push_back(nullptr);
    }

    pid_t pid = -1;
    // posix_spawn returns the error number itself rather than setting errno, hence failure goes
    // straight into the message.
    const int failure =
        posix_spawn(&pid, argumentTexts.front().c_str(), &actions, &setup.attributes, argv.data(),
                    options.environment ? envp.data() : environ);
    if (failure != 0)
        throw ChildProcessError(describe("cannot start " + options.executable.string(), failure));

    // The child is not collected yet, so its id cannot have been reused.
    const int pidfd = pidfd_open(pid, 0);
    if (pidfd < 0) {
        // Saved first, because kill and waitpid may overwrite errno. The child is then killed and
        // collected, since no object will exist to do it.
        const int error = errno;
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        throw ChildProcessError(describe("cannot hold the started process", error));
    }
    // The parent must drop the child's ends: while it kept the output's writing end, reading would
    // never reach the end, and while it kept the input's reading end, writing to a finished child
    // would not fail.
    closeQuietly(setup.inputPipe[0]);
    closeQuietly(setup.outputPipe[1]);
    const int input = setup.inputPipe[1];
    const int output = setup.outputPipe[0];
    // Ownership passes to the new object; without the -1 the setup's destructor would close both
    // descriptors under it.
    setup.inputPipe[1] = -1;
    setup.outputPipe[0] = -1;
    return std::shared_ptr<ChildProcess>(new ChildProcess(pid, pidfd, input, output));
}

ChildProcess::ChildProcess(pid_t pid, int pidfd, int inputFd, int outputFd)
    : pid_(pid), pidfd_(pidfd), inputFd_(inputFd), outputFd_(outputFd) {}

// The kill and the blocking collection happen under one lock, so the exit cannot be collected in
// between. After leaveRunning only the descriptors are closed.
ChildProcess::~ChildProcess() {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (!exit_ && !leaveRunning_) {
            pidfd_send_signal(pidfd_, SIGKILL, nullptr, 0);
            reapLocked(true);
        }
    }
    if (inputFd_ >= 0) ::close(inputFd_);
    if (outputFd_ >= 0) ::close(outputFd_);
    ::close(pidfd_);
}

void ChildProcess::writeInput(std::string_view bytes) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (inputFd_ < 0) throw ChildProcessError("standard input is not open");
    // A child that closed its end must not raise SIGPIPE here: block it in
    // this thread for the write and drop a pending one afterwards.
    sigset_t pipeOnly, previous;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeOnly, &previous);
    int error = 0;
    std::size_t written = 0;
    // A pipe may take only part of the data: if the first write accepts 60 of 100 bytes, the next
    // starts at offset 60 with 40 left.
    while (written < bytes.size()) {
        const ssize_t n = ::write(inputFd_, bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            error = errno;
            break;
        }
        written += static_cast<std::size_t>(n);
    }
    // The SIGPIPE must be consumed before the old mask returns, or it would be delivered at that
    // moment. The zero timeout makes sigtimedwait return at once when none is pending.
    if (error == EPIPE) {
        const timespec zero{0, 0};
        while (sigtimedwait(&pipeOnly, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (error != 0) throw ChildProcessError(describe("cannot write to the process", error));
}

void ChildProcess::closeInput() {
    std::lock_guard<std::mutex> guard(mutex_);
    if (inputFd_ < 0) return;
    const int fd = inputFd_;
    // Cleared before the close, so a failing close is not repeated and a later writeInput throws
    // instead of using a stale descriptor. Calling closeInput again does nothing.
    inputFd_ = -1;
    // Linux releases the descriptor even when close reports an error.
    if (::close(fd) != 0 && errno != EINTR)
        throw ChildProcessError(describe("cannot close the process's input", errno));
}

void ChildProcess::leaveRunning() {
    std::lock_guard<std::mutex> guard(mutex_);
    leaveRunning_ = true;
}

void ChildProcess::signal(int number) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!exit_) pidfd_send_signal(pidfd_, number, nullptr, 0);
}

bool ChildProcess::isRunning() {
    std::lock_guard<std::mutex> guard(mutex_);
    if (exit_) return false;
    // Looks without collecting, so the watcher still sees the exit.
    siginfo_t info{};
    // With WNOHANG a child that still runs leaves si_pid at 0, while an ended one fills in its id.
    // A failing waitid counts as not running.
    if (waitid(P_PIDFD, static_cast<id_t>(pidfd_), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
        return false;
    return info.si_pid == 0;
}

std::optional<ChildExit> ChildProcess::reap(bool block) {
    std::lock_guard<std::mutex> guard(mutex_);
    return reapLocked(block);
}

// The caller must hold mutex_. The first collected exit is stored and given to later callers,
// because the kernel hands it out only once.
std::optional<ChildExit> ChildProcess::reapLocked(bool block) {
    if (exit_) return exit_;
    siginfo_t info{};
    for (;;) {
        const int result =
            waitid(P_PIDFD, static_cast<id_t>(pidfd_), &info, WEXITED | (block ? 0 : WNOHANG));
        if (result == 0) break;
        if (errno == EINTR) continue;
        // Collected elsewhere (not by this object): report it as killed.
        exit_ = ChildExit{ChildExit::Kind::signaled, SIGKILL};
        return exit_;
    }
    // Reached only without block: waitid succeeded but the child has not ended, so nothing is
    // stored.
    if (info.si_pid == 0) return std::nullopt;
    exit_ = exitFrom(info);
    return exit_;
}

// Tries to collect first, then sleeps on the pidfd, which turns readable when the child ends. A
// limit of 0 therefore still makes one attempt, and an interrupted poll just starts another round.
std::optional<ChildExit> ChildProcess::waitFor(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (auto exit = reap(false)) return exit;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        // The remaining time was rounded down, so one millisecond is added: with 2.7 ms left, poll
        // waits 3 ms rather than waking early at 2.
        pollfd watch{pidfd_, POLLIN, 0};
        ::poll(&watch, 1, static_cast<int>(left.count()) + 1);
    }
}

ChildExit ChildProcess::stop(std::chrono::milliseconds grace) {
    signal(SIGTERM);
    if (auto exit = waitFor(grace)) return *exit;
    // If the child ended just after the wait, this signal changes nothing and its real exit is
    // collected. A blocking reap always has a value, so it can be dereferenced.
    signal(SIGKILL);
    return *reap(true);
}

std::optional<ChildProcess::Captured> ChildProcess::run(Options options,
                                                        std::chrono::milliseconds limit) {
    options.output = Output::pipe;
    std::shared_ptr<ChildProcess> child;
    try {
        child = spawn(options);
    } catch (const ChildProcessError&) {
        return std::nullopt;
    }
    // One deadline covers both reading and the final wait: with a limit of 1000 ms and output
    // ending after 300 ms, about 700 ms remain for the exit.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    Captured captured;
    char buffer[4096];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            child->stop(std::chrono::milliseconds(0));
            return std::nullopt;
        }
        pollfd watch{child->outputFd(), POLLIN, 0};
        const int ready = ::poll(&watch, 1, static_cast<int>(left.count()) + 1);
        if (ready < 0 && errno != EINTR) break;
        // A timeout or an interruption goes back to the top, where the deadline decides whether to
        // stop.
        if (ready <= 0) continue;
        const ssize_t n = ::read(child->outputFd(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // end of output
        captured.output.append(buffer, static_cast<std::size_t>(n));
    }
    // A child can close its output and keep running, so the end of output is not yet the exit.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    auto exit = child->waitFor(std::max(left, std::chrono::milliseconds(0)));
    if (!exit) {
        child->stop(std::chrono::milliseconds(0));
        return std::nullopt;
    }
    // A non-zero status or a death by signal is still a result; callers have to look at exit
    // themselves.
    captured.exit = *exit;
    return captured;
}

}  // namespace tovren
