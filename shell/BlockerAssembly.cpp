/*
 * Decides from the facts of a launch whether the blocker runs, then wires its engine, settings
 * file, desktop services and page bridge together. make() settles the state folder first and the
 * permission to bridge second, and builds nothing until both have passed. The bridge is given the
 * same core and system objects that the returned assembly holds. The session source at the end
 * passes the questions of quitting and closing the window on to a core.
 */
#include "shell/BlockerAssembly.h"

#include <unistd.h>

#include "blocker/core/BlockerCore.h"
#include "blocker/core/BlockerInstallPolicy.h"
#include "blocker/core/BlockerLifecycle.h"
#include "blocker/core/FileBlockerStore.h"
#include "blocker/desktop/AutostartLoginItem.h"
#include "blocker/desktop/BlockerBridge.h"
#include "blocker/desktop/DesktopBlockerSystem.h"
#include "blocker/desktop/KeyValueSettings.h"
#include "blocker/host/DesktopHelperSetup.h"
#include "platform/LoginItem.h"

namespace tovren {

std::optional<std::filesystem::path> BlockerAssembly::storeFolder(const Facts& facts) {
    const bool isolated = facts.settings.flags.isolated;
    // An isolated run ends inside this branch, so it can't fall through to the person's own
    // support folder. A missing data folder is returned as it is, which also means no blocker.
    if (isolated) {
        if (!facts.settings.flags.blocker) return std::nullopt;
        return facts.settings.dataDir;
    }
    // Outside development a given data folder has no effect here, and the support folder is used.
    if (facts.development && facts.settings.dataDir) return facts.settings.dataDir;
    return FileBlockerStore::tovrenSupport().directory();
}

std::optional<std::filesystem::path> BlockerAssembly::settingsFilePath(
    const AppSettings& settings) {
    // The blocker flag plays no part here, unlike in storeFolder(). A data folder of /tmp/run
    // gives /tmp/run/settings.ini.
    if (settings.flags.isolated)
        return settings.dataDir ? std::optional(*settings.dataDir / "settings.ini") : std::nullopt;
    return KeyValueSettings::defaultFile();
}

std::optional<BlockerAssembly> BlockerAssembly::make(const Facts& facts, Queue& main) {
    const auto folder = storeFolder(facts);
    if (!folder) return std::nullopt;
    // Nothing on this desktop stands for an automation entitlement: the
    // server's ownership and the web address decide.
    if (!BlockerInstallPolicy::allowsBridge(true, facts.ownership, facts.appURL,
                                            facts.settings.port))
        return std::nullopt;
    const bool testRun = facts.settings.flags.isolated;

    BlockerAssembly assembly;
    assembly.core = std::make_shared<BlockerCore>(std::make_shared<SystemBlockerClock>(),
                                                  std::make_shared<FileBlockerStore>(*folder));
    // An isolated run that gets this far has a data folder, because storeFolder() returned it. The
    // temporary file therefore serves only a normal run without a default settings file.
    assembly.settingsFile = std::make_shared<KeyValueSettings>(
        settingsFilePath(facts.settings)
            .value_or(std::filesystem::temp_directory_path() / "tovren-settings.ini"));

    std::shared_ptr<LoginItemService> loginItem;
    if (testRun) {
        loginItem = std::make_shared<QALoginItem>(LoginItemStatus::notRegistered);
    } else {
        std::error_code error;
        // With the error code passed in, a failed read gives an empty path instead of throwing out
        // of make().
        auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
        loginItem = std::make_shared<AutostartLoginItem>(
            LoginItem::forApplication(facts.bundleIdentifier), std::move(executable));
    }
    auto desktop = DesktopBlockerSystem::systemDesktop();
    // This must be set before desktop is moved into the system object below.
    desktop.helper = desktopHelperReport;
    assembly.system = std::make_shared<DesktopBlockerSystem>(std::move(desktop),
                                                             assembly.settingsFile,
                                                             std::move(loginItem));
    // GNOME Shell on Wayland runs the extension from the next login on: put
    // in place now, once the window is up, a log-out before the first focus
    // session is enough. A test run leaves the person's desktop alone.
    if (!testRun) main.async([] { prepareDesktopHelper(); });

    const auto stored = assembly.settingsFile->get("blocker.timeFormat");
    // A stored value that is not a known format is treated like a missing one: the device's format
    // is used.
    const auto format = stored ? BlockerTimeFormat::fromRawValue(*stored) : std::nullopt;
    assembly.bridge = std::make_shared<BlockerBridge>(
        assembly.core, assembly.system, "http://127.0.0.1:" + std::to_string(facts.settings.port),
        format.value_or(BlockerTimeFormat::device()), main);
    return assembly;
}

std::optional<std::string> BlockerSessionSource::lifecycleSessionId() const {
    const auto session = core_->lifecycleSession();
    if (!session) return std::nullopt;
    return session->sessionId;
}

void BlockerSessionSource::prepareExit(SystemTime at) {
    // The tick count is taken as microseconds and made a double before dividing, so fractions
    // survive: 1,500,000 ticks become 1.5 seconds.
    const double unixSeconds = static_cast<double>(at.time_since_epoch().count()) / 1'000'000.0;
    core_->prepareExit(blockerDateFromUnixSeconds(unixSeconds));
}

bool BlockerSessionSource::keepsRunningAfterWindowClose() const {
    return BlockerLifecycle::keepRunningAfterWindowClose(core_->session(),
                                                         core_->hasScheduledWindowSet());
}

}  // namespace tovren
