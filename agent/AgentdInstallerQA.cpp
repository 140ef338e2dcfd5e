// The test-mode daemon: started inside the run's private data folder with an
// environment of its own that sees nothing of the application's, and stopped
// when the application ends.
#include <algorithm>
#include <nlohmann/json.hpp>

#include "agent/AgentdInstaller.h"
#include "platform/AppPaths.h"
#include "support/AtomicFile.h"
#include "support/Clock.h"
#include "support/Json.h"
#include "support/SerialQueue.h"

namespace tovren {

namespace fs = std::filesystem;

namespace {

// Matches whole arguments only, so "--qa-mcp=1" does not count as "--qa-mcp".
bool has(const std::vector<std::string>& arguments, std::string_view flag) {
    return std::find(arguments.begin(), arguments.end(), flag) != arguments.end();
}

}  // namespace

// Has to agree with the paths the daemon derives from HOME, which the test environment sets to the
// same root. For /tmp/qa the result is /tmp/qa/.local/share/Tovren.
fs::path AgentdInstaller::qaSupportFolder(const fs::path& root) {
    // Where Application Support lies for a home folder of `root`.
    return root / ".local" / "share" / "Tovren";
}

fs::path AgentdInstaller::qaLifecycleLog(const fs::path& root) {
    return AppPaths::agentLogFile(root);
}

// Both flags are required; either one alone leaves test mode off. The command line is fetched
// again at each call.
bool AgentdInstaller::hasQAFlags() const {
    const auto arguments = context_.arguments();
    return has(arguments, "--qa-isolated") && has(arguments, "--qa-agentd");
}

// Built from an empty map, not from the parent's variables, so nothing of the user's session leaks
// in. What the daemon needs must therefore be listed here, and an absent system Node.js needs no
// erase.
AgentdInstaller::Environment AgentdInstaller::qaSidecarEnvironment(
    const fs::path& root, const std::string& cli, const fs::path& node, const fs::path& bundled,
    bool mcpProfile, const std::optional<std::string>& systemNode, unsigned short serverPort,
    unsigned short agentPort) {
    Environment out;
    out["HOME"] = root.string();
    // The helper's own folder comes first. A helper at /a/Helpers/Tovren gives
    // "/a/Helpers:/usr/bin:/bin".
    out["PATH"] = node.parent_path().string() + ":/usr/bin:/bin";
    out["TMPDIR"] = root.string();
    out["TOVREN_SIDECAR_STDIN"] = "1";
    out["TOVREN_ENGINE"] = "real";
    out["TOVREN_API_BASE"] = "http://127.0.0.1:" + std::to_string(serverPort);
    out["TOVREN_AGENT_PORT"] = std::to_string(agentPort);
    out["TOVREN_USER"] = "local";
    // Both command-line tools point at the same stub, so neither real one is run through these
    // settings.
    out["TOVREN_CODEX_BIN"] = cli;
    out["TOVREN_CLAUDE_BIN"] = cli;
    out["TOVREN_NODE_BIN"] = node.string();
    // With the profile on, this must name the copy that startQA installs below the support folder;
    // the two paths have to change together. Otherwise the bundle's own entry is used.
    out["TOVREN_MCP_ENTRY"] = mcpProfile
                                  ? (qaSupportFolder(root) / "agentd" / "mcp-main.mjs").string()
                                  : (bundled / "mcp-main.mjs").string();
    out["TOVREN_AGENT_DIR"] = root.string();
    out["TOVREN_RUNS_HOME"] = (root / "runs").string();
    out["TOVREN_MAIL_HOME"] = (root / "mail").string();
    out["TOVREN_RAY_HOME"] = (root / "ray").string();
    out["TOVREN_LOG_FILE"] = (root / "agentd.log").string();
    out["TOVREN_DISPATCH"] = "1";
    out["TOVREN_LEDGER"] = "0";
    out["TOVREN_PLAN_LIMITS"] = "0";
    if (mcpProfile) out["TOVREN_QA_MCP_HOME"] = root.string();
    if (systemNode) out["TOVREN_SYSTEM_NODE"] = *systemNode;
    return out;
}

// Writes a ready-made capability record for the stub tool, stamped with the context's clock. Every
// failure, from creating the folder to setting the mode, comes back as false, and startQA then
// launches nothing.
bool AgentdInstaller::seedQAProbe(const fs::path& root) const {
    const std::string at = iso8601::format(context_.clock->now());
    const Json tool = {{"cli", "codex-qa-stub 1"},
                       {"at", at},
                       {"skills", false},
                       {"mcpIsolated", true},
                       {"instructions", false}};
    // Both tools get the same entry, just as both variables in the environment name the same stub.
    const Json record = {{"version", 1}, {"codex", tool}, {"claude", tool}};
    const fs::path folder = root / ".tovren";
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) return false;
    const auto bytes = json::compact(record);
    if (!bytes) return false;
    const fs::path file = folder / "agent-probe.json";
    try {
        atomicReplace(file, *bytes, fs::perms(0600));
    } catch (const std::exception&) {
        return false;
    }
    // The mode is set once more on the finished file, and the record counts as written only if
    // that succeeds too.
    fs::permissions(file, fs::perms(0600), error);
    return !error;
}

// Prepares the private folder completely before launching: bundle check, path resolution, optional
// MCP entry, capability record. Each early return leaves a reason in the status and the slot
// empty, and unlike the production start it shows no alert.
void AgentdInstaller::startQA(const std::string& token) {
    requireStartupQueue("startQA");
    // A second start while a supervisor exists is reported as a failure, where install() would
    // return silently.
    if (!hasQAFlags() || supervisor_) return report(std::string(qaStartReason));
    const auto& dataFolder = context_.qaDataFolder;
    const auto& cli = context_.qaCli;
    if (!dataFolder || !cli) return report(std::string(qaStartReason));
    const auto checkedOrFailure = checkBundle();
    if (!std::holds_alternative<Checked>(checkedOrFailure))
        return report(std::string(qaStartReason));
    const Checked checked = std::get<Checked>(checkedOrFailure);

    std::error_code error;
    // Resolves links and fails if the folder does not exist. All later paths use the resolved
    // form, so HOME, the working folder and the log agree on one spelling.
    const fs::path root = fs::canonical(*dataFolder, error);
    if (error) return report(std::string(qaWorkspaceReason));

    // Without this flag no private copy is made and the environment points into the bundle.
    if (has(context_.arguments(), "--qa-mcp")) {
        try {
            installStableMcpEntry(checked.bundled, qaSupportFolder(root));
        } catch (const AgentdInstallError&) {
            return report(std::string(qaMcpReason));
        }
    }
    // Must precede the start, so the record is already there when the daemon comes up.
    if (!seedQAProbe(root)) return report(std::string(qaProbeReason));

    // Root and stub path are copied because the callback outlives this call. The flags and the
    // system Node.js are looked up again at each launch through this, so the installer must still
    // exist then.
    auto options = [this, checked, root, cli = *cli] {
        const auto arguments = context_.arguments();
        const bool mcpProfile = has(arguments, "--qa-isolated") && has(arguments, "--qa-agentd") &&
                                has(arguments, "--qa-mcp");
        ChildProcess::Options options;
        options.executable = checked.helper;
        options.arguments = {"--disable-sigusr1", checked.script.string()};
        // Relative paths used by the daemon land in the test folder rather than wherever the
        // application was started.
        options.workingFolder = root;
        std::vector<std::string> entries;
        for (const auto& [name, value] : qaSidecarEnvironment(
                 root, cli, checked.helper, checked.bundled, mcpProfile,
                 systemNodePath(checked.helper), context_.serverPort, context_.agentPort))
            entries.push_back(name + "=" + value);
        options.environment = std::move(entries);
        return options;
    };
    // Tells the destructor to stop this daemon instead of leaving it running, should stopQA() not
    // have been called.
    testMode_ = true;
    supervisor_ = makeSupervisor(qaLifecycleLog(root), std::move(options), token);
    supervisor_->start();
}

void AgentdInstaller::stopQA() {
    // Keeps a production run untouched: without the flags its supervisor stays in the slot for the
    // destructor to abandon.
    if (!hasQAFlags()) return;
    // Start-up steps still queued finish first; then the daemon is ended and
    // the slot emptied.
    startupQueue_->sync([this] {
        // The slot may be empty if the start failed or never ran. Stopping comes before the
        // release, while there is still a supervisor to end the daemon.
        if (supervisor_) supervisor_->stop();
        supervisor_.reset();
        testMode_ = false;
    });
}

}  // namespace tovren
