#pragma once
// A calendar state store that keeps the bytes in memory: for engine tests
// (crash tests build a second engine over the bytes the first one left) and
// for benchmarks (it counts what was written).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "calendar/engine/CalendarFileStore.h"
#include "calendar/engine/MemoryCalendarAdapter.h"

namespace tovren {

class MemoryCalendarFileStore final : public CalendarFileStore {
public:
    explicit MemoryCalendarFileStore(std::shared_ptr<CrashSwitch> crash = nullptr);

    std::optional<std::string> load() override;
    // Throws SimulatedCrash once the crash switch has tripped, and
    // CalendarFileStoreError for a staged failure; neither writes.
    void save(std::string_view bytes) override;
    void backupUnknown(std::string_view bytes) override;

    // What a reader would find now.
    const std::optional<std::string>& bytes() const { return bytes_; }
    void setBytes(std::optional<std::string> bytes) { bytes_ = std::move(bytes); }
    const std::vector<std::string>& backups() const { return backups_; }
    std::int64_t saveCount() const { return saves_; }
    std::int64_t bytesWritten() const { return bytesWritten_; }

    // The Nth save from now (1: the next) fails without writing.
    void failSaveAt(int nth) { failAt_ = nth; }
    // The Nth save from now trips the crash switch instead of writing...
    void crashBeforeSave(int nth) { crashBefore_ = nth; }
    // ...or right after it wrote.
    void crashAfterSave(int nth) { crashAfter_ = nth; }
    // A load() that throws, as a store does for a file it cannot read.
    void failLoad(bool fail) { failLoad_ = fail; }

private:
    std::shared_ptr<CrashSwitch> crash_;
    std::optional<std::string> bytes_;
    std::vector<std::string> backups_;
    std::int64_t saves_ = 0;
    std::int64_t bytesWritten_ = 0;
    int failAt_ = 0;
    int crashBefore_ = 0;
    int crashAfter_ = 0;
    bool failLoad_ = false;
};

}  // namespace tovren
