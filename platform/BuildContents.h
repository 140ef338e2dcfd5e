#pragma once
// What a build ships beside the program, read from its bundle's resources:
// the agent daemon (the folder "agentd", whose script also runs as the
// health sidecar) and the command-line tool (the folder "bin"). A build
// without one leaves out what it serves (agents and health data, or the
// tool): a fact of the build, said once at start, not a fault. A folder
// that is there without its files is a broken installation, which the part
// that needs them reports.
#include <filesystem>
#include <optional>
#include <string>

namespace tovren {

struct BuildContents {
    bool agentDaemon = false;
    bool commandLineTool = false;

    // `resources`: the bundle's resources folder; none: nothing ships.
    static BuildContents of(const std::optional<std::filesystem::path>& resources);

    // The one line at start on what this build leaves out, such as "this
    // build leaves out agents, the command-line tool and health data";
    // nothing when it ships everything.
    std::optional<std::string> leftOutNote() const;
};

}  // namespace tovren
