/*
 * Starts the health sidecar as a Node child, hands it the token and watches it until it exits or
 * the server quits. start() checks script, Node and folders on the caller's thread, then leaves
 * the rest to one worker: run() tests Node's option, spawns the child, writes the token and ends
 * in watch(). terminate() wakes and joins that worker before it stops the child. mutex_ guards
 * what the threads share: stopping_, probe_, child_ and reason_. A child that has ended is not
 * started again.
 */
#include "server/HealthSidecarProcess.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "guards/QAIsolation.h"
#include "platform/ChildProcess.h"
#include "platform/NodeSearch.h"
#include "support/Environment.h"
#include "support/Log.h"

namespace tovren {

namespace fs = std::filesystem;

namespace {

std::vector<std::string> entries(const HealthSidecarProcess::Environment& environment) {
    std::vector<std::string> out;
    out.reserve(environment.size());
    for (const auto& [name, value] : environment) out.push_back(name + "=" + value);
    return out;
}

// No debugger can be attached to the token's holder by a signal.
constexpr const char* signalOption = "--disable-sigusr1";

std::string apiBase(unsigned short port) { return "http://127.0.0.1:" + std::to_string(port); }

std::string notStarted(const std::string& why) {
    return "health sidecar not started: " + why + "; health data is unavailable";
}

// For signal 9 this gives "killed by signal 9 (SIGKILL)"; sigabbrev_np() returns the name without
// "SIG", and null for a number it does not know.
std::string describe(const ChildExit& exit) {
    if (exit.kind == ChildExit::Kind::exited)
        return "exited with status " + std::to_string(exit.status);
    const char* name = ::sigabbrev_np(exit.status);
    return "killed by signal " + std::to_string(exit.status) +
           (name ? std::string(" (SIG") + name + ")" : std::string());
}

}  // namespace

HealthSidecarProcess::HealthSidecarProcess(std::shared_ptr<const AppSettings> app,
                                           HealthSidecarSettings settings)
    : app_(std::move(app)), settings_(std::move(settings)) {}

// A joinable std::thread may not be destroyed, so the worker is joined here at the latest; after
// an earlier terminate() there is nothing left to do.
HealthSidecarProcess::~HealthSidecarProcess() { terminate(); }

bool HealthSidecarProcess::wanted(const LaunchFlags& flags) {
    return !(flags.isolated && !flags.health);
}

unsigned short HealthSidecarProcess::configuredPort(const std::optional<std::string>& text) {
    if (!text) return installedHealthPort;
    return parsePort(*text).value_or(installedHealthPort);
}

HealthSidecarProcess::Environment HealthSidecarProcess::normalEnvironment(
    Environment parent, unsigned short serverPort, unsigned short healthPort) {
    // An inherited token or token file must not compete with the token sent on standard input, and
    // NODE_OPTIONS could change how Node runs. The assignments below overwrite inherited values of
    // the same names.
    for (const char* name :
         {"NODE_OPTIONS", "TOVREN_SIDECAR_TOKEN", "TOVREN_SIDECAR_TOKEN_FILE", "TOVREN_HEALTH"})
        parent.erase(std::string(name));
    parent["TOVREN_AGENT_PORT"] = std::to_string(healthPort);
    parent["TOVREN_SIDECAR_STDIN"] = "1";
    parent["TOVREN_HEALTH_SIDECAR"] = "1";
    parent["TOVREN_DISPATCH"] = "0";
    parent["TOVREN_API_BASE"] = apiBase(serverPort);
    parent["TOVREN_HEALTH_WRAPPER_PORT"] = std::to_string(serverPort);
    return parent;
}

HealthSidecarProcess::Environment HealthSidecarProcess::qaEnvironment(const fs::path& root,
                                                                      const fs::path& node,
                                                                      unsigned short wrapperPort,
                                                                      unsigned short healthPort) {
    const std::string home = root.string();
    // Built from nothing rather than from the parent's environment, so a test run inherits no
    // variable. Home, temporary and state paths lie under root, and /usr/bin/false does nothing
    // but exit with failure.
    return {
        {"HOME", home},
        {"TMPDIR", home},
        {"PATH", node.parent_path().string() + ":/usr/bin:/bin"},
        {"TOVREN_DATA_DIR", home},
        {"TOVREN_USER", "local"},
        {"TOVREN_AGENT_PORT", std::to_string(healthPort)},
        {"TOVREN_SIDECAR_STDIN", "1"},
        {"TOVREN_HEALTH_SIDECAR", "1"},
        {"TOVREN_HEALTH_WRAPPER_PORT", std::to_string(wrapperPort)},
        {"TOVREN_API_BASE", apiBase(wrapperPort)},
        {"TOVREN_HEALTH_STATE_FILE", (root / "health.json").string()},
        {"TOVREN_MAIL_HOME", (root / "mail").string()},
        {"TOVREN_RAY_HOME", (root / "ray").string()},
        {"TOVREN_RUNS_HOME", (root / "runs").string()},
        {"TOVREN_CODEX_BIN", "/usr/bin/false"},
        {"TOVREN_CLAUDE_BIN", "/usr/bin/false"},
        {"TOVREN_DISPATCH", "0"},
        {"TOVREN_LEDGER", "0"},
        {"TOVREN_PLAN_LIMITS", "0"},
    };
}

void HealthSidecarProcess::start(const std::string& token, std::function<void()> started) {
    const LaunchFlags& flags = app_->flags;
    // One attempt per object: asked_ stays set even after a failure, so a later call does nothing.
    // asked_, stopWatch_ and worker_ are used without the lock, so start() and terminate() must
    // not overlap.
    if (!wanted(flags) || asked_) return;
    asked_ = true;

    std::error_code error;
    // The script's folder ships with the agent; a build without it has no
    // health data to offer, which start-up says once: the page is given
    // the reason, the log no second line.
    if (!settings_.script || !fs::is_directory(settings_.script->parent_path(), error)) {
        std::lock_guard lock(mutex_);
        reason_ = notInBuildReason;
        return;
    }
    if (!fs::is_regular_file(*settings_.script, error))
        return fail(missingReason, notStarted("no agent script at " + settings_.script->string()));

    std::vector<fs::path> candidates = settings_.nodeCandidates;
    if (candidates.empty()) {
        std::optional<fs::path> home;
        if (auto found = app_->environment.find("HOME"); found != app_->environment.end())
            home = fs::path(found->second);
        candidates = NodeSearch::candidates(app_->nodeBin, home);
    }
    auto node = NodeSearch::first(candidates);
    if (!node) return fail(noNodeReason, notStarted("no Node.js found"));

    Environment environment = normalEnvironment(app_->environment, app_->port, app_->healthPort);
    if (flags.isolated) {
        if (auto reason =
                QAIsolation::invalidReason(app_->environment, settings_.temporaryDirectory,
                                           flags.isolated && flags.agentd, true, true))
            return fail(testRunReason,
                        notStarted("the test run's folders are not acceptable: " + *reason));
        if (!app_->dataDir)
            return fail(testRunReason, notStarted("the test run has no data folder"));
        environment = qaEnvironment(*app_->dataDir, *node, app_->port, app_->healthPort);
    }

    // Made before the worker starts, because watch() polls it; close-on-exec keeps it out of
    // programs the process launches.
    stopWatch_ = ::eventfd(0, EFD_CLOEXEC);
    if (stopWatch_ < 0)
        return fail(startFailedReason, notStarted(std::string("eventfd: ") + std::strerror(errno)));
    worker_ = std::thread(
        [this, launch = Launch{*node, std::move(environment), token,
                               std::move(started)}]() mutable { run(std::move(launch)); });
}

void HealthSidecarProcess::fail(const char* reason, const std::string& line) {
    {
        std::lock_guard lock(mutex_);
        reason_ = reason;
    }
    logLine(line);
}

bool HealthSidecarProcess::stopping() const {
    std::lock_guard lock(mutex_);
    return stopping_;
}

bool HealthSidecarProcess::nodeKnowsSignalOption(const fs::path& node,
                                                 const Environment& environment) {
    // Node checks its options before it answers "--version", and ends with
    // status 9 ("bad option") at one it does not know.
    ChildProcess::Options options;
    options.executable = node;
    options.arguments = {signalOption, "--version"};
    options.input = ChildProcess::Input::null;
    options.output = ChildProcess::Output::null;
    options.errors = ChildProcess::Output::null;
    options.environment = entries(environment);
    std::shared_ptr<ChildProcess> probe;
    try {
        probe = ChildProcess::spawn(options);
    } catch (const ChildProcessError&) {
        return false;
    }
    {
        std::lock_guard lock(mutex_);
        // Publishing the probe and asking stopping() afterwards covers both orders: if terminate()
        // came first, the probe is not waited for and is stopped here; if it comes later, it finds
        // probe_ and stops it, which ends the wait.
        if (!stopping_) probe_ = probe;
    }
    auto exit = stopping() ? std::nullopt : probe->waitFor(settings_.nodeQuestionLimit);
    // Without an exit in time the probe is stopped with no grace, and that exit is judged instead.
    // A false result costs only the option: run() then starts the script without it.
    if (!exit) exit = probe->stop(std::chrono::milliseconds(0));
    std::lock_guard lock(mutex_);
    probe_.reset();
    return exit->cleanExit();
}

void HealthSidecarProcess::run(Launch launch) {
    ChildProcess::Options options;
    options.executable = launch.node;
    options.arguments = {settings_.script->string()};
    // Node takes its own options only before the script path; after it they would be the script's
    // arguments.
    if (nodeKnowsSignalOption(launch.node, launch.environment))
        options.arguments.insert(options.arguments.begin(), signalOption);
    options.input = ChildProcess::Input::pipe;
    options.output = ChildProcess::Output::null;
    options.errors = ChildProcess::Output::null;
    options.environment = entries(launch.environment);
    if (stopping()) return;

    std::shared_ptr<ChildProcess> child;
    try {
        child = ChildProcess::spawn(options);
    } catch (const ChildProcessError& failure) {
        return fail(startFailedReason, notStarted(failure.what()));
    }
    {
        std::lock_guard lock(mutex_);
        // A child spawned after stopping_ was set is not published and is stopped below; a
        // published one is found by terminate() after the join.
        if (!stopping_) child_ = child;
    }
    if (stopping()) {
        child->stop(settings_.stopGrace);
        return;
    }
    try {
        // The token goes over the pipe, so it shows in neither the arguments nor the environment;
        // closing the pipe ends the input after that one line.
        child->writeInput(launch.token + "\n");
        child->closeInput();
    } catch (const ChildProcessError& failure) {
        {
            std::lock_guard lock(mutex_);
            child_.reset();
        }
        child->stop(settings_.stopGrace);
        return fail(startFailedReason,
                    notStarted(std::string("the token did not reach it (") + failure.what() + ")"));
    }
    // Called on the worker thread once the token is written, which does not yet mean that the
    // sidecar answers requests.
    if (launch.started) launch.started();
    watch(child);
}

// Waits for the child's exit, or for terminate(), which collects it itself.
void HealthSidecarProcess::watch(const std::shared_ptr<ChildProcess>& child) {
    // A pidfd becomes readable when its process exits, and the eventfd when terminate() writes to
    // it, so one poll without a timeout waits for both. A wait cut short by a signal (EINTR) is
    // repeated.
    pollfd fds[2] = {{child->pidfd(), POLLIN, 0}, {stopWatch_, POLLIN, 0}};
    while (::poll(fds, 2, -1) < 0 && errno == EINTR) {
    }
    // The stop wins if both are ready, so an exit during quit is neither logged nor given as a
    // reason.
    if (fds[1].revents) return;
    if (const auto exit = child->reap(false)) {
        {
            std::lock_guard lock(mutex_);
            reason_ = endedReason;
        }
        logLine("health sidecar " + describe(*exit) +
                "; health data is unavailable until the next launch");
    }
}

void HealthSidecarProcess::terminate() {
    std::shared_ptr<ChildProcess> probe;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        probe = probe_;
    }
    // A question to Node still out ends now rather than at its limit.
    if (probe) probe->stop(std::chrono::milliseconds(0));
    if (stopWatch_ >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(stopWatch_, &one, sizeof one);
    }
    // The join comes before the close because watch() may still be polling the descriptor, and
    // before child_ is taken because the worker may still set it.
    if (worker_.joinable()) worker_.join();
    if (stopWatch_ >= 0) {
        ::close(stopWatch_);
        stopWatch_ = -1;
    }
    std::shared_ptr<ChildProcess> child;
    {
        std::lock_guard lock(mutex_);
        child = std::move(child_);
        child_.reset();
    }
    // Stopped outside the lock, so running() and unavailableReason() need not wait out the grace
    // period.
    if (child) child->stop(settings_.stopGrace);
}

bool HealthSidecarProcess::running() const {
    std::lock_guard lock(mutex_);
    return child_ && child_->isRunning();
}

std::optional<std::string> HealthSidecarProcess::unavailableReason() const {
    std::lock_guard lock(mutex_);
    return reason_;
}

}  // namespace tovren
