// The workspace store reads, changes and atomically rewrites the whole
// document on every task operation. Measure create-task and patch-task on
// workspaces of 100, 1,000 and 10,000 tasks, next to the floor: writing the
// same bytes once with fsync and rename (atomicReplace).
//
// Times are wall-clock (the fsync is waiting, not computing). The floor is
// measured right after every operation, on the bytes it wrote, so that both
// see the same disk and the same load; the ratio is the pair's. After the
// usual table, a summary gives milliseconds per operation, the floor and the
// ratio at each size. The store's folder is a fresh one under the temporary
// directory ($TMPDIR), which should sit on the same kind of file system as
// the real data folder.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "workspace/LocalWorkspaceStore.h"
#include "workspace/TaskOperations.h"
#include "workspace/WorkspaceDocument.h"
#include "support/AtomicFile.h"
#include "support/Clock.h"
#include "support/Json.h"

namespace {

using namespace tovren;
namespace fs = std::filesystem;

class TempFolder {
public:
    TempFolder() {
        std::string pattern = (fs::temp_directory_path() / "tovren-ws-bench-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) {
            throw std::runtime_error("mkdtemp failed");
        }
        path_ = pattern;
    }
    ~TempFolder() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

const char* const channels[] = {"product", "ops", "personal", "research"};
const char* const priorities[] = {"none", "low", "medium", "high"};

// A task as the page writes them: title, notes, planning fields, subtasks.
Json sampleTask(const std::string& id, int n) {
    Json subtasks = Json::array();
    for (int s = 0; s < n % 3; ++s) {
        subtasks.push_back({{"id", id + "-s" + std::to_string(s)},
                            {"title", "Step " + std::to_string(s + 1) + " of the work"},
                            {"done", s == 0}});
    }
    return Json{
        {"id", id},
        {"title", "Follow up on the planning notes for item " + std::to_string(n)},
        {"notes",
         "Agreed in the weekly review: check the figures, update the shared doc at "
         "https://docs.example.com/d/" +
             std::to_string(n) + " and tell the team."},
        {"channelId", channels[n % 4]},
        {"priority", priorities[n % 4]},
        {"plannedMin", 15 + (n % 8) * 15},
        {"done", n % 5 == 0},
        {"dayISO", "2024-05-" + std::string(n % 28 < 9 ? "0" : "") + std::to_string(n % 28 + 1)},
        {"createdAt", 1'700'000'000'000 + std::int64_t{n} * 60'000},
        {"subtasks", std::move(subtasks)},
    };
}

// A store whose workspace "local" holds `count` tasks, with its file read
// once so that the measured operations see the store in its steady state.
struct SeededStore {
    explicit SeededStore(int count) : store(folder.path(), clock) {
        Json document = WorkspaceDocument::emptyWorkspace();
        Json& tasks = document["tasks"];
        for (int n = 0; n < count; ++n) {
            tasks.push_back(sampleTask("task-" + std::to_string(n), n));
        }
        document["rev"] = 1;
        document["updatedAt"] = 1'700'000'000'000;
        document["prefs"] = {{"theme", "dark"}, {"weekStartsOn", 1}};
        atomicReplace(folder.path() / WorkspaceDocument::workspaceFileName("local"),
                      json::pretty(document));
        store.workspace("local");
    }

    TempFolder folder;
    FakeClock clock{fromUnixMillis(1'700'000'000'000)};
    LocalWorkspaceStore store;
};

using Millis = std::chrono::duration<double, std::milli>;

// Runs `operation` once per iteration and right after it, under the same
// conditions, the floor: one atomicReplace of the bytes the operation just
// wrote, into another file of the same folder. The iteration time is the
// operation's alone; the counters carry the floor and the ratio.
template <typename Operation, typename Undo>
void measurePaired(benchmark::State& state, SeededStore& seeded, Operation operation, Undo undo) {
    const fs::path written = seeded.folder.path() / WorkspaceDocument::workspaceFileName("local");
    const fs::path floorFile = seeded.folder.path() / "floor.json";
    double operationMs = 0;
    double floorMs = 0;
    std::size_t bytes = 0;
    int n = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        operation(n);
        const auto done = std::chrono::steady_clock::now();
        const std::string text = readWholeFile(written).bytes;
        const auto floorStart = std::chrono::steady_clock::now();
        atomicReplace(floorFile, text);
        const auto floorDone = std::chrono::steady_clock::now();
        undo(n);
        ++n;

        state.SetIterationTime(std::chrono::duration<double>(done - start).count());
        operationMs += Millis(done - start).count();
        floorMs += Millis(floorDone - floorStart).count();
        bytes = text.size();
    }
    state.counters["fileKB"] = static_cast<double>(bytes) / 1024.0;
    state.counters["floorMs"] = floorMs / n;
    state.counters["xFloor"] = operationMs / floorMs;
}

void createTask(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    SeededStore seeded(count);
    const auto newId = [&](int n) { return "new-" + std::to_string(n); };
    measurePaired(
        state, seeded,
        [&](int n) {
            benchmark::DoNotOptimize(
                TaskOperations(seeded.store).create("local", sampleTask(newId(n), count + n)));
        },
        // Keep the workspace at its size (outside the measured time).
        [&](int n) { TaskOperations(seeded.store).remove("local", newId(n)); });
}

void patchTask(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    SeededStore seeded(count);
    const std::string target = "task-" + std::to_string(count / 2);
    measurePaired(
        state, seeded,
        [&](int n) {
            Json patch{{"title", "Renamed item, revision " + std::to_string(n)},
                       {"plannedMin", 15 + (n % 8) * 15}};
            benchmark::DoNotOptimize(TaskOperations(seeded.store).update("local", target, patch));
        },
        [](int) {});
}

#define WORKSPACE_SIZES \
    Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseManualTime()
BENCHMARK(createTask)->WORKSPACE_SIZES;
BENCHMARK(patchTask)->WORKSPACE_SIZES;

// The console table, then a summary per size: milliseconds per operation,
// the floor measured beside it and their ratio (medians over repetitions).
class SummaryReporter final : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Iteration || run.error_occurred) {
                continue;
            }
            const int size = std::atoi(run.run_name.args.c_str());
            Sample sample;
            sample.operationMs = run.GetAdjustedRealTime();  // in the run's unit: ms
            sample.floorMs = run.counters.at("floorMs").value;
            sample.ratio = run.counters.at("xFloor").value;
            samples_[{run.run_name.function_name, size}].push_back(sample);
        }
    }

    void printSummary() const {
        std::printf("\n%8s  %-10s  %10s  %10s  %8s\n", "tasks", "operation", "ms/op", "floor ms",
                    "x floor");
        for (int size : {100, 1000, 10000}) {
            for (const char* name : {"createTask", "patchTask"}) {
                auto found = samples_.find({name, size});
                if (found == samples_.end() || found->second.empty()) {
                    continue;
                }
                const auto& list = found->second;
                std::printf("%8d  %-10s  %10.3f  %10.3f  %7.2fx\n", size, name,
                            median(list, &Sample::operationMs), median(list, &Sample::floorMs),
                            median(list, &Sample::ratio));
            }
        }
    }

private:
    struct Sample {
        double operationMs = 0;
        double floorMs = 0;
        double ratio = 0;
    };

    static double median(const std::vector<Sample>& samples, double Sample::*field) {
        std::vector<double> values;
        for (const Sample& sample : samples) {
            values.push_back(sample.*field);
        }
        std::sort(values.begin(), values.end());
        return values[values.size() / 2];
    }

    std::map<std::pair<std::string, int>, std::vector<Sample>> samples_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printSummary();
    benchmark::Shutdown();
    return 0;
}
