/*
 * Indexes the installed desktop entries and turns the name an app or window gives of itself into
 * an entry's id. Loading walks the application folders and fills three collections: ids by
 * lowercased id, ids by lowercased window class, and the parsed start commands. The lookups then
 * read only the two maps, lowercasing the name they are asked for. The order of the folders
 * matters, because the first entry to claim an id keeps it.
 */
#include "blocker/host/DesktopEntryIds.h"

#include <glib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>

#include "platform/GObjectPtr.h"
#include "support/Ascii.h"

namespace tovren {

namespace {

std::vector<std::string> desktopEntryIdsDefaultFolders() {
    std::vector<std::string> folders;
    // The user's folder comes first, so that a user's own entry wins over a system one with the
    // same id.
    folders.push_back(std::string(g_get_user_data_dir()) + "/applications");
    for (const char* const* dir = g_get_system_data_dirs(); *dir; ++dir) {
        folders.push_back(std::string(*dir) + "/applications");
    }
    return folders;
}

// A program found through PATH (or named by its path), its links followed;
// empty when there is none.
std::filesystem::path programPath(const std::string& program) {
    GCharPtr found(g_find_program_in_path(program.c_str()));
    if (!found) return {};
    std::error_code error;
    auto real = std::filesystem::canonical(found.get(), error);
    return error ? std::filesystem::path(found.get()) : real;
}

// The interpreter a script's first line names ("#!/usr/bin/python3",
// "#!/usr/bin/env python3"); empty for a program that is no script.
std::filesystem::path interpreterOf(const std::filesystem::path& program) {
    std::ifstream in(program, std::ios::binary);
    std::string line;
    if (!in || !std::getline(in, line) || !line.starts_with("#!")) return {};
    std::istringstream words(line.substr(2));
    std::string word;
    if (!(words >> word)) return {};
    if (std::filesystem::path(word).filename() == "env") {
        // Passes over env's options and assignments: "env -S LANG=C python3" stops at python3.
        // Running out of words also ends the loop, which the check after it tells apart.
        while (words >> word && (word.starts_with('-') || word.find('=') != std::string::npos)) {
        }
        if (!words) return {};
    }
    return programPath(word);
}

}  // namespace

DesktopEntryIds DesktopEntryIds::load(std::optional<std::vector<std::string>> folders) {
    DesktopEntryIds ids;
    for (const auto& folder : folders.value_or(desktopEntryIdsDefaultFolders())) {
        std::error_code ec;
        // A folder that is missing or cannot be opened sets ec and is passed over; the next folder
        // starts with a fresh one.
        for (std::filesystem::recursive_directory_iterator it(folder, ec), end; !ec && it != end;
             it.increment(ec)) {
            const auto& path = it->path();
            if (path.extension() != ".desktop") continue;
            // Entries in sub-folders take "folder-name" ids.
            std::string id =
                std::filesystem::relative(path, folder, ec).replace_extension().string();
            // "kde/viewer.desktop" becomes "kde-viewer"; only the last extension was dropped, so
            // "org.example.Viewer.desktop" keeps its inner dots.
            std::replace(id.begin(), id.end(), '/', '-');
            const std::string lower = ascii::lowercased(id);
            // A shadowed entry is left out whole, its window class and command too. The id is
            // claimed before the file is parsed, so even an unreadable entry hides later ones.
            if (ids.idsByLowerName_.contains(lower)) continue;
            ids.idsByLowerName_.emplace(lower, id);
            GKeyFile* file = g_key_file_new();
            if (g_key_file_load_from_file(file, path.c_str(), G_KEY_FILE_NONE, nullptr)) {
                GCharPtr wmClass(
                    g_key_file_get_string(file, "Desktop Entry", "StartupWMClass", nullptr));
                const std::string windowClass = wmClass ? wmClass.get() : "";
                if (!windowClass.empty()) {
                    ids.idsByLowerWMClass_.emplace(ascii::lowercased(windowClass), id);
                }
                GCharPtr exec(g_key_file_get_string(file, "Desktop Entry", "Exec", nullptr));
                if (exec && *exec) {
                    if (auto command = commandOf(id, exec.get(), windowClass))
                        ids.commands_.push_back(std::move(*command));
                }
            }
            g_key_file_free(file);
        }
    }
    return ids;
}

// The maps' keys must already be lowercase, since lookups lowercase only the name asked for.
DesktopEntryIds::DesktopEntryIds(std::map<std::string, std::string> idsByLowerName,
                                 std::map<std::string, std::string> idsByLowerWMClass,
                                 std::vector<Command> commands)
    : idsByLowerName_(std::move(idsByLowerName)),
      idsByLowerWMClass_(std::move(idsByLowerWMClass)),
      commands_(std::move(commands)) {}

// Splits an Exec line into program, options and operands. With class "Probe", "env LANG=C python3
// /opt/main.py --class Probe %U" gives the program python3, the operand /opt/main.py and the
// options --class and Probe; %U is dropped.
std::optional<DesktopEntryIds::Command> DesktopEntryIds::commandOf(
    const std::string& id, const std::string& exec, const std::string& windowClass) {
    // The Exec key's quoting is the shell's, less its expansions.
    gint count = 0;
    gchar** words = nullptr;
    // Fails on an unclosed quote or a line without words; there is then no array to free.
    if (!g_shell_parse_argv(exec.c_str(), &count, &words, nullptr)) return std::nullopt;
    std::vector<std::string> argv(words, words + count);
    g_strfreev(words);
    std::size_t first = 0;
    // "env NAME=value ... program": the program is the first other word.
    if (!argv.empty() && std::filesystem::path(argv[0]).filename() == "env") {
        first = 1;
        while (first < argv.size() &&
               (argv[first].starts_with('-') || argv[first].find('=') != std::string::npos))
            ++first;
    }
    if (first >= argv.size()) return std::nullopt;
    Command command;
    command.id = id;
    command.program = argv[first];
    command.resolved = programPath(command.program);
    if (!command.resolved.empty()) command.interpreter = interpreterOf(command.resolved);
    const std::string lowerClass = ascii::lowercased(windowClass);
    for (std::size_t i = first + 1; i < argv.size(); ++i) {
        const std::string& word = argv[i];
        // Field codes such as %U are replaced at launch, so a running process would not show these
        // words as written.
        if (word.empty() || word.find('%') != std::string::npos) continue;
        // The class the entry says its window takes, given after an option
        // ("-name Probe", "--class Probe"), names the window, not what the
        // process runs.
        const std::string& before = argv[i - 1];
        // The word before must be an option after the program, and one without "=":
        // "--class=Probe" already carries its value, so a word following it is judged by itself.
        const bool classValue = i > first + 1 && !lowerClass.empty() && before.starts_with('-') &&
                                before.find('=') == std::string::npos &&
                                ascii::lowercased(word) == lowerClass;
        (word.starts_with('-') || classValue ? command.options : command.operands).push_back(word);
    }
    return command;
}

std::optional<std::string> DesktopEntryIds::find(const std::string& name) const {
    const std::string lower = ascii::lowercased(name);
    // The window class is tried before the id: if one entry declares the class "editor" and
    // another is named editor.desktop, "Editor" finds the first.
    if (auto found = idsByLowerWMClass_.find(lower); found != idsByLowerWMClass_.end()) {
        return found->second;
    }
    if (auto found = idsByLowerName_.find(lower); found != idsByLowerName_.end()) {
        return found->second;
    }
    return std::nullopt;
}

// Matches ids alone, never window classes, and returns the id in the spelling of its file.
std::optional<std::string> DesktopEntryIds::withID(const std::string& id) const {
    if (auto found = idsByLowerName_.find(ascii::lowercased(id)); found != idsByLowerName_.end())
        return found->second;
    return std::nullopt;
}

std::string DesktopEntryIds::resolve(const std::string& appID) const {
    if (appID.empty()) return {};
    // Some compositors hand the entry's file name on with its extension.
    std::string wanted = appID;
    if (wanted.ends_with(".desktop")) wanted.resize(wanted.size() - 8);
    // An unknown name comes back in its own case, less the extension, so a name that is not empty
    // still gives the caller something to identify the app by.
    return find(wanted).value_or(wanted);
}

}  // namespace tovren
