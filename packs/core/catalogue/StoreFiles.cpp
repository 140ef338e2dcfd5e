#include "packs/core/catalogue/StoreFiles.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>

#include <cstring>
#include <limits>

namespace tovren::StoreFiles {

namespace fs = std::filesystem;

namespace {

constexpr const char* backupAttribute = "user.xdg.robots.backup";

}  // namespace

bool exists(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

void remove(const fs::path& path) {
    std::error_code ignored;
    fs::remove_all(path, ignored);
}

std::vector<fs::path> children(const fs::path& folder) {
    std::vector<fs::path> out;
    std::error_code error;
    fs::directory_iterator it(folder, error);
    if (error) return out;
    for (; it != fs::directory_iterator(); it.increment(error)) {
        if (error) break;
        std::error_code statusError;
        auto status = it->symlink_status(statusError);
        if (statusError) continue;
        if (fs::is_directory(status)) out.push_back(it->path());
    }
    return out;
}

std::optional<std::int64_t> size(const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
    return static_cast<std::int64_t>(info.st_size);
}

std::int64_t freeBytes(const fs::path& path) {
    fs::path at = path;
    while (!StoreFiles::exists(at)) {
        fs::path parent = at.parent_path();
        if (parent.empty() || parent == at) break;
        at = parent;
    }
    struct statvfs info {};
    if (::statvfs(at.c_str(), &info) != 0) return std::numeric_limits<std::int64_t>::max();
    const unsigned long long available =
        static_cast<unsigned long long>(info.f_bavail) * info.f_frsize;
    if (available > static_cast<unsigned long long>(std::numeric_limits<std::int64_t>::max())) {
        return std::numeric_limits<std::int64_t>::max();
    }
    return static_cast<std::int64_t>(available);
}

bool excludeFromBackup(const fs::path& path) {
    ::setxattr(path.c_str(), backupAttribute, "false", 5, 0);
    return isExcludedFromBackup(path);
}

bool isExcludedFromBackup(const fs::path& path) {
    char value[16] = {};
    ssize_t got = ::getxattr(path.c_str(), backupAttribute, value, sizeof value - 1);
    return got == 5 && std::memcmp(value, "false", 5) == 0;
}

}  // namespace tovren::StoreFiles
