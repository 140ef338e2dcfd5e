/*
 * Checks which optional folders a bundle's resources hold and words the result as one line for the
 * start of the program.
 */
#include "platform/BuildContents.h"

#include <vector>

namespace tovren {

BuildContents BuildContents::of(const std::optional<std::filesystem::path>& resources) {
    BuildContents contents;
    if (!resources) return contents;
    std::error_code error;
    // With the error_code overload a missing or unreadable folder gives false instead of an
    // exception.
    contents.agentDaemon = std::filesystem::is_directory(*resources / "agentd", error);
    contents.commandLineTool = std::filesystem::is_directory(*resources / "bin", error);
    return contents;
}

std::optional<std::string> BuildContents::leftOutNote() const {
    std::vector<const char*> parts;
    if (!agentDaemon) parts.push_back("agents");
    if (!commandLineTool) parts.push_back("the command-line tool");
    if (!agentDaemon) parts.push_back("health data");
    if (parts.empty()) return std::nullopt;
    std::string line = "this build leaves out ";
    for (std::size_t i = 0; i < parts.size(); ++i) {
        // Three parts read "a, b and c", two read "a and b"; without only the daemon: "agents and
        // health data".
        if (i > 0) line += i + 1 == parts.size() ? " and " : ", ";
        line += parts[i];
    }
    return line;
}

}  // namespace tovren
