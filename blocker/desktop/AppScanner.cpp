/*
 * Builds the sorted list of desktop applications by walking the applications folders in search
 * order. One Walk is shared by all roots of a scan, so an id met in an earlier root shuts out the
 * same id in later ones. Each folder walk passes candidate files on to be filtered, named and
 * given an icon, and the results are then sorted by a collation key. The asynchronous entry point
 * collects its inputs on the calling thread and does the rest on a detached one.
 */
#include "blocker/desktop/AppScanner.h"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>
#include <system_error>
#include <thread>

#include "blocker/core/ProtectedApps.h"
#include "blocker/desktop/IconTheme.h"
#include "support/AppDataFolder.h"
#include "platform/GObjectPtr.h"

namespace tovren {
namespace {

namespace fs = std::filesystem;

// Deep enough for any vendor layout, shallow enough to end in a link cycle.
constexpr int kMaxDepth = 8;
constexpr std::string_view kSuffix = ".desktop";

// Holds a reference to the icon theme, so the theme must outlive the scan.
struct Walk {
    std::set<std::string> decided;  // ids met so far, shown or not
    std::vector<ScannedApp> found;
    IconTheme& icons;
};

// The GIcon is borrowed from info and must not be freed, whereas g_file_get_path returns a new
// string that GCharPtr releases. An icon file without a local path, or an icon of another kind,
// ends as nullopt.
std::optional<std::vector<std::uint8_t>> iconOf(GAppInfo* info, IconTheme& icons) {
    GIcon* icon = g_app_info_get_icon(info);
    if (!icon) return std::nullopt;
    std::optional<fs::path> file;
    if (G_IS_FILE_ICON(icon)) {
        const GCharPtr path(g_file_get_path(g_file_icon_get_file(G_FILE_ICON(icon))));
        if (path) file = fs::path(path.get());
    } else if (G_IS_THEMED_ICON(icon)) {
        std::vector<std::string> names;
        for (const gchar* const* name = g_themed_icon_get_names(G_THEMED_ICON(icon)); name && *name;
             ++name)
            names.emplace_back(*name);
        file = icons.lookup(names);
    }
    if (!file) return std::nullopt;
    return IconTheme::png32(*file);
}

void consider(const fs::path& file, const std::string& id, Walk& walk) {
    // The id is claimed before any filter runs. A hidden, protected or unloadable entry therefore
    // still blocks the same id in later roots; moving this below the checks would let those copies
    // appear.
    if (!walk.decided.insert(id).second) return;
    // Relies on the caller passing an id that ends in the suffix; a shorter one would make the
    // subtraction wrap.
    const std::string bundleID = id.substr(0, id.size() - kSuffix.size());
    if (bundleID.empty() || ProtectedApps::contains(bundleID)) return;
    GDesktopAppInfo* loaded = g_desktop_app_info_new_from_filename(file.c_str());
    if (!loaded) return;  // not an application, or its TryExec program is missing
    const GObjectPtr<GDesktopAppInfo> info(loaded);
    if (g_desktop_app_info_get_is_hidden(info.get()) ||
        !g_app_info_should_show(G_APP_INFO(info.get())))
        return;
    ScannedApp app;
    app.bundleID = bundleID;
    const char* name = g_app_info_get_name(G_APP_INFO(info.get()));
    app.name = name ? name : bundleID;
    app.bundleURL = file;
    app.iconPNG = iconOf(G_APP_INFO(info.get()), walk.icons);
    walk.found.push_back(std::move(app));
}

// Builds ids from the path: kde/foo.desktop gives the prefix "kde-" and the id "kde-foo.desktop".
// The visiting set holds the real paths of the folders on the current branch only.
void walkFolder(const fs::path& folder, const std::string& prefix, int depth,
                std::set<fs::path>& visiting, Walk& walk) {
    std::error_code error;
    const fs::path real = fs::canonical(folder, error);
    // A root that does not exist also ends here, since canonical reports an error for it.
    if (error || !visiting.insert(real).second) return;  // a link back into the walk
    std::vector<fs::directory_entry> entries;
    for (const auto& entry : fs::directory_iterator(folder, error)) entries.push_back(entry);
    // Directory order is unspecified, and two paths can give one id: a/b.desktop and a-b.desktop
    // both become "a-b.desktop". Sorting makes the winner repeatable, here the one in folder a.
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        return a.path().filename() < b.path().filename();
    });
    for (const auto& entry : entries) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with('.')) continue;
        if (entry.is_directory(error)) {
            // The root is depth 0, so folders at depth 8 are still read but their subfolders are
            // not.
            if (depth < kMaxDepth)
                walkFolder(entry.path(), prefix + name + "-", depth + 1, visiting, walk);
        } else if (name.size() > kSuffix.size() && name.ends_with(kSuffix) &&
                   entry.is_regular_file(error)) {
            consider(entry.path(), prefix + name, walk);
        }
    }
    // Lets a second link to the same folder elsewhere in the tree be walked under its own prefix.
    visiting.erase(real);
}

// The collation key can be compared byte by byte, so the sort needs no locale calls of its own.
std::string sortKey(const std::string& name) {
    const GCharPtr folded(g_utf8_casefold(name.c_str(), -1));
    const GCharPtr key(g_utf8_collate_key(folded.get(), -1));
    return key.get();
}

}  // namespace

std::vector<fs::path> AppScanner::defaultRoots() {
    std::vector<fs::path> roots;
    const char* dataHome = std::getenv("XDG_DATA_HOME");
    // A relative or empty value counts as unset and falls back to the home folder.
    if (dataHome && fs::path(dataHome).is_absolute()) {
        roots.push_back(fs::path(dataHome) / "applications");
    } else if (const auto home = homeFolder()) {
        roots.push_back(*home / ".local/share/applications");
    }
    const char* dataDirs = std::getenv("XDG_DATA_DIRS");
    std::string dirs = dataDirs && *dataDirs ? dataDirs : "/usr/local/share:/usr/share";
    std::size_t start = 0;
    // With "/a:/b", the first pass takes "/a" and moves start to 3; the second finds no colon,
    // takes "/b" up to the size of 5 and sets start to 6, which ends the loop.
    while (start <= dirs.size()) {
        const std::size_t end = std::min(dirs.find(':', start), dirs.size());
        const fs::path dir = dirs.substr(start, end - start);
        if (dir.is_absolute()) roots.push_back(dir / "applications");
        start = end + 1;
    }
    return roots;
}

std::vector<ScannedApp> AppScanner::scan(const std::vector<fs::path>& roots, IconTheme& icons) {
    Walk walk{{}, {}, icons};
    for (const auto& root : roots) {
        std::set<fs::path> visiting;
        walkFolder(root, "", 0, visiting, walk);
    }
    std::vector<std::pair<std::string, ScannedApp>> keyed;
    // The move is only a cast at this point, so sortKey still reads an intact name before the pair
    // is built.
    for (auto& app : walk.found) keyed.emplace_back(sortKey(app.name), std::move(app));
    // Stable, so names with equal keys keep the order in which they were found.
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<ScannedApp> apps;
    for (auto& [key, app] : keyed) apps.push_back(std::move(app));
    return apps;
}

// Nothing joins the thread, so whatever the completion captures must stay valid until it has run.
void AppScanner::scanApps(std::function<void(std::vector<ScannedApp>)> completion) {
    // The roots and the theme are read here, where the environment and the
    // settings are read anyway; the walk and the rendering run apart.
    auto roots = defaultRoots();
    auto icons = std::make_shared<IconTheme>(IconTheme::system());
    std::thread([roots = std::move(roots), icons, completion = std::move(completion)] {
        completion(scan(roots, *icons));
    }).detach();
}

}  // namespace tovren
