// Mirroring 500 timeboxes into a local calendar of Evolution Data Server
// through the engine and the desktop store adapter: the first pass (500
// creations) and an unchanged second pass. Run it through
// calendar_eds_mirror.sh, which gives it a private session bus and home.
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "calendar/desktop/EdsCalendarAdapter.h"
#include "calendar/engine/CalendarEngine.h"
#include "calendar/engine/CalendarFile.h"
#include "calendar/engine/CalendarISO.h"
#include "calendar/engine/MemoryCalendarFileStore.h"

using namespace tovren;

namespace {

double seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// One sync and every batch step it leaves pending.
double mirror(CalendarEngine& engine, std::int64_t rev, const std::vector<TimeboxItem>& items) {
    const auto start = std::chrono::steady_clock::now();
    engine.sync(engine.epoch(), rev, engine.file().stateId, engine.file().changeSeq, items, "busy",
                10);
    while (engine.hasPendingBatch()) engine.continueBatch();
    return seconds(start);
}

}  // namespace

int main() {
    auto adapter = std::make_shared<EdsCalendarAdapter>("Tovren Bench");
    const std::string calendar = adapter->calendarForWriting("local-stub", std::nullopt, false);

    CalendarFile document("bench-machine");
    document.lastAccess = CalendarAccess::full;
    document.write.on = true;
    document.write.account = "local";
    document.write.calendarId = calendar;
    document.write.sourceId = "local-stub";
    document.registered.push_back(RegisteredCalendar{calendar, "local-stub", true});
    auto files = std::make_shared<MemoryCalendarFileStore>();
    files->setBytes(document.encode());
    CalendarEngine engine(adapter, files, "bench-machine", "Tovren Bench");

    std::vector<TimeboxItem> items;
    const auto base = std::chrono::floor<std::chrono::hours>(systemNow()) + std::chrono::hours(24);
    for (int i = 0; i < 500; ++i) {
        const std::string task = "task-" + std::to_string(i);
        const auto start = base + std::chrono::minutes(30 * i);
        items.push_back({task + "/s", task, "s", "Timebox " + std::to_string(i),
                         CalendarISO::string(start),
                         CalendarISO::string(start + std::chrono::minutes(25))});
    }

    const double first = mirror(engine, 1, items);
    const std::size_t written =
        adapter->events(base - std::chrono::hours(1), base + std::chrono::hours(260), {calendar})
            .size();
    const double unchanged = mirror(engine, 2, items);
    std::printf(
        "mirror 500 timeboxes into EDS: first pass %.3f s (%zu events), no-change pass %.3f s\n",
        first, written, unchanged);
    return written == items.size() ? 0 : 1;
}
