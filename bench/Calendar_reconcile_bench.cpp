// The calendar engine mirrors the page's timeboxes in journalled batches of
// at most 200 store writes, saving the whole calendar.json before and after
// each batch. Measure a plan of 1,000 timeboxes against the in-memory
// calendar store: the first mirror (five batches, 1,000 creations) and a
// pass in which nothing changed (no store write, no save), both from one
// page document.
//
// Each runs twice: with the state kept in memory (the engine's own cost) and
// with calendar.json on disk under $TMPDIR (atomic replace with fsync, as in
// use). Counters: bytes written to calendar.json and saves per operation,
// and the size of the document at the end.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "calendar/engine/CalendarEngine.h"
#include "calendar/engine/CalendarFileStore.h"
#include "calendar/engine/MemoryCalendarAdapter.h"
#include "calendar/engine/MemoryCalendarFileStore.h"
#include "support/Clock.h"

namespace {

using namespace tovren;
namespace fs = std::filesystem;

constexpr int timeboxes = 1000;

// Counts what a file store is asked to write, whatever keeps the bytes.
class CountingFileStore final : public CalendarFileStore {
public:
    explicit CountingFileStore(std::shared_ptr<CalendarFileStore> inner)
        : inner_(std::move(inner)) {}
    std::optional<std::string> load() override { return inner_->load(); }
    void save(std::string_view bytes) override {
        inner_->save(bytes);
        ++saves;
        written += static_cast<std::int64_t>(bytes.size());
        lastSize = static_cast<std::int64_t>(bytes.size());
    }
    void backupUnknown(std::string_view bytes) override { inner_->backupUnknown(bytes); }

    std::int64_t saves = 0;
    std::int64_t written = 0;
    std::int64_t lastSize = 0;

private:
    std::shared_ptr<CalendarFileStore> inner_;
};

class TempFolder {
public:
    TempFolder() {
        std::string pattern = (fs::temp_directory_path() / "tovren-cal-bench-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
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

// 1,000 timeboxes of 25 minutes over the next ten days.
std::vector<TimeboxItem> plan() {
    std::vector<TimeboxItem> items;
    const SystemTime first = *iso8601::parse("2026-03-21T06:00:00Z");
    for (int i = 0; i < timeboxes; ++i) {
        char task[32];
        std::snprintf(task, sizeof task, "task-%04d", i);
        SystemTime start = first + std::chrono::minutes(30 * i);
        items.push_back(TimeboxItem{std::string(task) + "/session-1", task, "session-1",
                                    "Timebox " + std::to_string(i), iso8601::format(start),
                                    iso8601::format(start + std::chrono::minutes(25))});
    }
    return items;
}

// One installation: a calendar store with the Tovren calendar, a state file
// that writes into it, and an engine.
struct Installation {
    explicit Installation(bool onDisk) {
        store->addSource({"src-local", "On My Mac", "local"});
        store->addCalendar({"cal-tovren", "Tovren", "src-local", "local"});
        std::shared_ptr<CalendarFileStore> inner;
        if (onDisk) {
            folder = std::make_unique<TempFolder>();
            inner = std::make_shared<DiskCalendarFileStore>(folder->path() / "calendar.json");
        } else {
            inner = std::make_shared<MemoryCalendarFileStore>();
        }
        CalendarFile document("HW-BENCH");
        document.lastAccess = CalendarAccess::full;
        document.write.on = true;
        document.write.calendarId = "cal-tovren";
        document.write.sourceId = "src-local";
        document.registered.push_back(RegisteredCalendar{"cal-tovren", "src-local", true});
        inner->save(document.encode());
        files = std::make_shared<CountingFileStore>(inner);
        engine = std::make_unique<CalendarEngine>(
            store, files, "HW-BENCH", "Tovren",
            CalendarEnvironment{&clock, [] { return "Europe/Berlin"; }});
    }

    // One page document sends its plan again and again, each time with the
    // next revision.
    void mirror(const std::vector<TimeboxItem>& items) {
        engine->sync(engine->epoch(), ++rev, engine->file().stateId, engine->file().changeSeq,
                     items, "busy", 10);
        while (engine->hasPendingBatch()) engine->continueBatch();
    }

    std::unique_ptr<TempFolder> folder;
    FakeClock clock{*iso8601::parse("2026-03-20T09:00:00Z")};
    std::shared_ptr<MemoryCalendarAdapter> store =
        std::make_shared<MemoryCalendarAdapter>("Tovren");
    std::shared_ptr<CountingFileStore> files;
    std::unique_ptr<CalendarEngine> engine;
    std::int64_t rev = 0;
};

void report(benchmark::State& state, const Installation& at, std::int64_t saves,
            std::int64_t written) {
    const double n = static_cast<double>(state.iterations());
    state.counters["bytes_written"] = static_cast<double>(written) / n;
    state.counters["saves"] = static_cast<double>(saves) / n;
    state.counters["calendar_json_bytes"] = static_cast<double>(at.files->lastSize);
    state.SetLabel(state.range(0) ? "calendar.json on disk" : "calendar.json in memory");
}

void BM_FirstMirror(benchmark::State& state) {
    const std::vector<TimeboxItem> items = plan();
    std::int64_t saves = 0;
    std::int64_t written = 0;
    std::unique_ptr<Installation> last;
    for (auto _ : state) {
        state.PauseTiming();
        auto at = std::make_unique<Installation>(state.range(0) != 0);
        std::int64_t savesBefore = at->files->saves;
        std::int64_t writtenBefore = at->files->written;
        state.ResumeTiming();

        at->mirror(items);

        state.PauseTiming();
        if (at->store->eventsIn("cal-tovren").size() != items.size()) {
            state.SkipWithError("the plan was not mirrored whole");
        }
        saves += at->files->saves - savesBefore;
        written += at->files->written - writtenBefore;
        last = std::move(at);
        state.ResumeTiming();
    }
    report(state, *last, saves, written);
}

void BM_NoChangePass(benchmark::State& state) {
    const std::vector<TimeboxItem> items = plan();
    Installation at(state.range(0) != 0);
    at.mirror(items);
    const int commits = at.store->commitCount();
    std::int64_t savesBefore = at.files->saves;
    std::int64_t writtenBefore = at.files->written;
    for (auto _ : state) at.mirror(items);
    if (at.store->commitCount() != commits) state.SkipWithError("an unchanged plan wrote events");
    report(state, at, at.files->saves - savesBefore, at.files->written - writtenBefore);
}

BENCHMARK(BM_FirstMirror)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NoChangePass)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
