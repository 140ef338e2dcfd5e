/*
 * Moves a bundle that still has its old name to the new name in the same folder, starts it from
 * there and tells the caller whether this process should end. runAtLaunch() finds the bundle and
 * calls run(), which collects the facts, lets decide() judge them without touching the disk, and
 * acts through a System. The login state is read before the move and reaches the new copy as a
 * command-line flag. If the new copy can't be started, the bundle is moved back so that this
 * process can carry on.
 */
#include "shell/BundleRename.h"

#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "support/AppDataFolder.h"
#include "platform/Bundle.h"
#include "platform/ItemMove.h"
#include "platform/LoginItem.h"
#include "platform/RunningApplications.h"
#include "support/Environment.h"
#include "support/Log.h"

extern char** environ;

namespace tovren::BundleRename {
namespace {

namespace fs = std::filesystem;

// The position of a text is its code: text() indexes with the numeric value of the Refusal and
// refusalFromText() casts the index back. The order must match the enumerators, and a new refusal
// needs its text at the same position.
constexpr std::array<std::string_view, 8> kRefusalTexts = {
    "the bundle is not named TovrenWeb.app",
    "debug build",
    "QA launch",
    "QA-only bundle",
    "selfcheck launch",
    "the bundle is not in /Applications or ~/Applications",
    "Tovren.app already exists there",
    "another Tovren process is running",
};

bool hasArgument(const std::vector<std::string>& arguments, std::string_view flag) {
    for (const auto& argument : arguments) {
        if (argument == flag) return true;
    }
    return false;
}

}  // namespace

std::string_view text(Refusal refusal) {
    // at() throws for a value outside the table instead of reading past its end.
    return kRefusalTexts.at(static_cast<std::size_t>(refusal));
}

std::optional<Refusal> refusalFromText(std::string_view text) {
    for (std::size_t i = 0; i < kRefusalTexts.size(); ++i) {
        if (kRefusalTexts[i] == text) return static_cast<Refusal>(i);
    }
    return std::nullopt;
}

fs::path standardized(const fs::path& path) {
    // This works on the text alone: links are not resolved and the path need not exist.
    fs::path normal = path.lexically_normal();
    const std::string text = normal.string();
    // A trailing slash would leave filename() empty and defeat the name check in decide().
    // "/Applications/./TovrenWeb.app/" becomes "/Applications/TovrenWeb.app", while the size test
    // keeps a lone "/" intact.
    if (text.size() > 1 && text.back() == '/') normal = fs::path(text.substr(0, text.size() - 1));
    return normal;
}

// The first check that matches gives the reason, so the order decides what is logged: a QA launch
// whose destination also exists is reported as a QA launch.
Decision decide(const Launch& launch) {
    const fs::path bundle = standardized(launch.bundle);
    if (bundle.filename() != legacyName) return Keep{Refusal::notLegacyName};
    if (launch.isDebugBuild) return Keep{Refusal::debugBuild};
    // The program path is not an argument that asks for anything.
    for (std::size_t i = 1; i < launch.arguments.size(); ++i) {
        if (launch.arguments[i].starts_with("--qa-")) return Keep{Refusal::qaIsolated};
    }
    if (launch.qaOnly) return Keep{Refusal::qaOnlyBundle};
    if (launch.calendarSelfcheckBundle || hasArgument(launch.arguments, "--sky-selfcheck") ||
        hasArgument(launch.arguments, "--calendar-selfcheck")) {
        return Keep{Refusal::selfcheck};
    }
    const fs::path folder = standardized(bundle.parent_path());
    // An empty home folder gives the relative path "Applications", which no absolute bundle folder
    // equals. The comparison takes the whole folder, so a bundle in /Applications/Tools is refused
    // too.
    const fs::path userApplications = standardized(launch.homeDirectory) / "Applications";
    if (folder.string() != "/Applications" && folder.string() != userApplications.string()) {
        return Keep{Refusal::notInApplications};
    }
    if (launch.destinationExists) return Keep{Refusal::destinationExists};
    if (launch.otherInstanceRunning) return Keep{Refusal::otherInstanceRunning};
    return Rename{bundle.parent_path() / finalName};
}

// An empty result means that this process goes on starting up. 0 means that the moved copy was
// started and this process should exit; 1 means that the copy could not be started and the bundle
// could not be put back.
std::optional<int> run(const fs::path& bundle, const fs::path& homeDirectory,
                       const std::vector<std::string>& arguments, const BundleInfo& info,
                       System& system) {
    // The relaunched copy registers itself as the login item whatever its name.
    if (hasArgument(arguments, renamedLoginFlag)) system.reRegisterLogin();
    // This must follow the login step, since the relaunched copy has the new name and leaves here.
    // It also spares launches under another name the "skipped" log line.
    if (bundle.filename() != legacyName) return std::nullopt;

    Launch launch;
    launch.bundle = bundle;
    launch.homeDirectory = homeDirectory;
    launch.arguments = arguments;
    launch.qaOnly = info.isTrue("TovrenQAOnly");
    launch.calendarSelfcheckBundle = info.isTrue("TovrenCalendarSelfcheck");
    // This build has no debug flavour that must stay in place.
    launch.isDebugBuild = false;
    launch.destinationExists = system.pathExists(bundle.parent_path() / finalName);
    launch.otherInstanceRunning = system.otherInstanceRunning();

    const Decision decision = decide(launch);
    if (const auto* keep = std::get_if<Keep>(&decision)) {
        logLine("rename to Tovren.app skipped: " + std::string(text(keep->refusal)));
        return std::nullopt;
    }
    const fs::path destination = std::get<Rename>(decision).to;

    // Read before the move: the entry names the old place.
    const bool loginOn = system.loginItemEnabled();
    // move() returns the text of a failure, so a value here means that the move failed.
    if (const auto failure = system.move(bundle, destination)) {
        logLine("rename to Tovren.app failed, keeping TovrenWeb.app: " + *failure);
        // The move may have happened after all (another process, a retry).
        if (!system.pathExists(bundle) && system.pathExists(destination) &&
            system.relaunch(destination, false)) {
            return 0;
        }
        return std::nullopt;
    }
    logLine("renamed " + bundle.string() + " to " + destination.string());
    if (system.relaunch(destination, loginOn)) return 0;

    // The undo restores the path this process was started from before startup goes on.
    if (const auto failure = system.move(destination, bundle)) {
        logLine("relaunch failed and the bundle could not be moved back: " + *failure);
        return 1;
    }
    logLine("relaunch failed; moved the bundle back to TovrenWeb.app");
    return std::nullopt;
}

ProcessSystem::ProcessSystem(std::string bundleIdentifier)
    : bundleIdentifier_(std::move(bundleIdentifier)) {}

bool ProcessSystem::pathExists(const fs::path& path) {
    struct stat attributes {};
    // lstat() does not follow links, so even a dangling link at the destination counts as existing
    // and prevents the rename.
    return ::lstat(path.c_str(), &attributes) == 0;
}

bool ProcessSystem::otherInstanceRunning() {
    const pid_t self = ::getpid();
    for (const pid_t pid : RunningApplications::withBundleIdentifier(bundleIdentifier_)) {
        // The list may include this process, which must not block its own rename.
        if (pid != self) return true;
    }
    return false;
}

bool ProcessSystem::loginItemEnabled() {
    const auto item = LoginItem::forApplication(bundleIdentifier_);
    return item && item->status() == LoginItem::Status::enabled;
}

void ProcessSystem::reRegisterLogin() {
    const std::string prefix = "Open at Login could not be re-registered after the rename: ";
    const auto item = LoginItem::forApplication(bundleIdentifier_);
    if (!item) {
        logLine(prefix + "no home folder is known");
        return;
    }
    try {
        item->unregister();
    } catch (const std::exception&) {
        // Registering again replaces the entry anyway.
    }
    try {
        std::error_code error;
        const fs::path executable = fs::read_symlink("/proc/self/exe", error);
        // Throwing here brings a failed lookup to the same handler as a failed registration: both
        // are logged, and startup continues.
        if (error) throw std::system_error(error, "cannot find this program");
        item->registerExecutable(executable);
    } catch (const std::exception& error) {
        logLine(prefix + error.what());
    }
}

std::optional<std::string> ProcessSystem::move(const fs::path& from, const fs::path& to) {
    try {
        moveItem(from, to);
        return std::nullopt;
    } catch (const std::system_error& error) {
        // Filesystem errors derive from system_error and become text here; exceptions of other
        // types pass through to the caller.
        return std::string(error.what());
    }
}

bool ProcessSystem::relaunch(const fs::path& bundle, bool loginOn) {
    // The moved bundle's own executable; the running one's name when its
    // Info.plist does not say.
    std::string name;
    if (const auto moved = Bundle::containing(bundle / "Contents" / "MacOS" / "x")) {
        name = moved->info.string("CFBundleExecutable").value_or("");
    }
    // A name with a slash could lead out of Contents/MacOS, so it is treated like a missing one.
    if (name.empty() || name.find('/') != std::string::npos) {
        std::error_code error;
        // Only the file name is taken from the link, and renaming the bundle folder does not
        // change that.
        name = fs::read_symlink("/proc/self/exe", error).filename().string();
    }
    const fs::path executable = bundle / "Contents" / "MacOS" / name;

    std::vector<std::string> arguments = {executable.string()};
    if (loginOn) arguments.emplace_back(renamedLoginFlag);
    std::vector<char*> argv;
    // These pointers lead into the strings of arguments, so that vector must be complete before
    // this loop and stay unchanged until the spawn returns. The null pointer added next marks the
    // end of the list for posix_spawn().
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);

    // A session of its own: the new copy outlives this process and its
    // terminal or process group.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    pid_t child = -1;
    const int failure =
        ::posix_spawn(&child, executable.c_str(), nullptr, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    // posix_spawn() returns the error number itself, hence strerror(failure) and not errno. Zero
    // says that the copy was started, not that it keeps running.
    if (failure != 0) {
        logLine("relaunch of " + bundle.string() + " failed: " + std::strerror(failure));
        return false;
    }
    return true;
}

void runAtLaunch() {
    const auto bundle = Bundle::main();
    const std::string identifier =
        (bundle ? bundle->info.string("CFBundleIdentifier") : std::nullopt)
            .value_or("com.quelvarion.TovrenWeb");
    ProcessSystem system(identifier);
    const auto& arguments = CommandLine::arguments();
    if (!bundle) {
        // A program outside a bundle has nothing to rename, but a login flag passed to it is still
        // honoured.
        if (hasArgument(arguments, renamedLoginFlag)) system.reRegisterLogin();
        return;
    }
    const fs::path home = homeFolder().value_or(fs::path());
    if (const auto status = run(bundle->root, home, arguments, bundle->info, system))
        std::exit(*status);
}

}  // namespace tovren::BundleRename
