#pragma once
// Facts about a process from the kernel's process table (/proc).
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/Iso8601.h"

namespace tovren::ProcessInfo {

// When the process started, as a wall-clock time; nullopt when the kernel
// does not know the process or its start time cannot be read. Resolution is
// the kernel's clock tick (usually 10 ms).
std::optional<SystemTime> startTime(pid_t pid);

// The facts below read `proc` (the process table, "/proc" but in tests);
// each is nullopt when the process is unknown or not this user's to read.

// The program the process runs (its "exe" link). A program replaced on disk
// since it started (a browser updated while it runs) is named by its path.
std::optional<std::filesystem::path> executable(pid_t pid,
                                                const std::filesystem::path& proc = "/proc");
// The process's command line, word by word; nullopt while the kernel shows
// none (a process ending, or one that has only just begun its program).
std::optional<std::vector<std::string>> commandLine(pid_t pid,
                                                    const std::filesystem::path& proc = "/proc");
// The application id of a Flatpak sandbox the process runs in: what the
// sandbox records under "[Application] name" in /.flatpak-info of its own
// root. nullopt outside a sandbox.
std::optional<std::string> flatpakAppID(pid_t pid, const std::filesystem::path& proc = "/proc");
// Whether `pid` is a child of `ancestor`, or a child of one of its
// descendants (a process is not its own descendant).
bool descendsFrom(pid_t pid, pid_t ancestor, const std::filesystem::path& proc = "/proc");

}  // namespace tovren::ProcessInfo
