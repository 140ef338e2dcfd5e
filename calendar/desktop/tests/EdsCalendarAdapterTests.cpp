// The adapter against a real Evolution Data Server on the test process's
// own session bus (EdsTestSession.h).
#include "calendar/desktop/EdsCalendarAdapter.h"

#include <gtest/gtest.h>
#include <libecal/libecal.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sstream>

#include "calendar/desktop/CalendarSelfcheck.h"
#include "calendar/desktop/CalendarStoreError.h"
#include "calendar/desktop/EdsCalendarConnect.h"
#include "calendar/desktop/EdsChangeWatcher.h"
#include "calendar/desktop/tests/EdsTestSession.h"
#include "calendar/engine/CalendarFailure.h"
#include "calendar/engine/CalendarISO.h"
#include "platform/GObjectPtr.h"
#include "support/Crypto.h"

namespace tovren {
namespace {

namespace fs = std::filesystem;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

SystemTime at(const char* iso) { return *CalendarISO::parse(iso); }
std::string str(const char* text) { return text ? text : ""; }

class EdsCalendarAdapterTest : public edstest::SessionTest {
protected:
    void SetUp() override {
        SessionTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        root_ = edstest::root();
        adapter_ = std::make_unique<EdsCalendarAdapter>(title_);
        // A calendar title of its own per test keeps the tests apart.
        calendar_ = adapter_->calendarForWriting("local-stub", std::nullopt, false);
    }

    // A second client of the same calendar: what GNOME Calendar would see.
    GObjectPtr<ECalClient> otherClient(const std::string& calendarId) {
        auto client = edstest::openCalendar(calendarId);
        EXPECT_TRUE(client) << "calendar " << calendarId << " does not open";
        return client;
    }
    GObjectPtr<ICalComponent> seen(const std::string& itemId) {
        auto client = otherClient(calendar_);
        ICalComponent* component = nullptr;
        const std::string uid = itemId.substr(itemId.find('/') + 1);
        e_cal_client_get_object_sync(client.get(), uid.c_str(), nullptr, &component, nullptr,
                                     nullptr);
        return GObjectPtr<ICalComponent>(component);
    }
    // A person's own event, written through libecal.
    void personWrites(const std::string& ical, bool modify = false) {
        auto client = otherClient(calendar_);
        GObjectPtr<ICalComponent> component(i_cal_component_new_from_string(ical.c_str()));
        ASSERT_TRUE(component);
        GError* error = nullptr;
        const bool ok = modify ? e_cal_client_modify_object_sync(
                                     client.get(), component.get(), E_CAL_OBJ_MOD_THIS,
                                     E_CAL_OPERATION_FLAG_NONE, nullptr, &error)
                               : e_cal_client_create_object_sync(client.get(), component.get(),
                                                                 E_CAL_OPERATION_FLAG_NONE, nullptr,
                                                                 nullptr, &error);
        ASSERT_TRUE(ok) << (error ? error->message : "");
    }
    void personRemoves(const std::string& uid) {
        auto client = otherClient(calendar_);
        ASSERT_TRUE(e_cal_client_remove_object_sync(client.get(), uid.c_str(), nullptr,
                                                    E_CAL_OBJ_MOD_ALL, E_CAL_OPERATION_FLAG_NONE,
                                                    nullptr, nullptr));
    }
    std::vector<RawEventRecord> window(const char* from, const char* to) {
        return adapter_->events(at(from), at(to), {calendar_});
    }

    fs::path root_;
    static inline int counter_ = 0;
    std::string title_ = "Tovren " + std::to_string(++counter_);
    std::unique_ptr<EdsCalendarAdapter> adapter_;
    std::string calendar_;
    const std::string device_ = "DEV-A";
    const std::string mark_ = Mark::timebox("DEV-A", "task 1", "s1");
};

TEST_F(EdsCalendarAdapterTest, OwnCalendarIsMadeOnceInTheLocalAccount) {
    EXPECT_EQ(adapter_->sourcesForWriting(),
              (std::map<std::string, std::string>{{"local", "local-stub"}}));
    EXPECT_EQ(adapter_->calendarForWriting("local-stub", std::nullopt, false), calendar_);
    bool listed = false;
    for (const MacCalendar& c : adapter_->calendars()) {
        if (c.id != calendar_) continue;
        listed = true;
        EXPECT_EQ(c.title, title_);
        EXPECT_EQ(c.kind, "local");
        EXPECT_EQ(c.accountId, "local-stub");
        EXPECT_TRUE(c.writable);
        EXPECT_EQ(c.color.size(), 7u);
    }
    EXPECT_TRUE(listed);
    // A preferred calendar with another title needs the engine's registration.
    const std::string system = "system-calendar";
    EXPECT_THROW(adapter_->calendarForWriting("local-stub", system, false), CalendarFailure);
    EXPECT_EQ(adapter_->calendarForWriting("local-stub", system, true), system);
    EXPECT_THROW(adapter_->calendarForWriting("no-such-account", std::nullopt, false),
                 CalendarFailure);

    // An empty own calendar goes; one holding an event stays.
    adapter_->focus(calendar_, Mark::focus(device_, "f"), device_, "Focus",
                    at("2150-01-01T10:00:00Z"), at("2150-01-01T11:00:00Z"));
    adapter_->removeCalendarIfEmpty(calendar_);
    EXPECT_EQ(adapter_->calendarForWriting("local-stub", std::nullopt, false), calendar_);
    auto own = adapter_->ownMarkedIDs(calendar_, device_, {});
    EXPECT_TRUE(own.empty());
}

// The registry knows a calendar at once, the calendar factory a moment later:
// a calendar written into right after it is made, by us or by another
// program, opens all the same. Several rounds, for the moment is short.
TEST_F(EdsCalendarAdapterTest, ACalendarJustMadeOpensForTheFirstWrite) {
    GError* error = nullptr;
    GObjectPtr<ESourceRegistry> registry(e_source_registry_new_sync(nullptr, &error));
    ASSERT_TRUE(registry);
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE(round);
        EdsCalendarAdapter ours(title_ + " round " + std::to_string(round));
        const std::string made = ours.calendarForWriting("local-stub", std::nullopt, false);
        EXPECT_NO_THROW(ours.createEvent(made, "First", at("2030-04-01T09:00:00Z"),
                                         at("2030-04-01T10:00:00Z")));

        GObjectPtr<ESource> theirs(e_source_new(nullptr, nullptr, &error));
        ASSERT_TRUE(theirs);
        e_source_set_parent(theirs.get(), "local-stub");
        e_source_set_display_name(theirs.get(), "Another program's");
        e_source_backend_set_backend_name(static_cast<ESourceBackend*>(e_source_get_extension(
                                              theirs.get(), E_SOURCE_EXTENSION_CALENDAR)),
                                          "local");
        ASSERT_TRUE(
            e_source_registry_commit_source_sync(registry.get(), theirs.get(), nullptr, &error))
            << (error ? error->message : "");
        const std::string id = str(e_source_get_uid(theirs.get()));
        EXPECT_NO_THROW(
            ours.createEvent(id, "First", at("2030-04-01T09:00:00Z"), at("2030-04-01T10:00:00Z")));

        // Gone again, so that the tests after this one open no more calendars.
        for (const std::string& uid : {made, id}) {
            GObjectPtr<ESource> source(e_source_registry_ref_source(registry.get(), uid.c_str()));
            if (source) e_source_remove_sync(source.get(), nullptr, nullptr);
        }
    }

    // A source the factory never hears of still fails, once the wait is over.
    GObjectPtr<ESource> unknown(e_source_new_with_uid("tovren-never-registered", nullptr, &error));
    ASSERT_TRUE(unknown);
    e_source_backend_set_backend_name(static_cast<ESourceBackend*>(e_source_get_extension(
                                          unknown.get(), E_SOURCE_EXTENSION_CALENDAR)),
                                      "local");
    EXPECT_FALSE(eds::connectCalendar(unknown.get(), &error, std::chrono::milliseconds(200)));
    ASSERT_TRUE(error);
    EXPECT_TRUE(g_error_matches(error, G_IO_ERROR, G_IO_ERROR_NOT_FOUND)) << error->message;
    g_error_free(error);
}

TEST_F(EdsCalendarAdapterTest, StagedTimeboxIsWrittenAtCommitWithMarkAlarmAndAvailability) {
    MirrorValues values("2030-05-01T09:00:00Z", "2030-05-01T10:00:00Z", std::string(250, 'x'),
                        "free", 10);
    const std::string id = adapter_->upsert(std::nullopt, calendar_, mark_, device_, values);
    EXPECT_FALSE(seen(id)) << "staged, not written";
    adapter_->commit();

    auto event = seen(id);
    ASSERT_TRUE(event);
    EXPECT_EQ(std::string(i_cal_component_get_summary(event.get())), std::string(200, 'x'));
    EXPECT_EQ(i_cal_component_count_components(event.get(), I_CAL_VALARM_COMPONENT), 1);

    auto record = adapter_->resolveItem(id);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->event.start, at("2030-05-01T09:00:00Z"));
    EXPECT_EQ(record->event.end, at("2030-05-01T10:00:00Z"));
    EXPECT_TRUE(record->event.free);
    EXPECT_FALSE(record->event.recurring);
    EXPECT_EQ(record->event.reminderMin, 10);
    EXPECT_EQ(record->event.mark, Mark::parse(mark_));
    EXPECT_EQ(record->calendarTitle, title_);
    EXPECT_EQ(eventIdentity(record->event), *record->event.uid);
    EXPECT_EQ(adapter_->events(*record->event.uid).size(), 1u);

    // No reminder given keeps the alarm; 0 clears it.
    values.reminderMin.reset();
    values.availability = "busy";
    adapter_->upsert(id, calendar_, mark_, device_, values);
    adapter_->commit();
    EXPECT_EQ(adapter_->resolveItem(id)->event.reminderMin, 10);
    EXPECT_FALSE(adapter_->resolveItem(id)->event.free);
    values.reminderMin = 0;
    adapter_->upsert(id, calendar_, mark_, device_, values);
    adapter_->commit();
    EXPECT_EQ(i_cal_component_count_components(seen(id).get(), I_CAL_VALARM_COMPONENT), 0);

    // Removal is staged as well; an event already gone is no error.
    adapter_->remove(id, calendar_, mark_, device_);
    EXPECT_TRUE(seen(id));
    adapter_->commit();
    EXPECT_FALSE(seen(id));
    EXPECT_NO_THROW(adapter_->remove(id, calendar_, mark_, device_));
    EXPECT_NO_THROW(adapter_->commit());
}

// A commit hands what it wrote to the look-up that confirms each event
// once; every later look reads the store, where a person may have moved
// the event since.
TEST_F(EdsCalendarAdapterTest, OnlyTheConfirmingLookUpIsAnsweredFromTheCommit) {
    const MirrorValues values("2030-05-04T09:00:00Z", "2030-05-04T10:00:00Z", "Box", "busy");
    const std::string moved =
        "\r\nSUMMARY:Box\r\nDTSTART:20300504T120000Z\r\nDTEND:20300504T130000Z\r\nURL:" + mark_ +
        "\r\nEND:VEVENT\r\n";
    struct Case {
        const char* name;
        std::function<void(const std::string&)> between;
    } cases[] = {
        {"looked up twice", [&](const std::string& id) { EXPECT_TRUE(adapter_->resolveItem(id)); }},
        {"another operation first", [&](const std::string&) { adapter_->access(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = adapter_->upsert(std::nullopt, calendar_, mark_, device_, values);
        adapter_->commit();
        personWrites("BEGIN:VEVENT\r\nUID:" + id.substr(id.find('/') + 1) + moved, true);
        c.between(id);
        auto record = adapter_->resolveItem(id);
        ASSERT_TRUE(record);
        EXPECT_EQ(record->event.start, at("2030-05-04T12:00:00Z"));
        adapter_->remove(id, calendar_, mark_, device_);
        adapter_->commit();
    }
}

// A person opening a mirrored event or a meeting in their calendar program
// sees it in their own zone: it is written by the zone's name, and any client
// reads the same instant.
TEST_F(EdsCalendarAdapterTest, EventsAreWrittenInTheSystemsZoneByName) {
    ::setenv("TZ", "Europe/Berlin", 1);
    std::string timebox;
    std::string meeting;
    {
        EdsCalendarAdapter berlin(title_);
        timebox = berlin.upsert(
            std::nullopt, calendar_, mark_, device_,
            MirrorValues("2030-05-03T09:00:00Z", "2030-05-03T10:00:00Z", "Box", "busy"));
        berlin.commit();
        meeting = berlin.createEvent(calendar_, "Meeting", at("2030-05-03T12:00:00Z"),
                                     at("2030-05-03T13:00:00Z"));
    }
    ::setenv("TZ", "UTC", 1);

    struct Case {
        std::string itemId;
        SystemTime start;
        int localHour;  // summer time in Berlin: two hours ahead
    };
    for (const Case& c : {Case{timebox, at("2030-05-03T09:00:00Z"), 11},
                          Case{meeting, at("2030-05-03T12:00:00Z"), 14}}) {
        SCOPED_TRACE(c.itemId);
        auto event = seen(c.itemId);
        ASSERT_TRUE(event);
        GObjectPtr<ICalProperty> start(
            i_cal_component_get_first_property(event.get(), I_CAL_DTSTART_PROPERTY));
        ASSERT_TRUE(start);
        GObjectPtr<ICalParameter> tzid(
            i_cal_property_get_first_parameter(start.get(), I_CAL_TZID_PARAMETER));
        ASSERT_TRUE(tzid) << "written without a zone: "
                          << GCharPtr(i_cal_component_as_ical_string(event.get())).get();
        const std::string zone = str(i_cal_parameter_get_tzid(tzid.get()));
        EXPECT_TRUE(zone.ends_with("Europe/Berlin")) << zone;
        // The other client knows the zone by that id, and its local time.
        auto client = otherClient(calendar_);
        ICalTimezone* known = nullptr;
        ASSERT_TRUE(
            e_cal_client_get_timezone_sync(client.get(), zone.c_str(), &known, nullptr, nullptr));
        EXPECT_EQ(str(i_cal_timezone_get_location(known)), "Europe/Berlin");
        GObjectPtr<ICalTime> local(i_cal_component_get_dtstart(event.get()));
        EXPECT_EQ(i_cal_time_get_hour(local.get()), c.localHour);
        // Read back while this machine is in another zone: the same instant.
        EXPECT_EQ(adapter_->resolveItem(c.itemId)->event.start, c.start);
    }
    auto window = this->window("2030-05-03T00:00:00Z", "2030-05-04T00:00:00Z");
    ASSERT_EQ(window.size(), 2u);
    for (const auto& record : window) {
        EXPECT_EQ(record.event.start, record.event.itemId == timebox ? at("2030-05-03T09:00:00Z")
                                                                     : at("2030-05-03T12:00:00Z"));
    }
}

// Events already stored in local times (by an earlier version of this
// application, or by another program) read as the instants they stand for,
// on a day the clocks change as well, in a zone only the calendar defines,
// and with a length instead of an end.
TEST_F(EdsCalendarAdapterTest, StoredLocalTimesReadAsTheirInstants) {
    auto client = otherClient(calendar_);
    GObjectPtr<ICalComponent> zone(i_cal_component_new_from_string(
        "BEGIN:VTIMEZONE\r\nTZID:Tovren Test/Kolkata\r\nBEGIN:STANDARD\r\n"
        "DTSTART:19700101T000000\r\nTZOFFSETFROM:+0530\r\nTZOFFSETTO:+0530\r\n"
        "END:STANDARD\r\nEND:VTIMEZONE\r\n"));
    GObjectPtr<ICalTimezone> kolkata(i_cal_timezone_new());
    ASSERT_TRUE(i_cal_timezone_set_component(kolkata.get(), zone.get()));
    ASSERT_TRUE(e_cal_client_add_timezone_sync(client.get(), kolkata.get(), nullptr, nullptr));
    ICalTimezone* berlin = i_cal_timezone_get_builtin_timezone("Europe/Berlin");
    ASSERT_TRUE(e_cal_client_add_timezone_sync(client.get(), berlin, nullptr, nullptr));
    const std::string berlinId = str(i_cal_timezone_get_tzid(berlin));

    struct Case {
        const char* uid;
        std::string times;
        const char* start;
        const char* end;
    } cases[] = {
        // 01:30 before the skipped hour, 03:30 after it: one hour.
        {"across-the-change",
         "DTSTART;TZID=" + berlinId + ":20260329T013000\r\nDTEND;TZID=" + berlinId +
             ":20260329T033000\r\n",
         "2026-03-29T00:30:00Z", "2026-03-29T01:30:00Z"},
        {"calendars-own-zone",
         "DTSTART;TZID=Tovren Test/Kolkata:20260329T100000\r\n"
         "DTEND;TZID=Tovren Test/Kolkata:20260329T113000\r\n",
         "2026-03-29T04:30:00Z", "2026-03-29T06:00:00Z"},
        {"length-instead-of-end", "DTSTART:20260329T080000Z\r\nDURATION:PT45M\r\n",
         "2026-03-29T08:00:00Z", "2026-03-29T08:45:00Z"},
    };
    for (const Case& c : cases) {
        personWrites(std::string("BEGIN:VEVENT\r\nUID:") + c.uid + "\r\nSUMMARY:" + c.uid + "\r\n" +
                     c.times + "END:VEVENT\r\n");
    }
    const auto text = [](SystemTime t) { return CalendarISO::string(t); };
    std::map<std::string, std::pair<std::string, std::string>> read;
    for (const auto& record : window("2026-03-28T00:00:00Z", "2026-03-31T00:00:00Z"))
        read[*record.event.uid] = {text(record.event.start), text(record.event.end)};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uid);
        EXPECT_EQ(read[c.uid], (std::pair<std::string, std::string>(c.start, c.end)));
        auto one = adapter_->resolveItem(calendar_ + "/" + c.uid);
        ASSERT_TRUE(one);
        EXPECT_EQ(text(one->event.start), c.start);
        EXPECT_EQ(text(one->event.end), c.end);
    }
}

// A calendar whose backend could write but which is itself read-only (here a
// calendar file the person may only read) is listed read-only.
TEST_F(EdsCalendarAdapterTest, AReadOnlyCalendarIsListedReadOnly) {
    const fs::path file = root_ / ("read-only-" + std::to_string(counter_) + ".ics");
    {
        std::FILE* out = std::fopen(file.c_str(), "w");
        ASSERT_TRUE(out);
        std::fputs(
            "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Tovren//Tests//EN\r\n"
            "END:VCALENDAR\r\n",
            out);
        std::fclose(out);
    }
    GError* error = nullptr;
    GObjectPtr<ESourceRegistry> registry(e_source_registry_new_sync(nullptr, &error));
    ASSERT_TRUE(registry);
    GObjectPtr<ESource> source(e_source_new(nullptr, nullptr, &error));
    ASSERT_TRUE(source);
    e_source_set_parent(source.get(), "local-stub");
    e_source_set_display_name(source.get(), "Holidays");
    e_source_backend_set_backend_name(static_cast<ESourceBackend*>(e_source_get_extension(
                                          source.get(), E_SOURCE_EXTENSION_CALENDAR)),
                                      "local");
    auto* local = static_cast<ESourceLocal*>(
        e_source_get_extension(source.get(), E_SOURCE_EXTENSION_LOCAL_BACKEND));
    GObjectPtr<GFile> custom(g_file_new_for_path(file.c_str()));
    e_source_local_set_custom_file(local, custom.get());
    e_source_local_set_writable(local, FALSE);
    ASSERT_TRUE(e_source_registry_commit_source_sync(registry.get(), source.get(), nullptr, &error))
        << (error ? error->message : "");
    const std::string id = str(e_source_get_uid(source.get()));

    EdsCalendarAdapter fresh(title_);
    bool listed = false;
    for (const MacCalendar& c : fresh.calendars()) {
        if (c.id == id) {
            listed = true;
            EXPECT_EQ(c.kind, "local");
            EXPECT_FALSE(c.writable);
        } else if (c.id == calendar_) {
            EXPECT_TRUE(c.writable);
        }
    }
    EXPECT_TRUE(listed);
    e_source_remove_sync(source.get(), nullptr, nullptr);
}

TEST_F(EdsCalendarAdapterTest, RefusesMarksTimesAndEventsThatAreNotTheEnginesOwn) {
    const MirrorValues values("2030-05-02T09:00:00Z", "2030-05-02T10:00:00Z", "T", "busy");
    struct Case {
        const char* name;
        std::string mark;
        MirrorValues values;
    } cases[] = {
        {"focus mark", Mark::focus(device_, "f"), values},
        {"another device", Mark::timebox("DEV-B", "t", "s"), values},
        {"end before start", mark_, {"2030-05-02T10:00:00Z", "2030-05-02T09:00:00Z", "T", "busy"}},
        {"unreadable start", mark_, {"tomorrow", "2030-05-02T09:00:00Z", "T", "busy"}},
        {"reminder overflowing seconds",
         mark_,
         {"2030-05-02T09:00:00Z", "2030-05-02T10:00:00Z", "T", "busy", INT64_MAX / 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            adapter_->upsert(std::nullopt, calendar_, c.mark, device_, c.values);
            ADD_FAILURE() << "accepted";
        } catch (const CalendarFailure& f) {
            EXPECT_EQ(f, CalendarFailure::invalid);
        }
    }

    // A person changed the link of a mirrored event: it is no longer ours.
    const std::string id = adapter_->upsert(std::nullopt, calendar_, mark_, device_, values);
    adapter_->commit();
    auto event = seen(id);
    i_cal_component_take_property(event.get(), i_cal_property_new_url("https://example.org/"));
    GObjectPtr<ICalProperty> old(
        i_cal_component_get_first_property(event.get(), I_CAL_URL_PROPERTY));
    i_cal_component_remove_property(event.get(), old.get());
    const GCharPtr changed(i_cal_component_as_ical_string(event.get()));
    personWrites(changed.get(), true);
    try {
        adapter_->upsert(id, calendar_, mark_, device_, values);
        ADD_FAILURE() << "accepted";
    } catch (const CalendarFailure& f) {
        EXPECT_EQ(f, CalendarFailure::stale);
    }
    EXPECT_THROW(adapter_->remove(id, calendar_, mark_, device_), CalendarFailure);
    EXPECT_THROW(window("2030-05-02T00:00:00Z", "2030-05-02T00:00:00Z"), CalendarFailure);
    EXPECT_NO_THROW(adapter_->events(
        at("2030-01-01T00:00:00Z"), at("2030-01-01T00:00:00Z") + seconds(10'713'600), {calendar_}));
    EXPECT_THROW(adapter_->events(at("2030-01-01T00:00:00Z"),
                                  at("2030-01-01T00:00:01Z") + seconds(10'713'600), {calendar_}),
                 CalendarFailure);
    EXPECT_TRUE(
        adapter_
            ->events(at("2030-01-01T00:00:00Z"), at("2030-01-02T00:00:00Z"), {"no-such-calendar"})
            .empty());
}

TEST_F(EdsCalendarAdapterTest, ReadsAPersonsRecurringAllDayAndCancelledEvents) {
    personWrites(
        "BEGIN:VEVENT\r\nUID:standup\r\nSUMMARY:Standup\r\nDTSTART:20300601T090000Z\r\n"
        "DTEND:20300601T091500Z\r\nRRULE:FREQ=DAILY;COUNT=3\r\nEND:VEVENT\r\n");
    // The second day's standup moved to the afternoon.
    personWrites(
        "BEGIN:VEVENT\r\nUID:standup\r\nSUMMARY:Standup\r\nRECURRENCE-ID:20300602T090000Z\r\n"
        "DTSTART:20300602T150000Z\r\nDTEND:20300602T151500Z\r\nEND:VEVENT\r\n",
        true);
    personWrites(
        "BEGIN:VEVENT\r\nUID:holiday\r\nSUMMARY:Holiday\r\nDTSTART;VALUE=DATE:20300601\r\n"
        "DTEND;VALUE=DATE:20300602\r\nEND:VEVENT\r\n");
    personWrites(
        "BEGIN:VEVENT\r\nUID:off\r\nSUMMARY:Off\r\nSTATUS:CANCELLED\r\nTRANSP:TRANSPARENT\r\n"
        "DTSTART:20300601T120000Z\r\nDTEND:20300601T130000Z\r\nBEGIN:VALARM\r\nACTION:DISPLAY\r\n"
        "DESCRIPTION:x\r\nTRIGGER:-PT90S\r\nEND:VALARM\r\nEND:VEVENT\r\n");

    auto records = window("2030-06-01T00:00:00Z", "2030-06-05T00:00:00Z");
    std::vector<SystemTime> standups;
    for (const auto& r : records) {
        SCOPED_TRACE(r.event.itemId);
        if (r.event.uid == "standup") {
            EXPECT_TRUE(r.event.recurring);
            EXPECT_EQ(r.event.itemId, calendar_ + "/standup");
            standups.push_back(r.event.start);
            // A moved occurrence keeps the date it was moved from.
            if (r.event.start == at("2030-06-02T15:00:00Z")) {
                EXPECT_EQ(r.event.occurrence, at("2030-06-02T09:00:00Z"));
            }
        } else if (r.event.uid == "holiday") {
            EXPECT_TRUE(r.event.allDay);
            EXPECT_EQ(r.event.start, at("2030-06-01T00:00:00Z"));
            EXPECT_EQ(r.event.end, at("2030-06-02T00:00:00Z"));
        } else if (r.event.uid == "off") {
            EXPECT_TRUE(r.event.cancelled);
            EXPECT_TRUE(r.event.free);
            EXPECT_EQ(r.event.reminderMin, 2);  // 1.5 minutes, away from zero
        } else {
            ADD_FAILURE() << "unexpected event";
        }
    }
    std::sort(standups.begin(), standups.end());
    EXPECT_EQ(standups,
              (std::vector<SystemTime>{at("2030-06-01T09:00:00Z"), at("2030-06-02T15:00:00Z"),
                                       at("2030-06-03T09:00:00Z")}));
    EXPECT_EQ(records.size(), 5u);

    auto series = adapter_->resolveItem(calendar_ + "/standup");
    ASSERT_TRUE(series);
    EXPECT_TRUE(series->event.recurring);
    EXPECT_EQ(series->event.start, at("2030-06-01T09:00:00Z"));

    // Repeating and all-day events are never edited as meetings.
    for (const char* uid : {"standup", "holiday"}) {
        const std::string id = calendar_ + "/" + uid;
        EXPECT_THROW(adapter_->updateEvent(id, calendar_, uid, "x", at("2030-06-01T09:00:00Z"),
                                           at("2030-06-01T10:00:00Z")),
                     CalendarFailure);
    }
}

TEST_F(EdsCalendarAdapterTest, MeetingsFollowThePersonsEditsAndIdentity) {
    const std::string id = adapter_->createEvent(calendar_, "Sync", at("2030-07-01T09:00:00Z"),
                                                 at("2030-07-02T09:00:00Z"));
    EXPECT_THROW(adapter_->createEvent(calendar_, "Long", at("2030-07-01T09:00:00Z"),
                                       at("2030-07-02T09:00:01Z")),
                 CalendarFailure);
    const std::string uid = *adapter_->resolveItem(id)->event.uid;
    // A person moves it through another client; the adapter reads the move.
    personWrites("BEGIN:VEVENT\r\nUID:" + uid +
                     "\r\nSUMMARY:Sync\r\nDTSTART:20300701T100000Z\r\nDTEND:20300701T110000Z\r\n"
                     "END:VEVENT\r\n",
                 true);
    EXPECT_EQ(adapter_->resolveItem(id)->event.start, at("2030-07-01T10:00:00Z"));

    EXPECT_THROW(adapter_->updateEvent(id, calendar_, "item:" + calendar_ + "/other", "x",
                                       at("2030-07-01T12:00:00Z"), at("2030-07-01T13:00:00Z")),
                 CalendarFailure);
    EXPECT_EQ(adapter_->updateEvent(id, calendar_, "item:" + id, "Moved",
                                    at("2030-07-01T12:00:00Z"), at("2030-07-01T13:00:00Z")),
              id);
    EXPECT_EQ(*adapter_->resolveItem(id)->event.title, "Moved");
    adapter_->deleteEvent(id, calendar_, uid);
    EXPECT_FALSE(adapter_->resolveItem(id));
    EXPECT_THROW(adapter_->deleteEvent(id, calendar_, uid), CalendarFailure);
}

TEST_F(EdsCalendarAdapterTest, FocusOwnEventsAndTakeOver) {
    const std::string focusMark = Mark::focus(device_, "f1");
    const std::string f = adapter_->focus(calendar_, focusMark, device_, "Focus",
                                          at("2030-08-01T09:00:00Z"), at("2030-08-01T10:00:00Z"));
    EXPECT_EQ(adapter_->focus(calendar_, focusMark, device_, "Focus", at("2030-08-01T09:00:00Z"),
                              at("2030-08-01T10:00:00Z")),
              f);
    EXPECT_EQ(window("2030-08-01T00:00:00Z", "2030-08-02T00:00:00Z").size(), 1u);

    const std::string other = Mark::timebox("DEV-B", "task 1", "s1");
    const MirrorValues values("2030-08-01T11:00:00Z", "2030-08-01T12:00:00Z", "T", "busy");
    auto b = EdsCalendarAdapter(title_);
    const std::string theirs = b.upsert(std::nullopt, calendar_, other, "DEV-B", values);
    b.commit();
    const std::string mine = adapter_->upsert(std::nullopt, calendar_, mark_, device_, values);
    adapter_->commit();
    const std::string mineUid = mine.substr(mine.find('/') + 1);
    const std::string theirUid = theirs.substr(theirs.find('/') + 1);

    // Only this device's events whose key the engine still lists.
    std::map<std::string, std::string> identities{{"timebox:task 1/s1", mineUid},
                                                  {"focus:f1", "item:" + f}};
    std::vector<std::string> expected{f, mine};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(adapter_->ownMarkedIDs(calendar_, device_, identities), expected);
    EXPECT_EQ(adapter_->ownMarkedIDs(calendar_, device_, {{"focus:f1", "item:" + f}}),
              std::vector<std::string>{f});
    EXPECT_TRUE(adapter_->ownMarkedIDs("no-such-calendar", device_, identities).empty());

    // Another device's event is never removed as our own.
    adapter_->deleteOwn(theirs, calendar_, device_, theirUid);
    EXPECT_TRUE(adapter_->resolveItem(theirs));
    adapter_->deleteOwn(f, calendar_, device_, "item:" + f);
    EXPECT_FALSE(adapter_->resolveItem(f));

    // Take-over rewrites only the device; a mark that differs is stale.
    const Mark from = *Mark::parse(other);
    const Mark to = *Mark::parse(mark_);
    Mark wrong = from;
    wrong.taskId = "task 2";
    EXPECT_THROW(adapter_->takeOver(theirs, calendar_, theirUid, wrong, to), CalendarFailure);
    adapter_->takeOver(theirs, calendar_, theirUid, from, to);
    auto record = adapter_->resolveItem(theirs);
    EXPECT_EQ(record->event.mark, to);
    EXPECT_EQ(record->event.start, at("2030-08-01T11:00:00Z"));
    EXPECT_THROW(adapter_->takeOver(theirs, calendar_, theirUid, from, to), CalendarFailure);
}

TEST_F(EdsCalendarAdapterTest, FailedCommitTakesBackWhatItWrote) {
    const MirrorValues values("2030-09-01T09:00:00Z", "2030-09-01T10:00:00Z", "T", "busy");
    const std::string kept = adapter_->upsert(std::nullopt, calendar_, mark_, device_, values);
    adapter_->commit();

    MirrorValues moved = values;
    moved.start = "2030-09-01T11:00:00Z";
    moved.end = "2030-09-01T12:00:00Z";
    const std::string fresh = adapter_->upsert(std::nullopt, calendar_,
                                               Mark::timebox(device_, "t2", "s2"), device_, values);
    adapter_->upsert(kept, calendar_, mark_, device_, moved);
    // The person deletes the event after the batch was staged: its write fails.
    personRemoves(kept.substr(kept.find('/') + 1));
    EXPECT_THROW(adapter_->commit(), CalendarStoreError);
    EXPECT_FALSE(seen(fresh)) << "the batch's earlier creation was taken back";
    EXPECT_TRUE(window("2030-09-01T00:00:00Z", "2030-09-02T00:00:00Z").empty());
    // Nothing stays staged after the failure.
    EXPECT_NO_THROW(adapter_->commit());
}

// Runs the main context until `done` holds; false after `limit`.
bool pumpUntil(const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        g_main_context_iteration(nullptr, FALSE);
        g_usleep(1000);
    }
    return true;
}

TEST_F(EdsCalendarAdapterTest, WatcherReportsWritesAndAPersonsRemoval) {
    adapter_->focus(calendar_, Mark::focus(device_, "before"), device_, "Before",
                    at("2030-10-01T09:00:00Z"), at("2030-10-01T10:00:00Z"));
    int changes = 0;
    EdsChangeWatcher watcher([&] { ++changes; });
    // A write before the watcher has read the calendar is part of that read:
    // wait for it. The registry may announce the fresh calendar meanwhile.
    ASSERT_TRUE(pumpUntil([&] { return watcher.watching(calendar_); }, std::chrono::seconds(30)));
    changes = 0;
    const std::string id = adapter_->focus(calendar_, Mark::focus(device_, "f"), device_, "Focus",
                                           at("2030-10-02T09:00:00Z"), at("2030-10-02T10:00:00Z"));
    ASSERT_TRUE(pumpUntil([&] { return changes > 0; }, std::chrono::seconds(30)));
    const int afterWrite = changes;
    personRemoves(id.substr(id.find('/') + 1));
    EXPECT_TRUE(pumpUntil([&] { return changes > afterWrite; }, std::chrono::seconds(30)));
}

// Whether the watcher reports the changes of every calendar of the store.
bool watchingEveryCalendar(const EdsChangeWatcher& watcher) {
    GObjectPtr<ESourceRegistry> registry(e_source_registry_new_sync(nullptr, nullptr));
    if (!registry) return false;
    GList* sources = e_source_registry_list_enabled(registry.get(), E_SOURCE_EXTENSION_CALENDAR);
    bool all = sources != nullptr;
    for (GList* l = sources; l; l = l->next)
        all = all && watcher.watching(e_source_get_uid(static_cast<ESource*>(l->data)));
    g_list_free_full(sources, g_object_unref);
    return all;
}

// The calendar factory ending (killed, crashed, replaced by an update) does
// not end the reports: the watcher opens its calendars again in a new
// factory, tells of what may have changed while it could not see, and
// reports what other programs write from then on.
TEST_F(EdsCalendarAdapterTest, WatcherReportsChangesAfterTheCalendarFactoryEnded) {
    int changes = 0;
    EdsChangeWatcher watcher([&] { ++changes; });
    ASSERT_TRUE(pumpUntil([&] { return watchingEveryCalendar(watcher); }, seconds(30)));
    ASSERT_TRUE(edstest::endCalendarFactory()) << "no calendar factory of this bus ran";
    changes = 0;
    // Written through the new factory this write starts, before the watcher
    // has heard that the old one ended.
    personWrites(
        "BEGIN:VEVENT\r\nUID:after-end\r\nSUMMARY:Dentist\r\n"
        "DTSTART:20301101T090000Z\r\nDTEND:20301101T100000Z\r\nEND:VEVENT\r\n");
    ASSERT_TRUE(pumpUntil([&] { return changes > 0; }, seconds(30)));

    // Once every calendar is watched again (each reopened one reports once),
    // a change is reported as it comes.
    ASSERT_TRUE(pumpUntil([&] { return watchingEveryCalendar(watcher); }, seconds(30)));
    changes = 0;
    personRemoves("after-end");
    EXPECT_TRUE(pumpUntil([&] { return changes > 0; }, seconds(30)));
}

// A calendar factory that cannot start (a broken update) is asked again at a
// growing pace, and nothing is reported while nothing can be read; once it
// starts, the calendars are watched as before.
TEST_F(EdsCalendarAdapterTest, WatcherWaitsForACalendarFactoryThatCannotStart) {
    int changes = 0;
    EdsChangeWatcher watcher([&] { ++changes; });
    ASSERT_TRUE(pumpUntil([&] { return watchingEveryCalendar(watcher); }, seconds(30)));
    {
        edstest::CalendarFactoryBarred barred;
        ASSERT_TRUE(barred.ok()) << "the bus did not take the barring service";
        ASSERT_TRUE(edstest::endCalendarFactory()) << "no calendar factory of this bus ran";
        changes = 0;
        ASSERT_TRUE(pumpUntil([&] { return !watcher.watching(calendar_); }, seconds(30)));
        // Meanwhile the opens after half a second, a second and two fail.
        pumpUntil([] { return false; }, seconds(4));
        EXPECT_EQ(changes, 0);
        EXPECT_FALSE(watcher.watching(calendar_));
    }
    // The next open starts the factory.
    ASSERT_TRUE(pumpUntil([&] { return watchingEveryCalendar(watcher); }, seconds(60)));
    EXPECT_GT(changes, 0) << "what may have changed meanwhile is not reported";
    changes = 0;
    personWrites(
        "BEGIN:VEVENT\r\nUID:after-start\r\nSUMMARY:Dentist\r\n"
        "DTSTART:20301102T090000Z\r\nDTEND:20301102T100000Z\r\nEND:VEVENT\r\n");
    EXPECT_TRUE(pumpUntil([&] { return changes > 0; }, seconds(30)));
}

// The self-check's clean-up removes only what its run made.
TEST_F(EdsCalendarAdapterTest, SelfcheckCleanupRemovesOnlyTheRunsOwn) {
    const std::string prefix = "Tovren QA " + makeUuid();
    const std::string device = "DEV-RUN";
    const std::string now = CalendarISO::string(systemNow() + hours(2));
    const std::string later = CalendarISO::string(systemNow() + hours(3));
    const auto ical = [](const std::string& uid, const std::string& title, const std::string& from,
                         const std::string& to, const std::string& url = "") {
        const auto compact = [](std::string t) {
            std::erase(t, '-');
            std::erase(t, ':');
            return t;
        };
        return "BEGIN:VEVENT\r\nUID:" + uid + "\r\nSUMMARY:" + title +
               "\r\nDTSTART:" + compact(from) + "\r\nDTEND:" + compact(to) + "\r\n" +
               (url.empty() ? "" : "URL:" + url + "\r\n") + "END:VEVENT\r\n";
    };
    const auto exists = [](const std::string& id) {
        GObjectPtr<ESourceRegistry> registry(e_source_registry_new_sync(nullptr, nullptr));
        GObjectPtr<ESource> source(e_source_registry_ref_source(registry.get(), id.c_str()));
        return static_cast<bool>(source);
    };

    // The self-check's own lines; the desktop's libraries may add warnings of
    // their own to stderr while the machine is busy.
    const auto ownLines = [](const std::string& captured) {
        std::string own;
        std::istringstream lines(captured);
        for (std::string line; std::getline(lines, line);)
            if (line.starts_with("EventKit")) own += line + "\n";
        return own;
    };

    // Gone already: true, without a line.
    testing::internal::CaptureStderr();
    EXPECT_TRUE(CalendarSelfcheck::cleanup("no-such-calendar", prefix, device));
    EXPECT_EQ(ownLines(testing::internal::GetCapturedStderr()), "");

    // Another title: false, nothing touched.
    personWrites(ical("theirs-1", prefix + " look-alike", now, later));
    EXPECT_FALSE(CalendarSelfcheck::cleanup(calendar_, prefix, device));
    EXPECT_TRUE(seen(calendar_ + "/theirs-1"));
    EXPECT_TRUE(exists(calendar_));

    // The run's calendar, also holding a person's event from 1950: the run's
    // events go (by title and by mark), the person's and the calendar stay.
    EdsCalendarAdapter runAdapter(prefix);
    calendar_ = runAdapter.calendarForWriting("local-stub", std::nullopt, false);
    personWrites(ical("run-title", prefix + " task", now, later));
    personWrites(ical("run-mark", "Renamed by a person", now, later,
                      Mark::timebox(device, "task", "session")));
    personWrites(ical("person-1950", "Grandparents' wedding", "1950-06-01T10:00:00Z",
                      "1950-06-01T11:00:00Z"));
    testing::internal::CaptureStderr();
    EXPECT_FALSE(CalendarSelfcheck::cleanup(calendar_, prefix, device));
    EXPECT_EQ(ownLines(testing::internal::GetCapturedStderr()),
              "EventKit QA calendar " + calendar_ + " retained because it contains other events\n");
    EXPECT_FALSE(seen(calendar_ + "/run-title"));
    EXPECT_FALSE(seen(calendar_ + "/run-mark"));
    EXPECT_TRUE(seen(calendar_ + "/person-1950"));
    EXPECT_TRUE(exists(calendar_));

    // With only the run's events left, the calendar goes.
    personRemoves("person-1950");
    personWrites(ical("run-again", prefix + " meeting", now, later));
    testing::internal::CaptureStderr();
    EXPECT_TRUE(CalendarSelfcheck::cleanup(calendar_, prefix, device));
    EXPECT_EQ(ownLines(testing::internal::GetCapturedStderr()),
              "EventKit selfcheck: isolated calendar removed\n");
    EXPECT_FALSE(exists(calendar_));
}

}  // namespace
}  // namespace tovren
