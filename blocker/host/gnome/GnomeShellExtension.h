#pragma once
// Tovren's own GNOME Shell extension, shipped in the bundle's resources
// (Resources/gnome-shell-extension): put in place in the person's data
// folder and enabled when Tovren starts under GNOME on Wayland, so that the
// shell runs it from the next login on, and kept on while blocking runs. One
// source serves both formats the shell loads: a script with init() (GNOME
// Shell 43 and 44) and an ES module (45 and later); extension.js is the
// entry of the shell's format followed by the shared windows.js. It answers
// only the connection that owns the application id its metadata names.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovren::GnomeShellExtension {

inline constexpr const char* uuid = "tovren-blocker@quelvarion.com";
inline constexpr const char* busName = "com.quelvarion.tovren.ShellWindows";
inline constexpr const char* objectPath = "/com/quelvarion/tovren/ShellWindows";
inline constexpr const char* interfaceName = "com.quelvarion.tovren.ShellWindows";

// The folder holding the shipped source: the bundle's, else none.
std::optional<std::filesystem::path> shippedSource();

// $XDG_DATA_HOME/gnome-shell/extensions/<uuid>.
std::filesystem::path installFolder();

// The major version in a shell's version text ("GNOME Shell 43.9", "50.5"
// -> 43, 50).
std::optional<int> shellMajorOf(std::string_view version);

// The major version of the installed gnome-shell.
std::optional<int> installedShellMajor();

// The text of extension.js for a shell of `shellMajor`; empty when the
// source is incomplete.
std::string extensionScript(const std::filesystem::path& source, int shellMajor);

// Writes metadata.json and extension.js into `folder` where they differ
// from the source's; true when the folder then holds them.
bool install(const std::filesystem::path& source, const std::filesystem::path& folder,
             int shellMajor);

// The application id whose owner on the session bus the extension in
// `folder` answers ("tovren-application-id" of its metadata); nullopt when
// the folder holds no such metadata.
std::optional<std::string> servedApplication(const std::filesystem::path& folder);

// The shell versions the metadata in `folder` declares ("shell-version");
// empty when there is none.
std::vector<std::string> declaredShells(const std::filesystem::path& folder);

enum class TurnedOn {
    // GNOME Shell's settings are not installed.
    noSettings,
    // Nothing changed: it was on already (or the person keeps it off).
    unchanged,
    // It was off and is on now.
    turnedOn,
};

// At launch: adds the extension to org.gnome.shell's enabled-extensions,
// unless the person turned it off (disabled-extensions names it). Says in
// the log when every extension is turned off.
TurnedOn enable();

// While blocking runs: turns it on however the person turned it off, as
// GNOME's own Extensions app does (in enabled-extensions, out of
// disabled-extensions) and, where every extension is turned off
// (disable-user-extensions), every extension back on.
TurnedOn turnBackOn();

}  // namespace tovren::GnomeShellExtension
