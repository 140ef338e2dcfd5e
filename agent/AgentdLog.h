#pragma once
// The agent log: one time-stamped line per call, appended to a file. Used by
// the agent supervisor, launch timing and the sound-pack engine.
#include <filesystem>
#include <string_view>

#include "support/Iso8601.h"

namespace tovren::AgentdLog {

// Appends "<time> <text>\n", the time as ISO-8601 in UTC with milliseconds
// (2026-03-01T08:05:09.123Z), in one write. Creates the folder (a failure is
// ignored) and the file with permissions 0644; an existing file is appended
// to, never truncated. Never fails towards the caller: a line that cannot be
// written is lost. Safe from any thread.
void append(std::string_view text, const std::filesystem::path& file, SystemTime at);

}  // namespace tovren::AgentdLog
