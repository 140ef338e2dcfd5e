/*
 * Stands in for a file on disk: a save either stores the bytes whole or throws and leaves both
 * them and the counters as they were.
 */
#include "calendar/engine/MemoryCalendarFileStore.h"

namespace tovren {
namespace {

// Counts a staged fault down; true when this call is the one.
bool due(int& countdown) {
    if (countdown <= 0) return false;
    return --countdown == 0;
}

}  // namespace

MemoryCalendarFileStore::MemoryCalendarFileStore(std::shared_ptr<CrashSwitch> crash)
    : crash_(crash ? std::move(crash) : std::make_shared<CrashSwitch>()) {}

std::optional<std::string> MemoryCalendarFileStore::load() {
    if (failLoad_) throw CalendarFileStoreError("calendar state cannot be read");
    return bytes_;
}

void MemoryCalendarFileStore::save(std::string_view bytes) {
    if (crash_->tripped) throw SimulatedCrash();
    // A save that fails here has not yet counted crashBefore_ or crashAfter_ down: with failAt_
    // and crashBefore_ both 1, the first save fails and the second crashes.
    if (due(failAt_)) throw CalendarFileStoreError("calendar state cannot be written");
    if (due(crashBefore_)) {
        crash_->tripped = true;
        throw SimulatedCrash();
    }
    bytes_ = std::string(bytes);
    ++saves_;
    bytesWritten_ += static_cast<std::int64_t>(bytes.size());
    // This save still returns normally; the crash shows at the next save or backup.
    if (due(crashAfter_)) crash_->tripped = true;
}

void MemoryCalendarFileStore::backupUnknown(std::string_view bytes) {
    if (crash_->tripped) throw SimulatedCrash();
    backups_.emplace_back(bytes);
}

}  // namespace tovren
