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

// $XDG_DATA_HOME/Tovren when XDG_DATA_HOME is an absolute path, else
// <home>/.local/share/Tovren, home being $HOME (when not empty) or, without
// it, the password database's entry; the variables read through `variable`.
// None when no home folder is known. Nothing is created.
std::optional<std::filesystem::path> applicationDataFolder(const VariableLookup& variable);
// The same from this process's environment; throws std::runtime_error when
// no home folder is known.
std::filesystem::path applicationDataFolder();

}  // namespace tovren
