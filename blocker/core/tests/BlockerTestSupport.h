#pragma once
// Test doubles for the blocking engine: a clock moved by hand and a store in
// memory.
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

#include "blocker/core/BlockerClock.h"
#include "blocker/core/BlockerDataStore.h"
#include "blocker/core/BlockerDate.h"

namespace tovren::blockertest {

// An instant from ISO-8601 text ("2024-01-01T10:00:00Z").
BlockerDate dateOf(const char* iso);

class FakeBlockerClock final : public BlockerClock {
public:
    ClockReading now;

    FakeBlockerClock() {
        now.wall = dateOf("2024-01-01T10:00:00Z");  // a Monday
        now.monotonic = 1000;
        now.bootId = "boot-a";
        now.timeZone = "UTC";
    }

    ClockReading read() override { return now; }

    // Awake or asleep alike: the boot-time clock counts sleep.
    void advance(double seconds) {
        now.wall += seconds;
        now.monotonic += seconds;
    }
    // A restart: a new boot id and a monotonic clock starting again.
    void reboot(double downSeconds, std::string bootId = "boot-b") {
        now.wall += downSeconds;
        now.monotonic = 30;
        now.bootId = std::move(bootId);
    }
};

class MemoryBlockerStore final : public BlockerDataStore {
public:
    std::optional<std::string> document;
    std::map<std::string, std::string> backups;
    int saves = 0;
    bool failLoad = false;
    bool failSave = false;
    bool failBackup = false;

    std::optional<std::string> load() override {
        if (failLoad) throw std::runtime_error("load failed");
        return document;
    }
    void save(std::string_view bytes) override {
        if (failSave) throw std::runtime_error("save failed");
        document = std::string(bytes);
        ++saves;
    }
    void backup(std::string_view bytes, const std::string& name) override {
        if (failBackup) throw std::runtime_error("backup failed");
        backups.emplace(name, std::string(bytes));
    }
};

}  // namespace tovren::blockertest
