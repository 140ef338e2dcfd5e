/*
 * Keeps one document and its backup as two files in a single folder, and works out which folder
 * that is. Saving and backing up share one write path that creates the folder and then replaces
 * the target atomically. The caller supplies the bytes for both, so a backup is not taken from the
 * saved file by this code.
 */
#include "SkyCore/SkyStore.h"

#include "support/AppDataFolder.h"
#include "support/AtomicFile.h"
#include "support/Environment.h"

namespace tovren {

FileSkyStore::FileSkyStore(std::filesystem::path directory) : directory_(std::move(directory)) {}

std::optional<std::string> FileSkyStore::load() {
    FileRead read = readWholeFile(fileURL());
    // A missing file and an unreadable one look the same to the caller: both give nullopt.
    if (read.status != FileRead::Status::ok) return std::nullopt;
    // A member of a local is not moved implicitly on return; without the move the bytes would be
    // copied.
    return std::move(read.bytes);
}

void FileSkyStore::write(const std::filesystem::path& target, std::string_view data) {
    // Runs before each write, so the first save works on a fresh account; it throws if the folder
    // cannot be made.
    std::filesystem::create_directories(directory_);
    atomicReplace(target, data,
                  std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

void FileSkyStore::save(std::string_view data) { write(fileURL(), data); }

void FileSkyStore::backup(std::string_view data) { write(backupURL(), data); }

namespace SkyPaths {

std::filesystem::path directory(const std::map<std::string, std::string>& environment) {
    // A variable set to an empty string counts as unset. With "/tmp/t" the result is "/tmp/t/sky";
    // the default folder below gets no "sky" part.
    if (const auto found = environment.find("TOVREN_DATA_DIR");
        found != environment.end() && !found->second.empty()) {
        return std::filesystem::path(found->second) / "sky";
    }
    try {
        return applicationDataFolder();
    } catch (const std::exception&) {
        // No home folder at all: keep the document beside the process rather
        // than fail the weather subsystem.
        return std::filesystem::path("Tovren");
    }
}

std::filesystem::path directory() {
    std::map<std::string, std::string> environment;
    // Only this variable is passed on, since the overload looks at no other.
    if (auto value = environmentValue("TOVREN_DATA_DIR")) environment["TOVREN_DATA_DIR"] = *value;
    return directory(environment);
}

}  // namespace SkyPaths
}  // namespace tovren
