#include "server/HealthSidecarProcess.h"

#include <system_error>

#include "guards/QAIsolation.h"
#include "platform/ChildProcess.h"
#include "platform/NodeSearch.h"
#include "support/Environment.h"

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

}  // namespace

HealthSidecarProcess::HealthSidecarProcess(AppSettings app, HealthSidecarSettings settings)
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
    const LaunchFlags& flags = app_.flags;
    if (!wanted(flags) || child_) return;

    std::error_code error;
    if (!settings_.script || !fs::is_regular_file(*settings_.script, error)) return;

    std::vector<fs::path> candidates = settings_.nodeCandidates;
    if (candidates.empty()) {
        std::optional<fs::path> home;
        if (auto found = app_.environment.find("HOME"); found != app_.environment.end())
            home = fs::path(found->second);
        candidates = NodeSearch::candidates(app_.nodeBin, home);
    }
    auto node = NodeSearch::first(candidates);
    if (!node) return;

    ChildProcess::Options options;
    options.executable = *node;
    options.arguments = {"--disable-sigusr1", settings_.script->string()};
    options.input = ChildProcess::Input::pipe;
    options.output = ChildProcess::Output::null;
    options.errors = ChildProcess::Output::null;

    Environment environment = normalEnvironment(app_.environment, app_.port, app_.healthPort);
    if (flags.isolated) {
        if (QAIsolation::invalidReason(app_.environment, settings_.temporaryDirectory,
                                       flags.isolated && flags.agentd, true, true))
            return;
        if (!app_.dataDir) return;
        environment = qaEnvironment(*app_.dataDir, *node, app_.port, app_.healthPort);
    }
    options.environment = entries(environment);

    std::shared_ptr<ChildProcess> child;
    try {
        child = ChildProcess::spawn(options);
    } catch (const ChildProcessError&) {
        return;
    }
    child_ = child;
    try {
        child->writeInput(token + "\n");
        child->closeInput();
    } catch (const ChildProcessError&) {
        child_.reset();
        child->stop(settings_.stopGrace);
        return;
    }
    if (started) started();
}

void HealthSidecarProcess::terminate() {
    auto child = std::move(child_);
    child_.reset();
    if (child) child->stop(settings_.stopGrace);
}

bool HealthSidecarProcess::running() const { return child_ && child_->isRunning(); }

}  // namespace tovren
