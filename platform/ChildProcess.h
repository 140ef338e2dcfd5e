#pragma once
// A child process started with posix_spawn from an argument vector (never
// through a shell) and held by a pidfd, so signals and the final wait always
// reach this child and never a recycled process id.
//
// Thread-safety: every member may be called from any thread. The exit is
// collected once (by whichever caller reaps first) and remembered, so a
// watcher on the main loop and a stop on another queue both see the same
// result.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tovren {

// How a child ended: a normal exit with its status, or an uncaught signal
// with the signal's number.
struct ChildExit {
    enum class Kind { exited, signaled };
    Kind kind = Kind::exited;
    int status = 0;

    bool cleanExit() const { return kind == Kind::exited && status == 0; }
    bool operator==(const ChildExit&) const = default;
};

class ChildProcessError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class ChildProcess {
public:
    enum class Input { inherit, null, pipe };
    enum class Output { inherit, null, pipe };

    struct Options {
        std::filesystem::path executable;
        // The arguments after argv[0] (which is the executable's path).
        std::vector<std::string> arguments;
        // "NAME=value" entries; nullopt: the parent's environment.
        std::optional<std::vector<std::string>> environment;
        // nullopt: the parent's working folder.
        std::optional<std::filesystem::path> workingFolder;
        Input input = Input::inherit;
        Output output = Output::null;
        Output errors = Output::null;
    };

    // Starts the child. Throws ChildProcessError when it cannot be started
    // (a missing or non-executable file, a missing working folder, no
    // resources). Every other descriptor of the parent stays closed in the
    // child.
    static std::shared_ptr<ChildProcess> spawn(const Options& options);

    // Ends a child that is still running with SIGKILL and collects it, so no
    // zombie is left behind; unless leaveRunning() was called.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    // Readable once the child has ended (poll or a main-loop watch).
    int pidfd() const { return pidfd_; }
    // The reading end of standard output with Output::pipe, else -1.
    int outputFd() const { return outputFd_; }

    // Writes all of `bytes` to the child's standard input (Input::pipe).
    // Throws ChildProcessError on failure, also when the child has closed
    // its end (no SIGPIPE reaches this process).
    void writeInput(std::string_view bytes);
    // Closes the writing end of standard input; throws ChildProcessError when
    // the close fails.
    void closeInput();

    // The child is meant to outlive this object (and this process): the
    // destructor then only lets go of it.
    void leaveRunning();

    // Sends a signal unless the child has been collected already.
    void signal(int number);
    // True until the child has ended.
    bool isRunning();
    // Collects the exit: at once (nullopt while the child runs) or, with
    // `block`, waiting for it.
    std::optional<ChildExit> reap(bool block);
    // Waits at most `limit` for the child to end; nullopt if it still runs.
    std::optional<ChildExit> waitFor(std::chrono::milliseconds limit);
    // SIGTERM, up to `grace` for the child to end, then SIGKILL; always
    // returns with the child collected.
    ChildExit stop(std::chrono::milliseconds grace);

    // The result of running a program to its end while reading its output.
    struct Captured {
        ChildExit exit;
        std::string output;
    };
    // Runs the program with Output::pipe and reads the output while it runs
    // (a full pipe never stalls it). nullopt when it cannot be started or
    // takes longer than `limit` (it is then killed).
    static std::optional<Captured> run(Options options, std::chrono::milliseconds limit);

private:
    ChildProcess(pid_t pid, int pidfd, int inputFd, int outputFd);
    std::optional<ChildExit> reapLocked(bool block);

    const pid_t pid_;
    const int pidfd_;
    int inputFd_;
    int outputFd_;
    std::mutex mutex_;
    std::optional<ChildExit> exit_;
    bool leaveRunning_ = false;
};

}  // namespace tovren
