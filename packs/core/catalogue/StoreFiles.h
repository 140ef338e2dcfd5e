#pragma once
// The file-system steps the pack stores share. Failures are swallowed where
// the stores ignore them, so the callers read as the steps they take.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace tovren::StoreFiles {

// True when anything, a dangling link included, is at the path.
bool exists(const std::filesystem::path& path);
// Removes a file, or a folder with everything in it; failure ignored.
void remove(const std::filesystem::path& path);
// Every item in the folder, hidden ones included, in listing order. Empty
// when it can't be read; a listing that fails midway keeps what came before.
std::vector<std::filesystem::path> entries(const std::filesystem::path& folder);
// The folder's direct sub-folders, as entries lists them; symbolic links (to
// folders too) are left out.
std::vector<std::filesystem::path> children(const std::filesystem::path& folder);
// The item's own size (a link is not followed); nothing when unreadable.
std::optional<std::int64_t> size(const std::filesystem::path& path);
// Writes a new file (never an existing one) and starts its write-back
// without waiting for it; false when it could not be written whole.
bool writeUnsynced(const std::filesystem::path& path, std::string_view bytes);
// Flushes everything written to the file system that holds `path` and waits
// for it; false when the flush reports an error.
bool syncFileSystem(const std::filesystem::path& path);
// Available bytes for the volume of the nearest existing folder at or above
// `path`; INT64_MAX when unknown.
std::int64_t freeBytes(const std::filesystem::path& path);
// Marks the item as not to be backed up (the XDG "user.xdg.robots.backup"
// extended attribute set to "false") and reads it back.
bool excludeFromBackup(const std::filesystem::path& path);
bool isExcludedFromBackup(const std::filesystem::path& path);

}  // namespace tovren::StoreFiles
