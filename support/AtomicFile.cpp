/*
 * Reads whole files and writes them durably over POSIX descriptors, retrying opens, reads and
 * writes that a signal interrupts. Reading reports failure in its result, while writing throws
 * std::system_error. A replacement goes to a temporary file beside the target, is flushed and
 * closed, and then renamed over the target, after which the folder is flushed. Two small owners
 * close the descriptor and remove the temporary file on every early exit.
 */
#include "support/AtomicFile.h"

#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/Crypto.h"
#include "support/Log.h"

namespace tovren {

namespace {

std::error_code lastError() { return std::error_code(errno, std::generic_category()); }

// Reads errno before building the message, which may allocate.
[[noreturn]] void throwErrno(const char* what, const std::filesystem::path& subject) {
    const int error = errno;
    throw std::system_error(error, std::generic_category(),
                            std::string(what) + " " + subject.string());
}

int openRetrying(const char* path, int flags, mode_t mode = 0) {
    int fd;
    do {
        fd = ::open(path, flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// Closes on scope exit unless released.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    int get() const { return fd_; }
    // Closes now and reports the result; close errors can carry delayed write
    // failures.
    int close() {
        // The descriptor is forgotten even when close fails, so the destructor can't close a
        // number that another open may have been given since.
        int result = ::close(fd_);
        fd_ = -1;
        return result;
    }

private:
    int fd_;
};

// One write may take only part of the bytes: of 100 bytes, a write of 60 moves `data` on by 60 and
// leaves 40 for the next round. On false, errno still holds the reason for the caller's message.
bool writeAll(int fd, std::string_view bytes) {
    const char* data = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        ssize_t written = ::write(fd, data, left);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data += written;
        left -= static_cast<std::size_t>(written);
    }
    return true;
}

// Removes the temporary file unless the rename has consumed it.
class TemporaryName {
public:
    explicit TemporaryName(std::filesystem::path path) : path_(std::move(path)) {}
    TemporaryName(const TemporaryName&) = delete;
    TemporaryName& operator=(const TemporaryName&) = delete;
    ~TemporaryName() {
        if (active_) {
            ::unlink(path_.c_str());
        }
    }
    const std::filesystem::path& path() const { return path_; }
    void release() { active_ = false; }

private:
    std::filesystem::path path_;
    bool active_ = true;
};

}  // namespace

FileRead readWholeFile(const std::filesystem::path& path) {
    FileRead result;
    FileDescriptor fd(openRetrying(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        result.error = lastError();
        // A file that isn't there is told apart from one that can't be opened, so a caller can
        // treat the first as a normal state.
        result.status = errno == ENOENT ? FileRead::Status::missing : FileRead::Status::failed;
        return result;
    }
    struct stat info {};
    // The size only saves reallocations. The loop below reads until end of file, so a file that
    // grows, shrinks or reports size 0 is still read as it is.
    if (::fstat(fd.get(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
        result.bytes.reserve(static_cast<std::size_t>(info.st_size));
    }
    char buffer[64 * 1024];
    for (;;) {
        ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            result.error = lastError();
            result.status = FileRead::Status::failed;
            // A read that fails midway hands out no partial content.
            result.bytes.clear();
            return result;
        }
        if (got == 0) {
            break;
        }
        result.bytes.append(buffer, static_cast<std::size_t>(got));
    }
    result.status = FileRead::Status::ok;
    return result;
}

void atomicReplace(const std::filesystem::path& path, std::string_view bytes,
                   std::filesystem::perms mode) {
    // The temporary file must share the target's folder, because rename can't cross file systems.
    // For "blocker.json" the folder is "." and the name starts with ".blocker.json.tmp-".
    const std::filesystem::path folder =
        path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    const std::string base = "." + path.filename().string() + ".tmp-";

    // O_EXCL with a random suffix: never reuse or follow someone else's file.
    int fdNumber = -1;
    std::filesystem::path tempPath;
    for (int attempt = 0; attempt < 16 && fdNumber < 0; ++attempt) {
        std::string suffix = randomHex(8);
        // Without random bytes, the process id and attempt number still give a different name on
        // each round.
        if (suffix.empty()) {
            suffix = std::to_string(::getpid()) + "-" + std::to_string(attempt);
        }
        tempPath = folder / (base + suffix);
        fdNumber = openRetrying(tempPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                                static_cast<mode_t>(mode) & 07777);
        // Only a name already taken is worth another of the 16 tries; any other error would come
        // back with a new name too.
        if (fdNumber < 0 && errno != EEXIST) {
            throwErrno("cannot create temporary file for", path);
        }
    }
    if (fdNumber < 0) {
        throwErrno("cannot create temporary file for", path);  // errno is EEXIST
    }

    FileDescriptor fd(fdNumber);
    // Created only once the open has succeeded, so the cleanup can't remove a file that another
    // writer owns.
    TemporaryName temporary(tempPath);
    if (!writeAll(fd.get(), bytes)) {
        throwErrno("cannot write", tempPath);
    }
    // Must come before the rename: otherwise a power loss could leave the target's name on content
    // that never reached the disk.
    if (::fsync(fd.get()) != 0) {
        throwErrno("cannot flush", tempPath);
    }
    if (fd.close() != 0) {
        throwErrno("cannot close", tempPath);
    }
    // Readers see either the old file or the complete new one. Up to this point a failure leaves
    // the target untouched.
    if (::rename(tempPath.c_str(), path.c_str()) != 0) {
        throwErrno("cannot replace", path);
    }
    // The temporary name no longer exists after the rename, so there is nothing left to unlink.
    temporary.release();

    // From here on the new content is in place: the write has happened. A
    // folder that cannot be flushed only weakens durability across a power
    // loss, so it is logged, never reported as a failed write (a caller
    // would retry and apply its change twice).
    try {
        syncFolder(folder);
    } catch (const std::system_error& error) {
        logLine(error.what());
    }
}

void writeFileSynced(const std::filesystem::path& path, std::string_view bytes,
                     std::filesystem::perms mode) {
    // Writes in place: O_TRUNC empties an existing file at once, so a failure later on leaves it
    // empty or partly written. The mode applies only when the file is created, less the umask. The
    // folder isn't flushed here; a caller that needs a new name to last calls syncFolder.
    FileDescriptor fd(openRetrying(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                                   static_cast<mode_t>(mode) & 07777));
    if (fd.get() < 0) {
        throwErrno("cannot create", path);
    }
    if (!writeAll(fd.get(), bytes)) {
        throwErrno("cannot write", path);
    }
    if (::fsync(fd.get()) != 0) {
        throwErrno("cannot flush", path);
    }
    if (fd.close() != 0) {
        throwErrno("cannot close", path);
    }
}

void syncFolder(const std::filesystem::path& folder) {
    FileDescriptor folderFd(openRetrying(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folderFd.get() < 0) {
        throwErrno("cannot open folder", folder);
    }
    // Some file systems cannot sync a directory (EINVAL); the rename stands.
    if (atomic_file_detail::folderSync(folderFd.get()) != 0 && errno != EINVAL) {
        throwErrno("cannot flush folder", folder);
    }
}

namespace atomic_file_detail {
// syncFolder calls through this pointer, so a replacement takes effect for atomicReplace too. It
// must follow fsync's contract: 0 on success, otherwise nonzero with errno set.
int (*folderSync)(int fd) = ::fsync;
}  // namespace atomic_file_detail

}  // namespace tovren
