#pragma once
// The application's folders on Linux (XDG base directories).
#include <filesystem>
#include <optional>

namespace tovren::AppPaths {

// $XDG_STATE_HOME when absolute, else <home>/.local/state (home as
// homeFolder finds it, support/AppDataFolder.h).
std::optional<std::filesystem::path> stateHome();
// The counterpart of ~/Library/Logs/Tovren: <state home>/Tovren/logs.
std::optional<std::filesystem::path> logsFolder();
// The agent log: <logs folder>/agentd.log. In a test run the same file lies
// inside the run's data folder instead, where outside test tooling reads it:
// <data folder>/Library/Logs/Tovren/agentd.log.
std::optional<std::filesystem::path> agentLogFile();
std::filesystem::path agentLogFile(const std::filesystem::path& qaDataFolder);
// The system's temporary folder: $TMPDIR when absolute, else /tmp.
std::filesystem::path temporaryFolder();

}  // namespace tovren::AppPaths
