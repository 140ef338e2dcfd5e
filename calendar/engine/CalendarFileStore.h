#pragma once
// Where the calendar state document's bytes are kept. The engine reads them
// once at start, writes them after every change and sets aside a document it
// cannot use; the store knows nothing of their contents.
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tovren {

class Clock;

struct CalendarFileStoreError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class CalendarFileStore {
public:
    virtual ~CalendarFileStore() = default;
    // The stored document, or nullopt when there is none.
    virtual std::optional<std::string> load() = 0;
    virtual void save(std::string_view bytes) = 0;
    // Keeps a copy of a document the engine could not use.
    virtual void backupUnknown(std::string_view bytes) = 0;
};

// The store over one file.
//
// load() reports only "no such file" as no document. A file that exists but
// cannot be read (a folder in its place, an I/O error) is first moved aside
// beside it as "<name>.unreadable-<unix seconds>.bak", so that the fresh
// document the engine then saves cannot overwrite the user's state; when it
// cannot be moved aside, load() throws CalendarFileStoreError and nothing is
// replaced.
class DiskCalendarFileStore final : public CalendarFileStore {
public:
    // Touches no file. The clock names backups; the system clock by default.
    explicit DiskCalendarFileStore(std::filesystem::path path, const Clock* clock = nullptr);

    const std::filesystem::path& path() const { return path_; }

    std::optional<std::string> load() override;
    // Creates the missing folders, then replaces the file atomically. Throws
    // std::system_error (std::filesystem::filesystem_error for the folder);
    // the previous document then stays as it was.
    void save(std::string_view bytes) override;
    // Writes "<name>.unknown-<unix seconds>.bak" beside the file atomically,
    // replacing a backup of the same name; the state file is left as it is.
    // Throws std::system_error.
    void backupUnknown(std::string_view bytes) override;

private:
    std::filesystem::path backupPath(std::string_view kind) const;

    std::filesystem::path path_;
    const Clock* clock_;
};

}  // namespace tovren
