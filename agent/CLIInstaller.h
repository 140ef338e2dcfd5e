#pragma once
// The command-line tool: the bundle's copy is installed into the
// application's folder and linked from ~/.local/bin/tovren, without ever
// replacing a file that belongs to the user. Runs on the agent start-up
// queue; nothing else touches these paths.
#include <filesystem>
#include <optional>

namespace tovren::CLIInstaller {

// The text by which the wrapper script of an older installation is known.
inline constexpr const char* legacyNeedle = "[quelvarion]/apps/tovren/cli/index.ts";

// Copies <resources>/bin/tovren to <support>/Tovren/bin/tovren (0755, through
// a temporary copy and a rename) and links <home>/.local/bin/tovren to it.
// Nothing happens when `skip` (the settings say the tool is not installed)
// or when the build ships no tool (no folder <resources>/bin). Never
// throws: every failure goes to the log, a tool missing from its folder too.
void installBundledCLI(const std::optional<std::filesystem::path>& resources,
                       const std::filesystem::path& support, const std::filesystem::path& home,
                       bool skip = false);

// Makes `link` a symbolic link to `target`, deciding by what is there now
// (not following a link): nothing, or a symbolic link (removed first): the
// link is made; a regular file with the legacy needle: moved aside to
// "tovren.legacy-repo-wrapper" beside it, then the link is made; any other
// regular file: left untouched, with a log line; anything else (a folder):
// left alone. Throws std::filesystem::filesystem_error.
void installManagedLink(const std::filesystem::path& link, const std::filesystem::path& target);

}  // namespace tovren::CLIInstaller
