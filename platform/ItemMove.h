#pragma once
// Moving a file or folder to a new name in one step, the way a file manager
// does: the move fails when something already exists at the destination
// rather than replacing it.
#include <filesystem>

namespace tovren {

// Throws std::system_error (EEXIST when the destination is taken, EXDEV
// across file systems, ...).
void moveItem(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace tovren
