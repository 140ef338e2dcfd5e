#pragma once
// Tovren's own GNOME Shell extension, shipped in the bundle's resources
// (Resources/gnome-shell-extension): put in place in the person's data
// folder and enabled the first time blocking needs it, never before. One
// source serves both formats the shell loads: a script with init() (GNOME
// Shell 43 and 44) and an ES module (45 and later); extension.js is the
// entry of the shell's format followed by the shared windows.js.
#include <filesystem>
#include <optional>
#include <string>

namespace tovren::GnomeShellExtension {

inline constexpr const char* uuid = "tovren-blocker@quelvarion.com";
inline constexpr const char* busName = "com.quelvarion.tovren.ShellWindows";
inline constexpr const char* objectPath = "/com/quelvarion/tovren/ShellWindows";
inline constexpr const char* interfaceName = "com.quelvarion.tovren.ShellWindows";

// The folder holding the shipped source: the bundle's, else none.
std::optional<std::filesystem::path> shippedSource();

// $XDG_DATA_HOME/gnome-shell/extensions/<uuid>.
std::filesystem::path installFolder();

// The major version of the installed gnome-shell ("GNOME Shell 43.9" -> 43).
std::optional<int> installedShellMajor();

// The text of extension.js for a shell of `shellMajor`; empty when the
// source is incomplete.
std::string extensionScript(const std::filesystem::path& source, int shellMajor);

// Writes metadata.json and extension.js into `folder` where they differ
// from the source's; true when the folder then holds them.
bool install(const std::filesystem::path& source, const std::filesystem::path& folder,
             int shellMajor);

// Adds the extension to org.gnome.shell's enabled-extensions; false where
// GNOME Shell's settings are not installed. Says in the log when the person
// turned every extension off.
bool enable();

}  // namespace tovren::GnomeShellExtension
