/*
 * Builds the application's folder and file paths from environment variables and the home folder,
 * without creating or checking anything on disk; a missing base travels up as nullopt from
 * stateHome through logsFolder to agentLogFile.
 */
#include "platform/AppPaths.h"

#include "support/AppDataFolder.h"
#include "support/Environment.h"

namespace tovren::AppPaths {
namespace {

std::optional<std::filesystem::path> absoluteVariable(const char* name) {
    const auto value = environmentValue(name);
    // A relative value counts as unset, as the XDG rules ask: "state" falls through to the
    // caller's default, "/var/state" is taken.
    if (!value || value->empty() || value->front() != '/') return std::nullopt;
    return std::filesystem::path(*value);
}

}  // namespace

std::optional<std::filesystem::path> stateHome() {
    if (auto value = absoluteVariable("XDG_STATE_HOME")) return value;
    if (auto folder = homeFolder()) return *folder / ".local" / "state";
    return std::nullopt;
}

std::optional<std::filesystem::path> logsFolder() {
    if (auto folder = stateHome()) return *folder / "Tovren" / "logs";
    return std::nullopt;
}

std::optional<std::filesystem::path> agentLogFile() {
    if (auto folder = logsFolder()) return *folder / "agentd.log";
    return std::nullopt;
}

std::filesystem::path agentLogFile(const std::filesystem::path& qaDataFolder) {
    return qaDataFolder / "Library" / "Logs" / "Tovren" / "agentd.log";
}

std::filesystem::path temporaryFolder() {
    if (auto value = absoluteVariable("TMPDIR")) return *value;
    return "/tmp";
}

}  // namespace tovren::AppPaths
