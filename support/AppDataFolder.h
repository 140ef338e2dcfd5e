#pragma once
// Where the application keeps its data on Linux: the counterpart of the
// user's "Application Support/Tovren" folder.
#include <filesystem>

namespace tovren {

// $XDG_DATA_HOME/Tovren when XDG_DATA_HOME is an absolute path, else
// <home>/.local/share/Tovren, home being $HOME or, without it, the password
// database's entry. Nothing is created. Throws std::runtime_error when no
// home folder is known.
std::filesystem::path applicationDataFolder();

}  // namespace tovren
