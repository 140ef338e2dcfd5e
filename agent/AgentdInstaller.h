#pragma once
// Starts the agent daemon: checks the bundled daemon script, its helper and
// the helper's Node.js, clears what older versions left behind, builds the
// daemon's command line and environment and hands the supervisor a launch
// operation that gives the daemon the sidecar token on its standard input.
// It also installs the stable MCP entry and runs the test-mode daemon.
//
// One object per process, made by the shell and kept for the whole run. It
// owns the status the local server reads (port and unavailability reason),
// the start-up queue on which every start-up and shutdown step runs, and the
// one supervisor slot.
//
// Concurrency: install(), startQA() and installBundledMcpEntry() run on the
// start-up queue (they abort when called elsewhere); stopQA() is called from
// the main thread and waits on that queue. The alert is handed to the
// `showAlert` operation, which must not block.
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "agent/AgentdProcessSupervisor.h"
#include "agent/AgentdStatus.h"
#include "support/LocalPorts.h"

namespace tovren {

class ChildReaper;
class Clock;
class SerialQueue;

// A failed step of installing the stable MCP entry; what() is the
// description that goes to the log.
class AgentdInstallError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class AgentdInstaller {
public:
    using Environment = std::map<std::string, std::string>;

    // Where things are and how the run was started; the shell fills it once.
    struct Context {
        // Where the unavailability reason goes (the server reads it); null: a
        // status of the installer's own.
        std::shared_ptr<AgentdStatus> status;
        // The bundle folder (".../Tovren.app"); nullopt: not run from a bundle.
        std::optional<std::filesystem::path> bundle;
        // The bundle's resources folder; nullopt when it has none.
        std::optional<std::filesystem::path> resources;
        std::filesystem::path home;
        // The counterpart of Application Support (the XDG data home).
        std::filesystem::path support;
        // The production lifecycle log (the development channel has its own).
        std::filesystem::path lifecycleLog;
        // The legacy per-user agent: its unit file and the tool that controls it.
        std::filesystem::path legacyAgentFile;
        std::filesystem::path legacyAgentTool = "/usr/bin/systemctl";
        // The command line (for the test-mode flags, read at each use).
        std::function<std::vector<std::string>()> arguments;
        // The local server's port and the agent port.
        unsigned short serverPort = installedServerPort;
        unsigned short agentPort = installedAgentPort;
        // The settings say the daemon and its stable MCP entry are not
        // installed (TOVREN_SKIP_AGENTD_INSTALL is "1").
        bool skipInstall = false;
        // Nor is the command-line tool (TOVREN_SKIP_CLI_INSTALL is "1").
        bool skipCliInstall = false;
        // A test run's data folder and the stub command-line tool its
        // test-mode daemon runs; the test-mode daemon needs both.
        std::optional<std::filesystem::path> qaDataFolder;
        std::optional<std::string> qaCli;
        // Shows the alert "Agents are unavailable" with the reason; must not
        // block (the shell posts it to the main thread).
        std::function<void(const std::string& reason)> showAlert;
        // Collects the daemon's exits (the main loop); required for a start.
        std::shared_ptr<ChildReaper> reaper;
        // The supervisor's lifecycle queue; empty: a queue of its own.
        std::function<AgentdProcessSupervisor::Lifecycle()> lifecycle;
        std::vector<double> retryDelays{1, 2, 4, 8};
        // How long a stopped daemon has between SIGTERM and SIGKILL.
        std::chrono::milliseconds stopGrace{5000};
        // How long the helper may take to answer a question.
        std::chrono::milliseconds helperLimit{10000};
        // Wall time of the lifecycle log and the capability record; null: the
        // system clock.
        const Clock* clock = nullptr;

        // This user's places: the running bundle, $HOME, the XDG folders;
        // the installed ports and nothing skipped.
        static Context forThisUser();
    };

    static constexpr const char* missingDaemonReason =
        "The bundled agent process is missing. Reinstall Tovren to restore agents.";
    // A build that does not ship the daemon (the bundle has no daemon folder).
    static constexpr const char* notInBuildReason = "Agents are not available in this build.";
    static const std::string nodeReason;
    static constexpr const char* qaStartReason = "The bundled QA agent process could not start.";
    static constexpr const char* qaWorkspaceReason =
        "The isolated QA workspace could not be resolved.";
    static constexpr const char* qaMcpReason = "The isolated QA MCP entry could not be prepared.";
    static constexpr const char* qaProbeReason =
        "The synthetic QA agent capability record could not be prepared.";

    explicit AgentdInstaller(Context context);
    ~AgentdInstaller();
    AgentdInstaller(const AgentdInstaller&) = delete;
    AgentdInstaller& operator=(const AgentdInstaller&) = delete;

    const Context& context() const { return context_; }
    // What the local server reads.
    std::shared_ptr<AgentdStatus> status() const { return status_; }
    SerialQueue& startupQueue() { return *startupQueue_; }
    // The production start, on the start-up queue.
    void install(const std::string& token);
    // The test-mode start ("--qa-isolated" and "--qa-agentd"), on the
    // start-up queue.
    void startQA(const std::string& token);
    // At termination, from the main thread: stops the test-mode daemon and
    // returns once it has ended. Nothing without the test-mode flags.
    void stopQA();
    // Copies the bundle's MCP entry to the stable place, on the start-up queue.
    void installBundledMcpEntry();
    // Where it was installed; read on the start-up queue (or once it is idle).
    std::optional<std::filesystem::path> stableMcpEntry() const;

    void report(std::optional<std::string> reason) { status_->report(std::move(reason)); }
    void showUnavailable(const std::string& reason);

    // Whether this build ships the agent daemon: the bundle's resources hold
    // its folder ("agentd"). A build without it has nothing to install, check
    // or start.
    bool daemonInBuild() const;

    // Deletes the file; every failure is ignored.
    static void removeLegacyToken(const std::filesystem::path& file);
    // <bundle>/Contents/Helpers/Tovren when it is an executable file.
    static std::optional<std::filesystem::path> bundledHelper(const std::filesystem::path& bundle);
    // The helper's trimmed answer to "--version" / "--tovren-node-path";
    // nullopt when it cannot run, fails or takes too long.
    std::optional<std::string> nodeVersion(const std::filesystem::path& helper) const;
    std::optional<std::string> systemNodePath(const std::filesystem::path& helper) const;
    // "v" and three dot-separated integers, 22.14.0 or newer.
    static bool supportsSidecar(const std::optional<std::string>& version);
    // True when something accepts connections on 127.0.0.1 at `port`.
    static bool portBusy(unsigned short port);

    static Environment sidecarEnvironment(const Environment& parent,
                                          const std::filesystem::path& node,
                                          const std::filesystem::path& bundled,
                                          const std::optional<std::filesystem::path>& mcpEntry,
                                          const std::optional<std::string>& systemNode,
                                          unsigned short serverPort, unsigned short agentPort);
    static Environment qaSidecarEnvironment(const std::filesystem::path& root,
                                            const std::string& cli,
                                            const std::filesystem::path& node,
                                            const std::filesystem::path& bundled, bool mcpProfile,
                                            const std::optional<std::string>& systemNode,
                                            unsigned short serverPort, unsigned short agentPort);

    // The MCP entry copied to <support>/agentd/mcp-main.mjs (0644) through a
    // temporary copy and one rename. Throws std::system_error.
    static std::filesystem::path installStableMcpEntry(const std::filesystem::path& bundled,
                                                       const std::filesystem::path& support);
    // Writes <root>/.tovren/agent-probe.json (0600); true when written.
    bool seedQAProbe(const std::filesystem::path& root) const;

    // The private MCP entry's folder and the lifecycle log of a test run.
    static std::filesystem::path qaSupportFolder(const std::filesystem::path& root);
    static std::filesystem::path qaLifecycleLog(const std::filesystem::path& root);

    // Whether the legacy per-user agent runs; its control tool's status.
    bool isLoaded() const;
    int legacyAgentControl(const std::vector<std::string>& arguments) const;

private:
    struct Checked {
        std::filesystem::path bundled;  // the daemon folder
        std::filesystem::path script;
        std::filesystem::path helper;
    };
    enum class CheckFailure { notInBuild, daemonMissing, nodeUnusable };
    // The bundle's daemon and a helper whose Node.js is new enough.
    std::variant<Checked, CheckFailure> checkBundle() const;
    void requireStartupQueue(const char* operation) const;
    void removeLegacyAgent() const;
    std::shared_ptr<AgentdProcessSupervisor> makeSupervisor(
        const std::filesystem::path& log, std::function<ChildProcess::Options()> daemonOptions,
        const std::string& token);
    bool hasQAFlags() const;
    std::optional<std::string> helperAnswer(const std::filesystem::path& helper,
                                            const char* question) const;

    Context context_;
    std::shared_ptr<AgentdStatus> status_;
    std::unique_ptr<SerialQueue> startupQueue_;
    // Touched only on the start-up queue.
    std::shared_ptr<AgentdProcessSupervisor> supervisor_;
    std::optional<std::filesystem::path> stableMcpEntry_;
    bool testMode_ = false;
};

}  // namespace tovren
