/*
 * Builds the text of the desktop entries, finds the folders they belong in and writes files only
 * when their content changes. The two entry builders pass the executable through execArgument(),
 * so a path with spaces or special characters stays one argument. The folder functions share
 * xdgFolder(), which prefers the environment variable over the home folder. claimScheme() turns
 * text into text and touches no file, so its result still has to be written, for which install()
 * can serve.
 */
#include "platform/DesktopEntry.h"

#include "support/AppDataFolder.h"
#include "support/AtomicFile.h"
#include "support/Environment.h"

#include <glib.h>

#include <memory>
#include <stdexcept>

namespace tovren::DesktopEntry {
namespace {

// An unset, empty or relative value counts as absent and the folder under home is taken instead:
// XDG_CONFIG_HOME=conf gives ~/.config, while /srv/conf is used as it is.
std::optional<std::filesystem::path> xdgFolder(const char* variable,
                                               const char* fallbackUnderHome) {
    if (const auto value = environmentValue(variable);
        value && !value->empty() && value->front() == '/') {
        return std::filesystem::path(*value);
    }
    if (const auto home = homeFolder()) return *home / fallbackUnderHome;
    return std::nullopt;
}

}  // namespace

std::string execArgument(std::string_view argument) {
    // First the Exec key's own quoting, then the escapes of a string value.
    std::string quoted = "\"";
    for (const char c : argument) {
        // These four keep a special meaning inside the double quotes, so each gets a backslash in
        // front.
        if (c == '"' || c == '`' || c == '$' || c == '\\') {
            quoted += '\\';
            quoted += c;
        } else if (c == '%') {
            // A single % would start a field code such as %u; the launcher turns the doubled one
            // back into a plain %.
            quoted += "%%";
        } else {
            quoted += c;
        }
    }
    quoted += '"';
    std::string value;
    // The second pass must run over the finished quoted text, because the reader undoes the string
    // escapes first and the quoting after that. The argument a$b becomes "a\$b" in the first pass
    // and "a\\$b" here; a single backslash in the argument ends up as four.
    for (const char c : quoted) {
        switch (c) {
            case '\\':
                value += "\\\\";
                break;
            case '\n':
                value += "\\n";
                break;
            case '\t':
                value += "\\t";
                break;
            case '\r':
                value += "\\r";
                break;
            default:
                value += c;
        }
    }
    return value;
}

std::string applicationEntry(const std::filesystem::path& executable, std::string_view identifier) {
    // 1.4: the entry uses nothing newer, and Debian 12's desktop-file-validate
    // knows no later version.
    std::string text = "[Desktop Entry]\nType=Application\nVersion=1.4\nName=Tovren\n";
    text += "Comment=Focus sessions, calendar and tasks\n";
    // %u stays outside execArgument(), which would double its % and make it literal text instead
    // of the place for the link.
    text += "Exec=" + execArgument(executable.string()) + " %u\n";
    text +=
        "Terminal=false\nCategories=Office;\nMimeType=x-scheme-handler/"
        "tovren;\nStartupNotify=true\n";
    text += "StartupWMClass=" + std::string(identifier) + "\n";
    // The icon theme's name of the application's icon (installed in hicolor).
    text += "Icon=" + std::string(identifier) + "\n";
    // The launcher's menu of the running application: the action reaches
    // the copy registered on the session bus under the identifier.
    text += "Actions=stop-blocking;\n\n[Desktop Action stop-blocking]\nName=Stop Blocking\n";
    text += "Exec=gapplication action " + execArgument(identifier) + " stop-blocking\n";
    return text;
}

std::string autostartEntry(const std::filesystem::path& executable) {
    std::string text = "[Desktop Entry]\nType=Application\nVersion=1.5\nName=Tovren\n";
    text += "Exec=" + execArgument(executable.string()) + "\n";
    text += "Terminal=false\nX-GNOME-Autostart-enabled=true\n";
    return text;
}

std::optional<std::filesystem::path> applicationsFolder() {
    if (auto folder = xdgFolder("XDG_DATA_HOME", ".local/share")) return *folder / "applications";
    return std::nullopt;
}

std::optional<std::filesystem::path> mimeappsFile() {
    if (auto folder = xdgFolder("XDG_CONFIG_HOME", ".config")) return *folder / "mimeapps.list";
    return std::nullopt;
}

std::optional<std::string> claimScheme(std::string_view mimeapps, std::string_view desktopFile) {
    constexpr const char* group = "Default Applications";
    constexpr const char* scheme = "x-scheme-handler/tovren";
    const std::unique_ptr<GKeyFile, decltype(&g_key_file_free)> keys(g_key_file_new(),
                                                                     g_key_file_free);
    GError* error = nullptr;
    // The whole file is written back from the parsed keys, so without these flags its comments and
    // the translations for other locales would be lost.
    const GKeyFileFlags keep =
        static_cast<GKeyFileFlags>(G_KEY_FILE_KEEP_COMMENTS | G_KEY_FILE_KEEP_TRANSLATIONS);
    // Empty text skips the parsing, so the result then holds just the group and the one key.
    if (!mimeapps.empty() &&
        !g_key_file_load_from_data(keys.get(), mimeapps.data(), mimeapps.size(), keep, &error)) {
        // The message is copied before the error that owns it is freed.
        const std::string message = error ? error->message : "unreadable";
        g_clear_error(&error);
        throw std::runtime_error("mimeapps.list: " + message);
    }
    // The presence of the key decides, not its value, so an existing entry for another application
    // also ends here with nothing to write.
    if (g_key_file_has_key(keys.get(), group, scheme, nullptr)) return std::nullopt;
    // The value is a list whose items end in a semicolon: app.desktop is stored as "app.desktop;".
    const std::string value = std::string(desktopFile) + ";";
    g_key_file_set_value(keys.get(), group, scheme, value.c_str());
    gsize length = 0;
    const std::unique_ptr<char, decltype(&g_free)> text(
        g_key_file_to_data(keys.get(), &length, nullptr), g_free);
    return std::string(text.get(), length);
}

std::optional<std::filesystem::path> autostartFolder() {
    if (auto folder = xdgFolder("XDG_CONFIG_HOME", ".config")) return *folder / "autostart";
    return std::nullopt;
}

// A file that is missing or cannot be read has a status other than ok and goes on to be written;
// only a successful read with identical bytes leaves the disk untouched and answers false.
bool install(const std::filesystem::path& file, std::string_view text) {
    const FileRead current = readWholeFile(file);
    if (current.status == FileRead::Status::ok && current.bytes == text) return false;
    std::filesystem::create_directories(file.parent_path());
    atomicReplace(file, text);
    return true;
}

}  // namespace tovren::DesktopEntry
