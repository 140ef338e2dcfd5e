#pragma once
// Test-run isolation rules: a test run (--qa-isolated) works against a private
// data folder under the system's temporary folder and on private ports.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tovren {

class QAIsolation {
public:
    using Environment = std::map<std::string, std::string, std::less<>>;

    // The run mark a test run leaves in its data folder.
    static constexpr std::string_view markerName = ".tovren-qa-profile";
    static constexpr std::string_view markerContent = "tovren-qa-profile v1\n";
    // The command-line stub of test runs with the test-mode agent daemon.
    static constexpr std::string_view cliStubName = "qa-cli";

    // Why the environment of a test run is not acceptable, or none when the
    // run may go on. `agentd`: the test-mode agent daemon runs; `health`: the
    // health sidecar runs; `resume`: the run reuses an earlier data folder.
    static std::optional<std::string> invalidReason(const Environment& environment,
                                                    const std::filesystem::path& temporaryDirectory,
                                                    bool agentd, bool health, bool resume);
    // Writes the run mark unless something already exists at its place; never
    // replaces a file made meanwhile. Throws std::system_error.
    static void markWorkspace(const std::filesystem::path& folder);
    // True exactly when the folder holds a regular (not linked) run mark with
    // the exact content.
    static bool hasOwnMarker(const std::filesystem::path& folder);
    // The data folder setting (TOVREN_DATA_DIR) as a folder, without
    // trailing slashes; none when it is absent or empty.
    static std::optional<std::filesystem::path> workspaceDirectory(
        const std::optional<std::string>& dataDir);
    // "Tovren QA " and the data folder's own name, or "unknown".
    static std::string calendarTitle(const std::optional<std::string>& dataDir);
};

}  // namespace tovren
