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

std::string apiBase(unsigned short port) { return "http://127.0.0.1:" + std::to_string(port); }

void sayNotStarted(const std::string& why) {
    logLine("health sidecar not started: " + why + "; health data is unavailable");
}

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
    if (!wanted(flags) || child_) return;

    std::error_code error;
    if (!settings_.script) return sayNotStarted("no agent script in the bundle");
    if (!fs::is_regular_file(*settings_.script, error))
        return sayNotStarted("no agent script at " + settings_.script->string());

    std::vector<fs::path> candidates = settings_.nodeCandidates;
    if (candidates.empty()) {
        std::optional<fs::path> home;
        if (auto found = app_->environment.find("HOME"); found != app_->environment.end())
            home = fs::path(found->second);
        candidates = NodeSearch::candidates(app_->nodeBin, home);
    }
    auto node = NodeSearch::first(candidates);
    if (!node) return sayNotStarted("no Node.js found");

    ChildProcess::Options options;
    options.executable = *node;
    options.arguments = {"--disable-sigusr1", settings_.script->string()};
    options.input = ChildProcess::Input::pipe;
    options.output = ChildProcess::Output::null;
    options.errors = ChildProcess::Output::null;

    Environment environment = normalEnvironment(app_->environment, app_->port, app_->healthPort);
    if (flags.isolated) {
        if (auto reason =
                QAIsolation::invalidReason(app_->environment, settings_.temporaryDirectory,
                                           flags.isolated && flags.agentd, true, true))
            return sayNotStarted("the test run's folders are not acceptable: " + *reason);
        if (!app_->dataDir) return sayNotStarted("the test run has no data folder");
        environment = qaEnvironment(*app_->dataDir, *node, app_->port, app_->healthPort);
    }
    options.environment = entries(environment);

    std::shared_ptr<ChildProcess> child;
    try {
        child = ChildProcess::spawn(options);
    } catch (const ChildProcessError& failure) {
        return sayNotStarted(failure.what());
    }
    child_ = child;
    try {
        child->writeInput(token + "\n");
        child->closeInput();
    } catch (const ChildProcessError& failure) {
        child_.reset();
        child->stop(settings_.stopGrace);
        return sayNotStarted(std::string("the token did not reach it (") + failure.what() + ")");
    }
    watch(child);
    if (started) started();
}

void HealthSidecarProcess::watch(const std::shared_ptr<ChildProcess>& child) {
    stopWatch_ = ::eventfd(0, EFD_CLOEXEC);
    if (stopWatch_ < 0) {
        logLine(std::string("health sidecar: its exit is not watched: eventfd: ") +
                std::strerror(errno));
        return;
    }
    watcher_ = std::thread([child, stop = stopWatch_] {
        pollfd fds[2] = {{child->pidfd(), POLLIN, 0}, {stop, POLLIN, 0}};
        while (::poll(fds, 2, -1) < 0 && errno == EINTR) {
        }
        if (fds[1].revents) return;  // terminate() collects it
        if (const auto exit = child->reap(false))
            logLine("health sidecar " + describe(*exit) +
                    "; health data is unavailable until the next launch");
    });
}

void HealthSidecarProcess::stopWatching() {
    if (stopWatch_ < 0) return;
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(stopWatch_, &one, sizeof one);
    if (watcher_.joinable()) watcher_.join();
    ::close(stopWatch_);
    stopWatch_ = -1;
}

void HealthSidecarProcess::terminate() {
    stopWatching();
    auto child = std::move(child_);
    child_.reset();
    if (child) child->stop(settings_.stopGrace);
}

bool HealthSidecarProcess::running() const { return child_ && child_->isRunning(); }

}  // namespace tovren
