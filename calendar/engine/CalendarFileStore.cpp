/*
 * Keeps the state document as one file on disk and treats its bytes as opaque. Loading separates a
 * missing file from an unreadable one, which is renamed out of the way before a fresh start is
 * reported. Saving and backing up both go through atomicReplace, and the backup names are built
 * from the state path and the clock.
 */
#include "calendar/engine/CalendarFileStore.h"

#include <system_error>

#include "support/AtomicFile.h"
#include "support/Clock.h"
#include "support/Log.h"

namespace tovren {

// The clock is not owned, so one passed in must outlive the store.
DiskCalendarFileStore::DiskCalendarFileStore(std::filesystem::path path, const Clock* clock)
    : path_(std::move(path)), clock_(clock ? clock : &SystemClock::shared()) {}

std::filesystem::path DiskCalendarFileStore::backupPath(std::string_view kind) const {
    // Whole Unix seconds, the fraction dropped toward zero.
    auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(clock_->now().time_since_epoch()).count();
    std::filesystem::path backup = path_;
    // The += operator extends the file name where /= would add a folder level: calendar.json at
    // second 1714546800 gives calendar.json.unknown-1714546800.bak.
    backup += "." + std::string(kind) + "-" + std::to_string(seconds) + ".bak";
    return backup;
}

std::optional<std::string> DiskCalendarFileStore::load() {
    FileRead read = readWholeFile(path_);
    if (read.status == FileRead::Status::ok) return std::move(read.bytes);
    if (read.status == FileRead::Status::missing) return std::nullopt;

    // Something is there that cannot be read. Move it aside rather than let a
    // fresh document replace it, and keep any earlier set-aside copy.
    std::filesystem::path aside = backupPath("unreadable");
    std::error_code error;
    // symlink_status does not follow links, so even a dangling link counts as a taken name. On
    // POSIX systems rename silently replaces an existing file, which is why a free name is sought
    // first.
    for (int n = 1; std::filesystem::exists(std::filesystem::symlink_status(aside, error)); ++n) {
        // The name is rebuilt on each pass so that suffixes do not pile up: the second try ends in
        // .bak.1 and the third in .bak.2.
        aside = backupPath("unreadable");
        aside += "." + std::to_string(n);
    }
    std::filesystem::rename(path_, aside, error);
    if (error) {
        throw CalendarFileStoreError("calendar state cannot be read (" + read.error.message() +
                                     ") and cannot be moved aside (" + error.message() + ")");
    }
    logLine("calendar state could not be read (" + read.error.message() + "); moved aside to " +
            aside.filename().string());
    return std::nullopt;
}

void DiskCalendarFileStore::save(std::string_view bytes) {
    std::filesystem::path folder = path_.parent_path();
    // A bare file name has an empty parent path, and there is no folder to create for it.
    if (!folder.empty()) std::filesystem::create_directories(folder);
    atomicReplace(path_, bytes);
}

void DiskCalendarFileStore::backupUnknown(std::string_view bytes) {
    atomicReplace(backupPath("unknown"), bytes);
}

}  // namespace tovren
