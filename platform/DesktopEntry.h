#pragma once
// Desktop entries (the freedesktop.org .desktop format): the application's
// own entry, which names the executable and claims the "tovren" URL scheme
// (x-scheme-handler/tovren), and the autostart entry of "Open at Login".
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tovren::DesktopEntry {

// One argument of an Exec key, quoted and escaped so that the launcher gets
// back exactly `argument` ("%" doubled, the quoting's backslashes escaped
// again as the string value requires).
std::string execArgument(std::string_view argument);

// The application's entry: `executable` with the "%u" field code, so a
// tovren:// link opened by the desktop reaches the application as its
// argument. `identifier` is the application identifier (also the window
// class and the icon's name). Its action "stop-blocking" (shown as "Stop
// Blocking") activates the running application's action of that name over
// the session bus.
std::string applicationEntry(const std::filesystem::path& executable, std::string_view identifier);

// The autostart entry that opens `executable` at login.
std::string autostartEntry(const std::filesystem::path& executable);

// $XDG_DATA_HOME/applications (default ~/.local/share/applications);
// nullopt when no home folder is known.
std::optional<std::filesystem::path> applicationsFolder();
// $XDG_CONFIG_HOME/autostart (default ~/.config/autostart).
std::optional<std::filesystem::path> autostartFolder();

// $XDG_CONFIG_HOME/mimeapps.list (default ~/.config/mimeapps.list).
std::optional<std::filesystem::path> mimeappsFile();

// The "mimeapps.list" text that makes `desktopFile` (a file name such as
// "com.x.Tovren.desktop") the default handler of tovren:// links, from the
// file's current text (empty when there is none). nullopt when the file
// already names a default for the scheme (the person's choice, or this one):
// it is left as it is. Throws std::runtime_error for a file that cannot be
// read as a key file.
std::optional<std::string> claimScheme(std::string_view mimeapps, std::string_view desktopFile);

// Writes `text` to `file` atomically unless the file already holds exactly
// that; creates the folder. Answers whether it wrote. Throws
// std::system_error or std::filesystem::filesystem_error.
bool install(const std::filesystem::path& file, std::string_view text);

}  // namespace tovren::DesktopEntry
