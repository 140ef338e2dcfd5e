/*
 * Adds the accessibility flag to the commands of a browser's desktop entry and stores the result
 * as the person's copy. The install function resolves the id to a file, passes its text through
 * withFlag, and writes only if a text comes back. An entry that has the flag throughout is
 * therefore left alone.
 */
#include "blocker/desktop/BrowserFlagEntry.h"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include <memory>

#include "blocker/desktop/DesktopBrowsers.h"
#include "platform/DesktopEntry.h"
#include "platform/GObjectPtr.h"
#include "support/AtomicFile.h"

namespace tovren::BrowserFlagEntry {
namespace {

using KeyFile = std::unique_ptr<GKeyFile, decltype(&g_key_file_free)>;

// The command with the flag after its first word, or nullopt when it has it.
std::optional<std::string> flagged(const std::string& exec) {
    const std::string flag = DesktopBrowsers::accessibilityFlag;
    gint argc = 0;
    gchar** argv = nullptr;
    // Splitting as a shell would finds the flag even when it is quoted, and does not mistake a
    // part of a longer argument for it.
    if (g_shell_parse_argv(exec.c_str(), &argc, &argv, nullptr)) {
        bool has = false;
        for (gint i = 0; i < argc; ++i) has = has || flag == argv[i];
        g_strfreev(argv);
        if (has) return std::nullopt;
    }
    // The program is the first word, quoted or not.
    std::size_t end = 0;
    // The cut falls after the closing quote or before the first space, so the flag lands ahead of
    // field codes: "/opt/My App/run" %U keeps %U last. Without a closing quote or a space, the
    // whole text counts as the program and the flag goes at the end.
    if (!exec.empty() && exec[0] == '"') {
        end = exec.find('"', 1);
        end = end == std::string::npos ? exec.size() : end + 1;
    } else {
        end = exec.find(' ');
        if (end == std::string::npos) end = exec.size();
    }
    return exec.substr(0, end) + " " + flag + exec.substr(end);
}

}  // namespace

std::optional<std::string> withFlag(std::string_view entry) {
    KeyFile keys(g_key_file_new(), g_key_file_free);
    // Without the translations flag GLib would keep only the current locale's texts, and the copy
    // would lose the rest.
    const auto keep =
        static_cast<GKeyFileFlags>(G_KEY_FILE_KEEP_COMMENTS | G_KEY_FILE_KEEP_TRANSLATIONS);
    if (!g_key_file_load_from_data(keys.get(), entry.data(), entry.size(), keep, nullptr) ||
        !g_key_file_has_group(keys.get(), "Desktop Entry"))
        return std::nullopt;
    bool changed = false;
    gsize count = 0;
    // This array is a copy, so setting values inside the loop does not disturb it.
    gchar** groups = g_key_file_get_groups(keys.get(), &count);
    for (gsize i = 0; i < count; ++i) {
        const std::string group = groups[i];
        if (group != "Desktop Entry" && !group.starts_with("Desktop Action ")) continue;
        // The raw value: Exec is not a localised key and keeps its escapes.
        const GCharPtr exec(g_key_file_get_value(keys.get(), group.c_str(), "Exec", nullptr));
        if (!exec) continue;
        if (const auto next = flagged(exec.get())) {
            // Written raw to match the raw read; g_key_file_set_string would escape the
            // backslashes a second time.
            g_key_file_set_value(keys.get(), group.c_str(), "Exec", next->c_str());
            changed = true;
        }
    }
    g_strfreev(groups);
    if (!changed) return std::nullopt;
    gsize length = 0;
    const GCharPtr text(g_key_file_to_data(keys.get(), &length, nullptr));
    return std::string(text.get(), length);
}

bool install(const std::string& desktopID) {
    const GObjectPtr<GDesktopAppInfo> info(g_desktop_app_info_new(desktopID.c_str()));
    const char* source = info ? g_desktop_app_info_get_filename(info.get()) : nullptr;
    const auto folder = DesktopEntry::applicationsFolder();
    if (!source || !folder) return false;
    gchar* contents = nullptr;
    gsize length = 0;
    if (!g_file_get_contents(source, &contents, &length, nullptr)) return false;
    // Owns the buffer that the string view on the next line points into.
    const GCharPtr held(contents);
    const auto text = withFlag(std::string_view(contents, length));
    if (!text) return false;
    // A write that throws becomes a plain false, the same answer as for an entry that needed
    // nothing.
    try {
        return DesktopEntry::install(*folder / desktopID, *text);
    } catch (...) {
        return false;
    }
}

}  // namespace tovren::BrowserFlagEntry
