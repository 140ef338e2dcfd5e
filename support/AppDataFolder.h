#pragma once
// Where the application keeps its data on Linux: the counterpart of the
// user's "Application Support/Tovren" folder, and the home folder it is
// found from.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace tovren {

// The home folder the password database gives this process's user; none
// without an entry or with an empty one.
std::optional<std::filesystem::path> passwordDatabaseHome();

// A variable's value, none when unset.
using VariableLookup = std::function<std::optional<std::string>(const char* name)>;
using HomeLookup = std::function<std::optional<std::filesystem::path>()>;

// The user's home folder, the one rule every folder under it follows: $HOME
// when it is an absolute path, else the entry `passwordHome` gives when that
// is absolute; none otherwise. A relative or empty HOME names no home (a
// folder under it would move with the working directory).
std::optional<std::filesystem::path> homeFolder(const VariableLookup& variable,
                                                const HomeLookup& passwordHome);
// The same from this process's environment and the password database.
std::optional<std::filesystem::path> homeFolder();

// $XDG_DATA_HOME/Tovren when XDG_DATA_HOME is an absolute path, else
// <home>/.local/share/Tovren, home as homeFolder finds it; the variables
// read through `variable`. None when no home folder is known. Nothing is
// created.
std::optional<std::filesystem::path> applicationDataFolder(const VariableLookup& variable);
// The same from this process's environment; throws std::runtime_error when
// no home folder is known.
std::filesystem::path applicationDataFolder();

}  // namespace tovren
