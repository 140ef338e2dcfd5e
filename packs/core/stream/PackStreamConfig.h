#pragma once
// Every setting of the sound-pack engine in one value: where the store lives,
// where the catalogue comes from and the key that verifies it, the watchdogs,
// back-off ladders, limits, windows and disk thresholds, plus the hooks that
// let a test stand in for the disk and the network. The engine keeps its own
// copy and never changes it.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/Encoding.h"

namespace tovren {

// The watchdog of one fetch: how long it may wait for the response, then
// between one network event (the response, each chunk) and the next.
struct Deadlines {
    double firstByte = 0;  // seconds
    double stall = 0;      // seconds

    friend bool operator==(const Deadlines&, const Deadlines&) = default;
};

struct SecondsRange {
    double lower = 0;
    double upper = 0;

    double clamp(double value) const {
        return value < lower ? lower : value > upper ? upper : value;
    }
    friend bool operator==(const SecondsRange&, const SecondsRange&) = default;
};

struct PackStreamConfig {
    PackStreamConfig(std::filesystem::path root, std::vector<std::string> indexURLs,
                     Bytes publicKey, std::optional<std::filesystem::path> bundle = std::nullopt);

    std::filesystem::path root;
    std::vector<std::string> indexURLs;
    Bytes publicKey;  // 32-byte Ed25519 key for every catalogue the engine reads
    std::optional<std::filesystem::path> bundle;
    bool allowLoopbackHTTP = false;

    Deadlines urgentDeadlines{4, 3};
    Deadlines fillDeadlines{15, 30};
    Deadlines jsonDeadlines{15, 30};
    // Seconds; the step taken is the element at min(count, size - 1).
    std::vector<double> restLadder{2, 10, 30, 120};
    std::vector<double> throttleLadder{60, 300, 900};
    SecondsRange retryAfterBounds{10, 900};
    std::vector<double> indexRetry{60, 300, 1800};
    double refreshEvery = 21'600;
    double indexMaxAge = 3'600;
    double urgentWait = 20;
    double finalURLMaxAge = 240;
    // Bytes a continuation must bring beyond where the transfer before it
    // stopped; less, and the base failed (a mirror stalling at one place).
    std::int64_t continuationMinimum = 65'536;
    long urgentLimit = 4;
    long fillLimit = 2;
    std::int64_t urgentMargin = 50'000'000;
    std::int64_t cacheCap = 400'000'000;
    double recentWindow = 604'800;
    double protectWindow = 120;
    std::int64_t lowDiskPause = 2'000'000'000;
    std::int64_t lowDiskResume = 2'200'000'000;
    double lowDiskRecheck = 60;
    double playedWriteEvery = 600;
    // Seconds a batch of checked pieces waits for more before the flush that
    // makes them durable (one flush of the whole file system per batch),
    // while pieces are still on their way; a full batch, or one with nothing
    // more coming, goes at once. Long enough for a slow link to fill a batch;
    // pieces are served from memory or their part files meanwhile.
    double batchWait = 5;

    // Test hooks, asked on the engine queue each time the fact is needed.
    std::function<std::int64_t()> freeBytes;
    std::function<bool()> lowDataMode;
    std::function<bool()> expensiveNetwork;
    bool monitorPath = true;
    std::function<void(const std::string&)> log = [](const std::string&) {};

    // The ladder step for a count of earlier events; the last step repeats.
    // An empty ladder gives no wait at all.
    static double step(const std::vector<double>& ladder, std::int64_t count);
    // The fill window as the cache policy takes it.
    std::int64_t recentWindowMs() const;
};

}  // namespace tovren
