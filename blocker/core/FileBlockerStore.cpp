/*
 * Keeps the state document as one file in a folder and replaces it whole. A save writes a uniquely
 * named temporary beside the document, flushes it, renames it over the document and then flushes
 * the folder, so a reader finds either the old bytes or the new. Temporaries left by an
 * interrupted save are swept by the next one. Backups go into the same folder.
 */
#include "blocker/core/FileBlockerStore.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "support/AppDataFolder.h"
#include "support/AtomicFile.h"
#include "support/Crypto.h"

namespace tovren {

namespace {

constexpr std::string_view temporaryPrefix = ".blocker.json.";
constexpr std::string_view temporarySuffix = ".tmp";

// Reads errno, so it must be called before anything else can change it.
std::system_error lastError(const char* what) {
    return std::system_error(errno, std::generic_category(), what);
}

void removeQuietly(const std::filesystem::path& path) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
}

// write may take fewer bytes than asked: if 4 of 10 go out, the loop comes back with the remaining
// 6. An interrupted call is simply repeated.
void writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            throw lastError("write blocker state");
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
}

// Flushes the folder so that a completed rename survives a power loss.
void syncDirectory(const std::filesystem::path& directory) {
    int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Not reported, because the rename is already done: throwing would call a save failed whose
    // document is in place.
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

// Only a plain name may be used, so a backup stays in the store's folder.
bool isPlainFileName(const std::string& name) {
    // A slash would lead into another folder, and an embedded NUL would cut the path short in the
    // system call.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

}  // namespace

FileBlockerStore::FileBlockerStore(std::filesystem::path directory)
    : directory_(std::move(directory)) {}

FileBlockerStore FileBlockerStore::tovrenSupport() {
    return FileBlockerStore(applicationDataFolder());
}

std::optional<std::string> FileBlockerStore::load() {
    auto read = readWholeFile(directory_ / documentName);
    switch (read.status) {
        case FileRead::Status::ok:
            return std::move(read.bytes);
        case FileRead::Status::missing:
            return std::nullopt;
        case FileRead::Status::failed:
            break;
    }
    throw std::system_error(read.error, "read blocker state");
}

void FileBlockerStore::removeLeftoverTemporaryFiles() const {
    std::error_code error;
    std::filesystem::directory_iterator entries(directory_, error);
    if (error) return;
    for (const auto& entry : entries) {
        std::string name = entry.path().filename().string();
        if (std::string_view(name).starts_with(temporaryPrefix) &&
            std::string_view(name).ends_with(temporarySuffix)) {
            removeQuietly(entry.path());
        }
    }
}

void FileBlockerStore::save(std::string_view bytes) {
    std::filesystem::create_directories(directory_);
    // Must come before the new temporary is created, since its name matches the same prefix and
    // suffix.
    removeLeftoverTemporaryFiles();

    const auto target = directory_ / documentName;
    const auto temporary =
        directory_ / (std::string(temporaryPrefix) + makeUuid() + std::string(temporarySuffix));

    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) throw lastError("create blocker state");
    try {
        writeAll(fd, bytes);
        // The bytes must reach the disk before the rename does, or a power loss could leave the
        // document's name on an incomplete file.
        if (::fsync(fd) != 0) throw lastError("flush blocker state");
    } catch (...) {
        ::close(fd);
        removeQuietly(temporary);
        throw;
    }
    ::close(fd);

    // At this point the temporary is complete and the old document still stands; if the hook
    // throws, the document stays as it was.
    if (beforeRename) {
        try {
            beforeRename();
        } catch (...) {
            removeQuietly(temporary);
            throw;
        }
    }
    if (::rename(temporary.c_str(), target.c_str()) != 0) {
        // Captured before the cleanup, which may overwrite errno.
        auto error = lastError("replace blocker state");
        removeQuietly(temporary);
        throw error;
    }
    syncDirectory(directory_);
}

void FileBlockerStore::backup(std::string_view bytes, const std::string& name) {
    if (!isPlainFileName(name)) {
        throw std::system_error(std::make_error_code(std::errc::invalid_argument), "backup name");
    }
    std::filesystem::create_directories(directory_);
    const auto path = directory_ / name;
    std::error_code error;
    // Looks at the entry itself without following a link, so even a dangling link counts as an
    // existing backup.
    auto status = std::filesystem::symlink_status(path, error);
    if (!error && std::filesystem::exists(status)) return;
    atomicReplace(path, bytes);
}

}  // namespace tovren
