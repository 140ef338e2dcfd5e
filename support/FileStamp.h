#pragma once
// What a watched path is right now, as far as telling a change goes: the
// entry itself (a link replaced by a rename is a new entry, whatever it
// points to) and the file it leads to. Two stamps of one path differ when
// the entry was replaced, relinked, rewritten or touched, or came or went.
//
// A stamp is what a watch compares when it cannot be told of changes: the
// kernel gives each user a small number of inotify instances, and once
// they are spent, watches look again every `fileStampPollPeriod`. GLib's
// own fallback compares only the target's size and time of change, which
// misses a zone link switched between two zone files of the same size
// from the same package (Etc/GMT+1 and Etc/GMT+2).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <sys/types.h>

namespace tovren {

// How often a watch without inotify looks again: GLib's polling period.
inline constexpr std::chrono::seconds fileStampPollPeriod{5};

struct FileStamp {
    bool exists = false;  // the entry itself, a dangling link included
    dev_t device = 0;
    ino_t inode = 0;
    std::int64_t changedNs = 0;  // the entry's status change
    std::string linkTarget;      // empty unless the entry is a link
    bool leadsToFile = false;    // the entry, followed, exists
    dev_t targetDevice = 0;
    ino_t targetInode = 0;
    std::int64_t targetSize = 0;
    std::int64_t targetModifiedNs = 0;
    std::int64_t targetChangedNs = 0;

    friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// Never throws: an entry that cannot be looked at reads as absent.
FileStamp readFileStamp(const std::filesystem::path& path);

}  // namespace tovren
