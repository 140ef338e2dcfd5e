#include "blocker/host/DesktopEntryIds.h"

#include <glib.h>

#include <algorithm>
#include <filesystem>
#include <utility>

#include "platform/GObjectPtr.h"
#include "support/Ascii.h"

namespace tovren {

namespace {

std::vector<std::string> desktopEntryIdsDefaultFolders() {
    std::vector<std::string> folders;
    folders.push_back(std::string(g_get_user_data_dir()) + "/applications");
    for (const char* const* dir = g_get_system_data_dirs(); *dir; ++dir) {
        folders.push_back(std::string(*dir) + "/applications");
    }
    return folders;
}

}  // namespace

DesktopEntryIds DesktopEntryIds::load(std::optional<std::vector<std::string>> folders) {
    DesktopEntryIds ids;
    for (const auto& folder : folders.value_or(desktopEntryIdsDefaultFolders())) {
        std::error_code ec;
        for (std::filesystem::recursive_directory_iterator it(folder, ec), end; !ec && it != end;
             it.increment(ec)) {
            const auto& path = it->path();
            if (path.extension() != ".desktop") continue;
            // Entries in sub-folders take "folder-name" ids.
            std::string id =
                std::filesystem::relative(path, folder, ec).replace_extension().string();
            std::replace(id.begin(), id.end(), '/', '-');
            const std::string lower = ascii::lowercased(id);
            if (ids.idsByLowerName_.contains(lower)) continue;
            ids.idsByLowerName_.emplace(lower, id);
            GKeyFile* file = g_key_file_new();
            if (g_key_file_load_from_file(file, path.c_str(), G_KEY_FILE_NONE, nullptr)) {
                GCharPtr wmClass(
                    g_key_file_get_string(file, "Desktop Entry", "StartupWMClass", nullptr));
                if (wmClass && *wmClass) {
                    ids.idsByLowerWMClass_.emplace(ascii::lowercased(wmClass.get()), id);
                }
            }
            g_key_file_free(file);
        }
    }
    return ids;
}

DesktopEntryIds::DesktopEntryIds(std::map<std::string, std::string> idsByLowerName,
                                 std::map<std::string, std::string> idsByLowerWMClass)
    : idsByLowerName_(std::move(idsByLowerName)),
      idsByLowerWMClass_(std::move(idsByLowerWMClass)) {}

std::optional<std::string> DesktopEntryIds::find(const std::string& name) const {
    const std::string lower = ascii::lowercased(name);
    if (auto found = idsByLowerWMClass_.find(lower); found != idsByLowerWMClass_.end()) {
        return found->second;
    }
    if (auto found = idsByLowerName_.find(lower); found != idsByLowerName_.end()) {
        return found->second;
    }
    return std::nullopt;
}

std::string DesktopEntryIds::resolve(const std::string& appID) const {
    if (appID.empty()) return {};
    // Some compositors hand the entry's file name on with its extension.
    std::string wanted = appID;
    if (wanted.ends_with(".desktop")) wanted.resize(wanted.size() - 8);
    return find(wanted).value_or(wanted);
}

}  // namespace tovren
