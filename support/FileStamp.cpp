/*
 * Records what identifies a file at one path: lstat describes the entry itself, readlink the text
 * of a symbolic link, and stat whatever the path leads to. If lstat or stat fails, the stamp is
 * returned with what was gathered so far.
 */
#include "support/FileStamp.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>

namespace tovren {
namespace {

std::int64_t stampNanoseconds(const timespec& at) {
    return static_cast<std::int64_t>(at.tv_sec) * 1'000'000'000 + at.tv_nsec;
}

}  // namespace

FileStamp readFileStamp(const std::filesystem::path& path) {
    FileStamp stamp;
    struct stat entry {};
    if (::lstat(path.c_str(), &entry) != 0) return stamp;
    stamp.exists = true;
    stamp.device = entry.st_dev;
    stamp.inode = entry.st_ino;
    stamp.changedNs = stampNanoseconds(entry.st_ctim);
    if (S_ISLNK(entry.st_mode)) {
        std::array<char, 4096> target{};
        const ssize_t length = ::readlink(path.c_str(), target.data(), target.size());
        if (length > 0) stamp.linkTarget.assign(target.data(), static_cast<std::size_t>(length));
    }
    struct stat followed {};
    // A dangling link stops here, with its own entry and link text recorded but no target.
    if (::stat(path.c_str(), &followed) != 0) return stamp;
    stamp.leadsToFile = true;
    stamp.targetDevice = followed.st_dev;
    stamp.targetInode = followed.st_ino;
    stamp.targetSize = followed.st_size;
    stamp.targetModifiedNs = stampNanoseconds(followed.st_mtim);
    stamp.targetChangedNs = stampNanoseconds(followed.st_ctim);
    return stamp;
}

}  // namespace tovren
