/*
 * Keeps the weather document and its backup as two files in one folder, both written through one
 * private method, and picks that folder.
 */
#include "weather/core/SkyStore.h"

#include "support/AppDataFolder.h"
#include "support/AtomicFile.h"

namespace tovren {

FileSkyStore::FileSkyStore(std::filesystem::path directory) : directory_(std::move(directory)) {}

std::optional<std::string> FileSkyStore::load() {
    FileRead read = readWholeFile(fileURL());
    // Every status but ok gives the same empty answer, so a caller cannot tell a missing file from
    // an unreadable one.
    if (read.status != FileRead::Status::ok) return std::nullopt;
    return std::move(read.bytes);
}

void FileSkyStore::write(const std::filesystem::path& target, std::string_view data) {
    // Must come before the replacement, whose temporary file needs the folder; an existing folder
    // is accepted.
    std::filesystem::create_directories(directory_);
    atomicReplace(target, data,
                  std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

void FileSkyStore::save(std::string_view data) { write(fileURL(), data); }

void FileSkyStore::backup(std::string_view data) { write(backupURL(), data); }

namespace SkyPaths {

std::filesystem::path directory(const std::optional<std::filesystem::path>& dataDir) {
    // A setting of /data gives /data/sky. An empty path counts as no setting, since it would
    // otherwise yield the relative path "sky".
    if (dataDir && !dataDir->empty()) return *dataDir / "sky";
    try {
        return applicationDataFolder();
    } catch (const std::exception&) {
        // No home folder at all: keep the document beside the process rather
        // than fail the weather subsystem.
        return std::filesystem::path("Tovren");
    }
}

}  // namespace SkyPaths
}  // namespace tovren
