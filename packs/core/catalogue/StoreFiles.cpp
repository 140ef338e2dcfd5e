/*
 * Wraps the POSIX and std::filesystem calls for looking at, listing, writing and removing store
 * files, and reports trouble through return values instead of exceptions. Batched writing takes
 * two steps: writeUnsynced creates each file and starts its write-back, then a single
 * syncFileSystem waits until all of them are on the disk. Until that second step succeeds, a
 * written file may not survive a power loss.
 */
#include "packs/core/catalogue/StoreFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

namespace tovren::StoreFiles {

namespace fs = std::filesystem;

namespace {

constexpr const char* backupAttribute = "user.xdg.robots.backup";

}  // namespace

bool exists(const fs::path& path) {
    // The reason for a failed lstat is not examined, so a path that may not be looked up reads as
    // absent too.
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

void remove(const fs::path& path) {
    std::error_code ignored;
    fs::remove_all(path, ignored);
}

std::vector<fs::path> entries(const fs::path& folder) {
    std::vector<fs::path> out;
    std::error_code error;
    for (fs::directory_iterator it(folder, error); !error && it != fs::directory_iterator();
         it.increment(error))
        out.push_back(it->path());
    return out;
}

std::vector<fs::path> children(const fs::path& folder) {
    std::vector<fs::path> out;
    for (fs::path& entry : entries(folder)) {
        std::error_code statusError;
        // symlink_status describes the link itself, so a link to a folder is not taken for a
        // directory.
        const auto status = fs::symlink_status(entry, statusError);
        if (!statusError && fs::is_directory(status)) out.push_back(std::move(entry));
    }
    return out;
}

std::optional<std::int64_t> size(const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
    return static_cast<std::int64_t>(info.st_size);
}

bool writeUnsynced(const fs::path& path, std::string_view bytes) {
    // O_EXCL makes the open fail when the name is taken, even by a link, so nothing is ever
    // truncated.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const char* data = bytes.data();
    std::size_t left = bytes.size();
    bool whole = true;
    // A write may take less than asked: with 10 bytes left and 4 written, data advances by 4 and
    // left becomes 6. An interrupted call is repeated with the same range.
    while (left > 0) {
        ssize_t written = ::write(fd, data, left);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) {
            whole = false;
            break;
        }
        data += written;
        left -= static_cast<std::size_t>(written);
    }
    // Start writing back now, so the batch's flush finds little left to do.
    if (whole) ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    // close stands first so that the descriptor is released after a failed write too. A partial
    // file stays on disk for the caller to remove.
    return ::close(fd) == 0 && whole;
}

bool syncFileSystem(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool flushed = ::syncfs(fd) == 0;
    ::close(fd);
    return flushed;
}

std::int64_t freeBytes(const fs::path& path) {
    fs::path at = path;
    // For /a/b/c where only /a exists, this climbs to /a and asks about its volume. It stops at
    // the root, or when a relative path has no parent left.
    while (!StoreFiles::exists(at)) {
        fs::path parent = at.parent_path();
        if (parent.empty() || parent == at) break;
        at = parent;
    }
    struct statvfs info {};
    if (::statvfs(at.c_str(), &info) != 0) return std::numeric_limits<std::int64_t>::max();
    const unsigned long long available =
        static_cast<unsigned long long>(info.f_bavail) * info.f_frsize;
    // Compared while still unsigned, because a larger value would not fit the signed result.
    if (available > static_cast<unsigned long long>(std::numeric_limits<std::int64_t>::max())) {
        return std::numeric_limits<std::int64_t>::max();
    }
    return static_cast<std::int64_t>(available);
}

bool excludeFromBackup(const fs::path& path) {
    ::setxattr(path.c_str(), backupAttribute, "false", 5, 0);
    // The result of setxattr is dropped; reading back decides, so a mark set earlier still counts
    // when the write fails.
    return isExcludedFromBackup(path);
}

bool isExcludedFromBackup(const fs::path& path) {
    char value[16] = {};
    ssize_t got = ::getxattr(path.c_str(), backupAttribute, value, sizeof value - 1);
    return got == 5 && std::memcmp(value, "false", 5) == 0;
}

}  // namespace tovren::StoreFiles
