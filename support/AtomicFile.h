#pragma once
// Reading stored documents and replacing them atomically.
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace tovren {

struct FileRead {
    enum class Status { ok, missing, failed };
    Status status = Status::missing;
    std::string bytes;      // the whole content when ok
    std::error_code error;  // the reason when failed (or missing: ENOENT)
};

// Reads the whole file. Only "no such file" (ENOENT, also a missing parent
// folder) is `missing`; every other failure (permissions, a directory,
// an I/O error) is `failed`.
FileRead readWholeFile(const std::filesystem::path& path);

// Replaces `path` with `bytes` so that a crash or power loss leaves either the
// old or the new whole content: writes a temporary file in the same folder,
// flushes it (fsync), renames it over `path` and flushes the folder. The file
// gets `mode` (masked by the umask). Throws std::system_error when the file
// could not be replaced; the temporary file is then removed. Once the rename
// has replaced the file the write has succeeded: a folder flush that fails
// after it is logged, not thrown.
void atomicReplace(const std::filesystem::path& path, std::string_view bytes,
                   std::filesystem::perms mode = std::filesystem::perms(0644));

// Writes `bytes` to `path` (created or truncated, not replaced atomically)
// and flushes it (fsync) before returning, for files that a later rename puts
// in place. Throws std::system_error on failure.
void writeFileSynced(const std::filesystem::path& path, std::string_view bytes,
                     std::filesystem::perms mode = std::filesystem::perms(0644));

// Flushes a folder (fsync), so that renames into it survive a power loss.
// File systems that cannot sync a folder are not an error. Throws
// std::system_error when the folder cannot be opened.
void syncFolder(const std::filesystem::path& folder);

namespace atomic_file_detail {
// The folder flush, replaceable by tests to make it fail.
extern int (*folderSync)(int fd);
}  // namespace atomic_file_detail

}  // namespace tovren
