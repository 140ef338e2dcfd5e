#pragma once
// The machine identity the calendar state file is bound to.
//
// Derived from /etc/machine-id through an application-specific keyed hash, so
// the raw machine id never leaves the machine and other programs cannot link
// their identifiers to ours. Without a usable machine id a random identity is
// made once and kept in the calendar's data folder, so that every launch
// finds the same calendar state again.
#include <filesystem>
#include <string>

namespace tovren {

// An upper-case UUID-shaped text. `machineIdFile` is normally
// "/etc/machine-id"; `folder` holds the kept fallback ("device-id"). When
// the fallback cannot be kept either, answers "unavailable-" + a fresh UUID,
// which lasts for this launch only.
std::string deviceIdentity(const std::filesystem::path& machineIdFile,
                           const std::filesystem::path& folder);

}  // namespace tovren
