// The blocker's evaluation runs on the main thread at every look: measure it
// with a full list (200 items, 20 weekly windows) and an armed session.
#include <benchmark/benchmark.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "blocker/core/BlockerCore.h"
#include "blocker/core/PublicSuffixes.h"

namespace {

using namespace tovren;

// Time stands still unless the benchmark moves `now`, so each evaluation sees a known instant.
class BenchClock final : public BlockerClock {
public:
    ClockReading now{};
    ClockReading read() override { return now; }
};

// Starts empty and drops every write, which keeps disk access out of the measurement.
class BenchStore final : public BlockerDataStore {
public:
    std::optional<std::string> load() override { return std::nullopt; }
    void save(std::string_view) override {}
    void backup(std::string_view, const std::string&) override {}
};

// Each pass adds one site and one app, giving 100 of each.
std::vector<BlockItem> fullItems() {
    std::vector<BlockItem> items;
    for (int i = 0; i < 100; ++i) {
        items.push_back(
            {"site:site" + std::to_string(i) + ".example.com", "Site " + std::to_string(i)});
        items.push_back({"app:org.example.App" + std::to_string(i), "App " + std::to_string(i)});
    }
    return items;
}

std::vector<BlockWindow> fullWindows() {
    std::vector<BlockWindow> windows;
    for (int i = 0; i < 20; ++i) {
        // Staggered windows on varying weekdays, some across midnight.
        std::vector<std::int64_t> days;
        // Leaves out each weekday where d + i is divisible by 3: window 0 gets 1, 2, 4, 5, 7 and
        // window 2 gets 2, 3, 5, 6.
        for (int d = 1; d <= 7; ++d) {
            if ((d + i) % 3 != 0) days.push_back(d);
        }
        // Times are minutes of the day, rounded down to a quarter hour. Window 19 starts at 1425
        // (23:45) and ends at 2040 % 1440 = 600 (10:00), so it crosses midnight.
        const std::int64_t start = (i * 75) % 1440 / 15 * 15;
        const std::int64_t end = (start + 45 + i * 30) % 1440 / 15 * 15;
        windows.push_back(
            {"w" + std::to_string(i), days, start, end == start ? (start + 15) % 1440 : end});
    }
    return windows;
}

void evaluateFullState(benchmark::State& state) {
    PublicSuffixes::setModuleResourcePath(TOVREN_PUBLIC_SUFFIX_LIST);
    auto clock = std::make_shared<BenchClock>();
    clock->now.wall = 725846400;  // 2024-01-02T00:00:00Z
    // Nine hours on is 09:00 UTC, which is 10:00 in the Berlin time zone set below.
    clock->now.wall += 9 * 3600;
    clock->now.monotonic = 5000;
    clock->now.bootId = "bench-boot";
    clock->now.timeZone = "Europe/Berlin";
    auto store = std::make_shared<BenchStore>();
    BlockerCore core(clock, store);

    core.setList(true, fullItems(), fullWindows(), 0);
    SessionSnapshot work;
    work.sessionId = "bench";
    work.rev = 1;
    work.phase = SessionSnapshot::Phase::work;
    // The session began a minute ago and has 36000 seconds left. At 0.001 seconds per iteration it
    // would take 36 million iterations to reach its end.
    work.startAt = clock->now.wall - 60;
    work.endsAt = clock->now.wall + 36000;
    work.remainingSec = 36000;
    auto offered = core.sync(work);
    // Arming needs the token that sync offers; without it the session would not block and the
    // benchmark would time a lighter case.
    if (!offered.armToken) throw std::runtime_error("no arm token");
    core.arm("bench", *offered.armToken);
    core.grantRepeatedActivationRest("app:org.example.App7");

    const bool track = state.range(0) != 0;
    for (auto _ : state) {
        // Both clocks advance together by a millisecond, so successive evaluations never see the
        // same instant.
        clock->now.wall += 0.001;
        clock->now.monotonic += 0.001;
        auto evaluation = core.evaluate(track);
        benchmark::DoNotOptimize(evaluation);
    }
    // Checked outside the timed loop: the session must still block and at least 199 of the 200
    // items be blocked, which leaves room for the one app given a rest above.
    auto last = core.evaluate(false);
    if (!last.sessionBlocking || last.blockedItems.size() < 199)
        throw std::runtime_error("unexpected evaluation");
}

// Runs twice, with the evaluation's `track` argument true for 1 and false for 0.
BENCHMARK(evaluateFullState)->Arg(1)->Arg(0)->ArgName("track");

}  // namespace
