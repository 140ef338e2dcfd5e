// Mirroring 500 timeboxes into a local calendar of Evolution Data Server
// through the engine and the desktop store adapter: the first pass (500
// creations, in batches) and an unchanged second pass, next to the floor:
// the same 500 events written into a calendar of their own in one
// e_cal_client_create_objects_sync call. Run it through
// calendar_eds_mirror.sh, which gives it a private session bus and home.
#include <libecal/libecal.h>

#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "calendar/desktop/EdsCalendarAdapter.h"
#include "calendar/desktop/EdsCalendarConnect.h"
#include "calendar/desktop/EdsComponentParts.h"
#include "calendar/engine/CalendarEngine.h"
#include "calendar/engine/CalendarFile.h"
#include "calendar/engine/CalendarISO.h"
#include "calendar/engine/Mark.h"
#include "calendar/engine/MemoryCalendarFileStore.h"
#include "platform/GObjectPtr.h"
#include "support/SystemTimeZone.h"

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

// The same events written by hand into a new calendar in one call, their
// times in the same form (local times of the system's zone, or UTC): what
// the calendar factory needs at least. Negative when it could not be
// measured.
double floorOf(const std::vector<TimeboxItem>& items) {
    GError* error = nullptr;
    GObjectPtr<ESourceRegistry> registry(e_source_registry_new_sync(nullptr, &error));
    if (!registry) return -1;
    GObjectPtr<ESource> source(e_source_new(nullptr, nullptr, &error));
    e_source_set_parent(source.get(), "local-stub");
    e_source_set_display_name(source.get(), "Tovren Bench Floor");
    e_source_backend_set_backend_name(static_cast<ESourceBackend*>(e_source_get_extension(
                                          source.get(), E_SOURCE_EXTENSION_CALENDAR)),
                                      "local");
    if (!e_source_registry_commit_source_sync(registry.get(), source.get(), nullptr, &error))
        return -1;
    auto client = eds::connectCalendar(source.get(), &error);
    if (!client) return -1;

    ICalTimezone* zone = i_cal_timezone_get_builtin_timezone(systemTimeZoneName().c_str());
    if (zone && !eds::alwaysUtc(zone) &&
        !e_cal_client_add_timezone_sync(client.get(), zone, nullptr, nullptr))
        return -1;
    std::vector<GObjectPtr<ICalComponent>> components;
    GSList* list = nullptr;
    for (const TimeboxItem& item : items) {
        const std::string text =
            "BEGIN:VEVENT\r\nUID:floor-" + item.key + "\r\nSUMMARY:" + item.title +
            "\r\nURL:" + Mark::timebox("bench-machine", item.taskId, item.sessionUid) +
            "\r\nTRANSP:OPAQUE\r\nBEGIN:VALARM\r\nACTION:DISPLAY\r\nDESCRIPTION:" + item.title +
            "\r\nTRIGGER:-PT10M\r\nEND:VALARM\r\nEND:VEVENT\r\n";
        components.emplace_back(i_cal_component_new_from_string(text.c_str()));
        eds::setTimes(components.back().get(), *CalendarISO::parse(item.start),
                      *CalendarISO::parse(item.end), zone);
        list = g_slist_prepend(list, components.back().get());
    }
    list = g_slist_reverse(list);
    const auto start = std::chrono::steady_clock::now();
    GSList* uids = nullptr;
    const bool ok = e_cal_client_create_objects_sync(client.get(), list, E_CAL_OPERATION_FLAG_NONE,
                                                     &uids, nullptr, &error);
    const double took = seconds(start);
    g_slist_free_full(uids, g_free);
    g_slist_free(list);
    if (error) g_error_free(error);
    return ok ? took : -1;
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
    const double floor = floorOf(items);
    std::printf(
        "mirror 500 timeboxes into EDS: first pass %.3f s (%zu events), no-change pass %.3f s\n",
        first, written, unchanged);
    if (floor > 0) {
        std::printf(
            "floor, one create_objects call of the same 500 events: %.3f s; first pass %.2fx, "
            "no-change pass %.2fx of it\n",
            floor, first / floor, unchanged / floor);
    } else {
        std::printf("floor: could not be measured\n");
    }
    return written == items.size() && floor > 0 ? 0 : 1;
}
