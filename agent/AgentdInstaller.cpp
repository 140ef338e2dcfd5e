/*
 * Decides whether the agent daemon can run from this bundle and, if so, puts it under a
 * supervisor. The production start runs on the start-up queue: it removes old leftovers, checks
 * the script, helper and Node.js version, then gives the supervisor callbacks for probing the
 * port, launching, reporting and logging. The command line and environment are rebuilt inside the
 * launch callback, so each launch sees current values. Failed checks end up as a reason in the
 * shared status, and an unusable Node.js also raises an alert. The supervisor slot is shared with
 * the test-mode start, and the destructor treats the two kinds of daemon differently.
 */
#include "agent/AgentdInstaller.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "agent/AgentdChildProcess.h"
#include "agent/AgentdLog.h"
#include "platform/AppPaths.h"
#include "support/AppDataFolder.h"
#include "platform/BuildContents.h"
#include "platform/Bundle.h"
#include "platform/ChildReaper.h"
#include "support/Clock.h"
#include "support/Environment.h"
#include "support/Log.h"
#include "support/SerialQueue.h"
#include "support/Text.h"

namespace tovren {
namespace {

namespace fs = std::filesystem;

constexpr const char* legacyAgentUnit = "com.quelvarion.tovren-agent.service";

std::optional<fs::path> absoluteVariable(const char* name) {
    auto value = environmentValue(name);
    // A relative value is treated as unset, so the callers fall back to a folder below the home
    // folder.
    if (!value || value->empty() || value->front() != '/') return std::nullopt;
    return fs::path(*value);
}

// A signed decimal integer, the whole text.
std::optional<long long> signedInteger(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    long long value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Both out-of-range values and trailing text are refused: "0-rc" stops at the dash and gives
    // nullopt.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return negative ? -value : value;
}

AgentdInstaller::Environment currentEnvironment() {
    AgentdInstaller::Environment out;
    // If a name occurs twice, emplace keeps the first value.
    for (auto& [name, value] : environmentPairs()) out.emplace(std::move(name), std::move(value));
    return out;
}

// Turns the map into the "NAME=value" strings that a child process takes.
std::vector<std::string> entries(const AgentdInstaller::Environment& environment) {
    std::vector<std::string> out;
    out.reserve(environment.size());
    for (const auto& [name, value] : environment) out.push_back(name + "=" + value);
    return out;
}

std::string apiBase(unsigned short serverPort) {
    return "http://127.0.0.1:" + std::to_string(serverPort);
}

}  // namespace

const std::string AgentdInstaller::nodeReason =
    "Tovren agents require Node.js 22.14 or newer. Install it from "
    "https://nodejs.org/en/download and restart Tovren. If the bundled helper is missing, "
    "reinstall Tovren.";

// Fills in places only. The reaper and the alert operation stay empty and must be set by the
// caller; without a reaper a launch throws.
AgentdInstaller::Context AgentdInstaller::Context::forThisUser() {
    Context context;
    if (auto bundle = Bundle::main()) {
        context.bundle = bundle->root;
        context.resources = bundle->resources();
    }
    // Must be set before the paths below, which build on it. With a home of /home/u and no XDG
    // variables, support is /home/u/.local/share.
    context.home = homeFolder().value_or(fs::path("/"));
    context.support = absoluteVariable("XDG_DATA_HOME").value_or(context.home / ".local/share");
    context.lifecycleLog =
        AppPaths::agentLogFile().value_or(context.home / ".local/state/Tovren/logs/agentd.log");
    const fs::path config = absoluteVariable("XDG_CONFIG_HOME").value_or(context.home / ".config");
    context.legacyAgentFile = config / "systemd/user" / legacyAgentUnit;
    context.arguments = [] { return CommandLine::arguments(); };
    return context;
}

AgentdInstaller::AgentdInstaller(Context context)
    : context_(std::move(context)),
      status_(context_.status ? context_.status : std::make_shared<AgentdStatus>()),
      startupQueue_(std::make_unique<SerialQueue>("com.quelvarion.tovren.agentd-startup")) {
    // The test flags are read through this function without a check, so it must not stay empty;
    // the clock likewise needs a default before anything is logged.
    if (!context_.arguments) context_.arguments = [] { return CommandLine::arguments(); };
    if (!context_.clock) context_.clock = &SystemClock::shared();
}

AgentdInstaller::~AgentdInstaller() {
    // Start-up work still queued runs first.
    startupQueue_.reset();
    // Read only after the queue is gone, since steps on that queue may still fill or empty the
    // slot.
    if (!supervisor_) return;
    // The test-mode daemon ends with the application; the production one is
    // meant to outlive it and is left running.
    if (testMode_)
        supervisor_->stop();
    else
        supervisor_->abandon();
    supervisor_.reset();
}

// The supervisor slot and the stable entry path have no lock; running on this one queue is what
// protects them. A call from elsewhere therefore ends the process instead of risking a race.
void AgentdInstaller::requireStartupQueue(const char* operation) const {
    if (startupQueue_->isCurrent()) return;
    std::fprintf(stderr, "[tovren] agentd: %s must run on the start-up queue\n", operation);
    std::abort();
}

void AgentdInstaller::showUnavailable(const std::string& reason) {
    logLine("agentd: " + reason);
    if (context_.showAlert) context_.showAlert(reason);
}

void AgentdInstaller::removeLegacyToken(const fs::path& file) {
    std::error_code ignored;
    fs::remove(file, ignored);
}

// The file type is tested as well as the execute bit, because a searchable folder also passes
// access() with X_OK. stat follows links, so a link to an executable file is accepted.
std::optional<fs::path> AgentdInstaller::bundledHelper(const fs::path& bundle) {
    const fs::path helper = bundle / "Contents" / "Helpers" / "Tovren";
    struct stat info {};
    if (::stat(helper.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    if (::access(helper.c_str(), X_OK) != 0) return std::nullopt;
    return helper;
}

// Runs the helper with a single argument and waits at most helperLimit. A timeout, an unclean exit
// and output that is not UTF-8 all collapse into nullopt, so callers can't tell them apart. Error
// output is discarded and never mixes with the answer.
std::optional<std::string> AgentdInstaller::helperAnswer(const fs::path& helper,
                                                         const char* question) const {
    ChildProcess::Options options;
    options.executable = helper;
    options.arguments = {question};
    options.input = ChildProcess::Input::inherit;
    options.errors = ChildProcess::Output::null;
    auto captured = ChildProcess::run(options, context_.helperLimit);
    if (!captured || !captured->exit.cleanExit()) return std::nullopt;
    if (!text::isValidUtf8(captured->output)) return std::nullopt;
    return text::trimWhitespaceAndLineBreaks(captured->output);
}

std::optional<std::string> AgentdInstaller::nodeVersion(const fs::path& helper) const {
    return helperAnswer(helper, "--version");
}

std::optional<std::string> AgentdInstaller::systemNodePath(const fs::path& helper) const {
    return helperAnswer(helper, "--tovren-node-path");
}

// Splits the text after "v" at the dots and compares number by number. "v22.14.0" gives 22, 14, 0
// and passes; "v22.13.1" fails on the minor number; "v23.0.0" passes on the major number alone.
// "v22.14" is refused because it yields two numbers, and "v22.14.0-rc" because its last piece is
// not a whole integer.
bool AgentdInstaller::supportsSidecar(const std::optional<std::string>& version) {
    if (!version || version->empty() || version->front() != 'v') return false;
    std::vector<long long> numbers;
    std::string_view rest(*version);
    rest.remove_prefix(1);
    std::size_t count = 0;
    while (true) {
        const auto dot = rest.find('.');
        // For the last piece dot is npos, and substr then takes everything that remains.
        const std::string_view piece = rest.substr(0, dot);
        if (!piece.empty()) {
            // A fourth piece rejects the version at once, before it is parsed.
            if (++count > 3) return false;
            auto number = signedInteger(piece);
            if (!number) return false;
            numbers.push_back(*number);
        }
        if (dot == std::string_view::npos) break;
        rest.remove_prefix(dot + 1);
    }
    if (numbers.size() != 3) return false;
    const long long major = numbers[0], minor = numbers[1], patch = numbers[2];
    if (major > 22) return true;
    if (major == 22 && minor > 14) return true;
    return major == 22 && minor == 14 && patch >= 0;
}

bool AgentdInstaller::portBusy(unsigned short port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // If no socket can be had the port counts as busy, because nothing is known about it.
    if (fd < 0) return true;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int result;
    do {
        result = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } while (result != 0 && errno == EINTR);
    ::close(fd);
    // Only an accepted connection means busy; a refusal or any other error reads as free.
    return result == 0;
}

// Starts from the parent's variables and overrides those the daemon depends on, so user settings
// such as PATH still reach it.
AgentdInstaller::Environment AgentdInstaller::sidecarEnvironment(
    const Environment& parent, const fs::path& node, const fs::path& bundled,
    const std::optional<fs::path>& mcpEntry, const std::optional<std::string>& systemNode,
    unsigned short serverPort, unsigned short agentPort) {
    Environment out = parent;
    // Inherited Node options would change how the daemon's Node.js runs. The two token variables
    // go too, since the token travels over standard input.
    out.erase("NODE_OPTIONS");
    out.erase("TOVREN_SIDECAR_TOKEN");
    out.erase("TOVREN_SIDECAR_TOKEN_FILE");
    out["TOVREN_SIDECAR_STDIN"] = "1";
    out["TOVREN_ENGINE"] = "real";
    out["TOVREN_API_BASE"] = apiBase(serverPort);
    out["TOVREN_AGENT_PORT"] = std::to_string(agentPort);
    // The stable copy is preferred; without one the daemon uses the entry inside the bundle.
    out["TOVREN_MCP_ENTRY"] = (mcpEntry ? *mcpEntry : bundled / "mcp-main.mjs").string();
    out["TOVREN_NODE_BIN"] = node.string();
    // The else branch matters: a value inherited from the parent would otherwise pass for this
    // helper's answer.
    if (systemNode)
        out["TOVREN_SYSTEM_NODE"] = *systemNode;
    else
        out.erase("TOVREN_SYSTEM_NODE");
    out["TOVREN_DISPATCH"] = "1";
    return out;
}

bool AgentdInstaller::daemonInBuild() const {
    return BuildContents::of(context_.resources).agentDaemon;
}

// Checks go from cheap to costly, and the helper is executed only once the files are known to
// exist. The first failure decides which reason the caller reports.
std::variant<AgentdInstaller::Checked, AgentdInstaller::CheckFailure> AgentdInstaller::checkBundle()
    const {
    if (!daemonInBuild()) return CheckFailure::notInBuild;
    Checked checked;
    // The dereference relies on the check above, which needs a resources folder to succeed.
    checked.bundled = *context_.resources / "agentd";
    checked.script = checked.bundled / "agentd.mjs";
    std::error_code error;
    if (!fs::exists(checked.script, error)) return CheckFailure::daemonMissing;
    std::optional<fs::path> helper;
    if (context_.bundle) helper = bundledHelper(*context_.bundle);
    // Covers both a run outside a bundle and a bundle without an executable helper; they share the
    // reason given for an old Node.js.
    if (!helper) return CheckFailure::nodeUnusable;
    if (!supportsSidecar(nodeVersion(*helper))) return CheckFailure::nodeUnusable;
    checked.helper = *helper;
    return checked;
}

// Returns the tool's exit status, or -1 if it could not be started. Its output is discarded, so
// the status is all a caller learns.
int AgentdInstaller::legacyAgentControl(const std::vector<std::string>& arguments) const {
    ChildProcess::Options options;
    options.executable = context_.legacyAgentTool;
    options.arguments = arguments;
    options.output = ChildProcess::Output::null;
    options.errors = ChildProcess::Output::null;
    try {
        auto child = ChildProcess::spawn(options);
        auto exit = child->waitFor(context_.helperLimit);
        // The tool overran its limit: it is stopped with no grace period, which also supplies the
        // exit read below.
        if (!exit) exit = child->stop(std::chrono::milliseconds(0));
        return exit->status;
    } catch (const ChildProcessError&) {
        return -1;
    }
}

bool AgentdInstaller::isLoaded() const {
    // A tool that cannot be started gives -1 and so reads as "not loaded".
    return legacyAgentControl({"--user", "is-active", "--quiet", legacyAgentUnit}) == 0;
}

void AgentdInstaller::removeLegacyAgent() const {
    // Disabling comes before the file is deleted, while systemd can still find the unit. The file
    // is removed even if the unit was not active.
    if (isLoaded()) legacyAgentControl({"--user", "disable", "--now", legacyAgentUnit});
    std::error_code ignored;
    fs::remove(context_.legacyAgentFile, ignored);
}

// Packs what the supervisor needs into callbacks that own copies or shared pointers instead of
// referring to the installer. The clock is the exception: it is a raw pointer and must outlive the
// supervisor. The daemonOptions callback may still have needs of its own.
std::shared_ptr<AgentdProcessSupervisor> AgentdInstaller::makeSupervisor(
    const fs::path& log, std::function<ChildProcess::Options()> daemonOptions,
    const std::string& token) {
    AgentdProcessSupervisor::Operations operations;
    operations.portBusy = [agentPort = context_.agentPort] { return portBusy(agentPort); };
    operations.launch = [reaper = context_.reaper, daemonOptions = std::move(daemonOptions), token,
                         grace =
                             context_.stopGrace](AgentdProcessSupervisor::TerminationHandler ended)
        -> std::shared_ptr<AgentdProcessSupervisor::Process> {
        // Uses the error type that a failed child start throws, so the supervisor meets one kind
        // of launch failure.
        if (!reaper) throw ChildProcessError("no main loop collects the daemon's exit");
        // daemonOptions() is called here, at launch time, so a restart after a crash gets a newly
        // built environment.
        return AgentdChildProcess::launch(daemonOptions(), token, *reaper, std::move(ended), grace);
    };
    operations.report = [status = status_](std::optional<std::string> reason) {
        status->report(std::move(reason));
    };
    operations.record = [log, clock = context_.clock](std::string text) {
        AgentdLog::append(text, log, clock->now());
    };
    return AgentdProcessSupervisor::make(
        context_.retryDelays, std::move(operations),
        context_.lifecycle ? context_.lifecycle() : AgentdProcessSupervisor::ownLifecycle());
}

// Safe to repeat: once a supervisor exists, a further call only tries to delete the old token file
// again. A failed check leaves the slot empty, so a later call checks the bundle afresh.
void AgentdInstaller::install(const std::string& token) {
    requireStartupQueue("install");
    // Comes before the skip test, so the old token file is deleted even when installation is
    // turned off.
    removeLegacyToken(context_.home / ".tovren" / "sidecar-token");
    if (context_.skipInstall) return;
    if (supervisor_) return;

    const auto checkedOrFailure = checkBundle();
    if (const auto* failure = std::get_if<CheckFailure>(&checkedOrFailure)) {
        // Start-up has said so already, for the page the reason is kept.
        if (*failure == CheckFailure::notInBuild) return status_->keep(notInBuildReason);
        if (*failure == CheckFailure::daemonMissing)
            return report(std::string(missingDaemonReason));
        report(nodeReason);
        // Reads the reason back from the status so that alert and status agree, with nodeReason in
        // case none is kept.
        return showUnavailable(status_->reason().value_or(nodeReason));
    }
    const Checked checked = std::get<Checked>(checkedOrFailure);
    // Clears the reason left by an earlier failed attempt before the supervisor begins reporting
    // its own.
    report(std::nullopt);
    // Reached only after the bundle passed its checks, so a broken bundle leaves the legacy agent
    // in place.
    removeLegacyAgent();

    // Copied now: an entry installed after this point is not seen by later launches, so that step
    // has to come first.
    const std::optional<fs::path> mcpEntry = stableMcpEntry_;
    // Captures this for the ports, the time limit and the helper query, so the installer must
    // exist whenever a launch can happen.
    auto options = [this, checked, mcpEntry] {
        ChildProcess::Options options;
        options.executable = checked.helper;
        // The first argument is Node's own option that keeps SIGUSR1 from opening the debugger; it
        // has to precede the script, or the script would receive it.
        options.arguments = {"--disable-sigusr1", checked.script.string()};
        options.environment = entries(sidecarEnvironment(
            currentEnvironment(), checked.helper, checked.bundled, mcpEntry,
            systemNodePath(checked.helper), context_.serverPort, context_.agentPort));
        return options;
    };
    supervisor_ = makeSupervisor(context_.lifecycleLog, std::move(options), token);
    supervisor_->start();
}

std::optional<fs::path> AgentdInstaller::stableMcpEntry() const { return stableMcpEntry_; }

}  // namespace tovren
