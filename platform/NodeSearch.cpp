/*
 * Builds a list of paths in order of preference and returns the first that can be run; find joins
 * the two steps, and nothing is started to test a path.
 */
#include "platform/NodeSearch.h"

#include <sys/stat.h>
#include <unistd.h>

#include "support/AppDataFolder.h"

namespace tovren::NodeSearch {

std::vector<std::filesystem::path> candidates(const std::optional<std::string>& nodeBin,
                                              const std::optional<std::filesystem::path>& home) {
    std::vector<std::filesystem::path> out;
    if (nodeBin && !nodeBin->empty()) out.emplace_back(*nodeBin);
    out.emplace_back("/opt/homebrew/bin/node");
    out.emplace_back("/usr/local/bin/node");
    if (home) out.push_back(*home / ".local/bin/node");
    out.emplace_back("/usr/bin/node");
    return out;
}

std::optional<std::filesystem::path> first(const std::vector<std::filesystem::path>& candidates) {
    for (const auto& path : candidates) {
        struct stat info {};
        // The type is checked besides the permission because access with X_OK also succeeds on a
        // folder that may be searched.
        if (::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
            ::access(path.c_str(), X_OK) == 0)
            return path;
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> find(const std::optional<std::string>& nodeBin) {
    return first(candidates(nodeBin, homeFolder()));
}

}  // namespace tovren::NodeSearch
