#pragma once
// The development channel: a bundle whose Info.plist says TovrenChannel
// "dev" runs beside the user's production copy with its own data folder
// ("Tovren DEV" beside "Tovren"), seeded once from the production data, and
// its own default ports and paths, handed to the whole process and its child
// processes through the environment.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/StartupGate.h"
#include "platform/BundleInfo.h"
#include "support/Iso8601.h"

namespace tovren::DevChannel {

// Exactly the text "dev"; anything else, or no entry, is off.
bool enabled(const BundleInfo& info);

enum class Seed { existing, copied, empty };
std::string_view name(Seed seed);

struct Folders {
    std::filesystem::path production;   // <data home>/Tovren
    std::filesystem::path development;  // <data home>/Tovren DEV
    std::filesystem::path logFile;      // <state home>/Tovren DEV/logs/agentd.log
};
Folders folders(const std::filesystem::path& dataHome, const std::filesystem::path& stateHome);
// The folders of this user (XDG data and state homes); nullopt when no home
// folder is known.
std::optional<Folders> userFolders();

// Makes `development` in one step, or not at all: nothing happens when
// anything exists there already; otherwise the workspace files of
// production/workspaces, production/sky.json (as sky/sky.json) and the
// production/packs folder are copied into a staging folder beside it, with
// the seed record, and the staging folder is renamed into place. Throws
// std::filesystem::filesystem_error or std::system_error; the staging folder
// is then gone and `development` still absent.
Seed seedOnce(const std::filesystem::path& production, const std::filesystem::path& development,
              SystemTime now);

// The 14 environment defaults of the channel.
std::vector<std::pair<std::string, std::string>> environment(
    const std::filesystem::path& development, const std::filesystem::path& logFile);

// Start-up's step: nothing unless the channel is on; seeds the folder, logs a
// fresh one, and sets every default that the environment does not already
// have (an empty value counts as set). A folder that cannot be prepared is a
// refusal with status 8.
std::optional<StartupRefusal> prepare(const BundleInfo& info,
                                      const std::optional<Folders>& folders);

}  // namespace tovren::DevChannel
