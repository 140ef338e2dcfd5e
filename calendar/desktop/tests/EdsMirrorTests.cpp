// The calendar engine's passes over the desktop store adapter and a real
// Evolution Data Server (EdsTestSession.h): what a person sees in their
// calendar programs, and what the engine reads back, pass after pass.
#include <gtest/gtest.h>
#include <libecal/libecal.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "calendar/desktop/EdsCalendarAdapter.h"
#include "calendar/desktop/tests/EdsTestSession.h"
#include "calendar/engine/CalendarEngine.h"
#include "calendar/engine/CalendarFailure.h"
#include "calendar/engine/CalendarISO.h"
#include "calendar/engine/MemoryCalendarFileStore.h"
#include "support/Clock.h"
#include "testkit/ScopedVariable.h"

namespace tovren {
namespace {

SystemTime utc(const std::string& iso) { return *CalendarISO::parse(iso); }

struct Box {
    std::string start;
    std::string end;
};

// The desktop store as the engine sees it, counting the reads of a window
// of days (events(from:to:)); everything else is passed through.
class CountingStore final : public CalendarAdapter {
public:
    explicit CountingStore(std::shared_ptr<CalendarAdapter> store) : store_(std::move(store)) {}
    int windowReads() const { return windowReads_; }

    std::vector<RawEventRecord> events(SystemTime from, SystemTime to,
                                       const std::vector<std::string>& calendarIds) override {
        ++windowReads_;
        return store_->events(from, to, calendarIds);
    }
    std::string createEvent(const std::string& calendarId, const std::string& title,
                            SystemTime start, SystemTime end) override {
        return store_->createEvent(calendarId, title, start, end);
    }
    std::string updateEvent(const std::string& itemId, const std::string& calendarId,
                            const std::string& identity, const std::string& title, SystemTime start,
                            SystemTime end) override {
        return store_->updateEvent(itemId, calendarId, identity, title, start, end);
    }
    void deleteEvent(const std::string& itemId, const std::string& calendarId,
                     const std::string& identity) override {
        store_->deleteEvent(itemId, calendarId, identity);
    }
    CalendarAccess access() override { return store_->access(); }
    void requestAccess(std::function<void()> completion) override {
        store_->requestAccess(std::move(completion));
    }
    void reset() override { store_->reset(); }
    std::vector<MacCalendar> calendars() override { return store_->calendars(); }
    std::optional<RawEventRecord> resolveItem(const std::string& itemId) override {
        return store_->resolveItem(itemId);
    }
    std::vector<RawEventRecord> events(const std::string& externalUid) override {
        return store_->events(externalUid);
    }
    std::string calendarForWriting(const std::string& sourceId,
                                   const std::optional<std::string>& preferredId,
                                   bool registered) override {
        return store_->calendarForWriting(sourceId, preferredId, registered);
    }
    std::map<std::string, std::string> sourcesForWriting() override {
        return store_->sourcesForWriting();
    }
    std::string upsert(const std::optional<std::string>& itemId, const std::string& calendarId,
                       const std::string& mark, const std::string& ownerDeviceId,
                       const MirrorValues& values) override {
        return store_->upsert(itemId, calendarId, mark, ownerDeviceId, values);
    }
    void remove(const std::string& itemId, const std::string& calendarId, const std::string& mark,
                const std::string& ownerDeviceId) override {
        store_->remove(itemId, calendarId, mark, ownerDeviceId);
    }
    void commit() override { store_->commit(); }
    std::string focus(const std::string& calendarId, const std::string& mark,
                      const std::string& ownerDeviceId, const std::string& title, SystemTime start,
                      SystemTime end) override {
        return store_->focus(calendarId, mark, ownerDeviceId, title, start, end);
    }
    void removeCalendarIfEmpty(const std::string& calendarId) override {
        store_->removeCalendarIfEmpty(calendarId);
    }
    std::vector<std::string> ownMarkedIDs(
        const std::string& calendarId, const std::string& deviceId,
        const std::map<std::string, std::string>& identities) override {
        return store_->ownMarkedIDs(calendarId, deviceId, identities);
    }
    void deleteOwn(const std::string& itemId, const std::string& calendarId,
                   const std::string& deviceId, const std::string& identity) override {
        store_->deleteOwn(itemId, calendarId, deviceId, identity);
    }
    void takeOver(const std::string& itemId, const std::string& calendarId,
                  const std::string& identity, const Mark& from, const Mark& to) override {
        store_->takeOver(itemId, calendarId, identity, from, to);
    }

private:
    std::shared_ptr<CalendarAdapter> store_;
    int windowReads_ = 0;
};

// One engine writing into a calendar of its own, at a chosen moment in the
// zone the machine runs in ($TZ).
class Mirror {
public:
    Mirror(const std::string& title, SystemTime now) : clock_(now) {
        adapter_ = std::make_shared<EdsCalendarAdapter>(title);
        counting_ = std::make_shared<CountingStore>(adapter_);
        calendar_ = adapter_->calendarForWriting("local-stub", std::nullopt, false);
        CalendarFile document(kMachine);
        document.lastAccess = CalendarAccess::full;
        document.write.on = true;
        document.write.account = "local";
        document.write.calendarId = calendar_;
        document.write.sourceId = "local-stub";
        document.registered.push_back(RegisteredCalendar{calendar_, "local-stub", true});
        files_->setBytes(document.encode());
        engine_ = std::make_unique<CalendarEngine>(
            counting_, files_, kMachine, title,
            CalendarEnvironment{&clock_, [] { return std::string(std::getenv("TZ")); }});
    }

    // The page's whole plan, sent with the tokens of the state it last saw.
    Json sync(const std::vector<Box>& boxes, const std::string& prefix = "task") {
        std::vector<TimeboxItem> items;
        for (std::size_t i = 0; i < boxes.size(); ++i) {
            const std::string task = prefix + "-" + std::to_string(i);
            items.push_back({task + "/s", task, "s", "Box " + task, boxes[i].start, boxes[i].end});
        }
        return engine_->sync(engine_->epoch(), ++rev_, engine_->file().stateId, seenChangeSeq_,
                             items, "busy", 10);
    }
    // What the page knows of the change feed: everything up to now.
    void catchUp() { seenChangeSeq_ = engine_->file().changeSeq; }

    CalendarEngine& engine() { return *engine_; }
    EdsCalendarAdapter& adapter() { return *adapter_; }
    // The engine's reads of a window of days so far.
    int windowReads() const { return counting_->windowReads(); }
    const std::string& calendar() const { return calendar_; }

private:
    static constexpr const char* kMachine = "MIRROR-MACHINE";
    FakeClock clock_;
    std::shared_ptr<EdsCalendarAdapter> adapter_;
    std::shared_ptr<CountingStore> counting_;
    std::shared_ptr<MemoryCalendarFileStore> files_ = std::make_shared<MemoryCalendarFileStore>();
    std::unique_ptr<CalendarEngine> engine_;
    std::string calendar_;
    std::int64_t rev_ = 0;
    std::int64_t seenChangeSeq_ = 0;
};

// Every stored component of a calendar as another program reads it, by UID
// and recurrence: the text that was written, to tell whether a pass wrote.
std::map<std::string, std::string> storedTexts(const std::string& calendarId) {
    std::map<std::string, std::string> out;
    auto client = edstest::openCalendar(calendarId);
    if (!client) return out;
    GSList* list = nullptr;
    if (!e_cal_client_get_object_list_sync(client.get(), "#t", &list, nullptr, nullptr)) return out;
    for (GSList* l = list; l; l = l->next) {
        auto* component = static_cast<ICalComponent*>(l->data);
        GCharPtr text(i_cal_component_as_ical_string(component));
        out[std::string(i_cal_component_get_uid(component))] = text.get();
    }
    g_slist_free_full(list, g_object_unref);
    return out;
}

// The occurrences another client (GNOME Calendar, Evolution) shows in a
// window, as instants, by the title of each event.
std::multimap<std::string, Box> shownElsewhere(const std::string& calendarId, SystemTime from,
                                               SystemTime to) {
    std::multimap<std::string, Box> shown;
    auto client = edstest::openCalendar(calendarId);
    if (!client) return shown;
    e_cal_client_set_default_timezone(client.get(),
                                      i_cal_timezone_get_builtin_timezone(std::getenv("TZ")));
    const auto seconds = [](SystemTime t) {
        return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
    };
    e_cal_client_generate_instances_sync(
        client.get(), seconds(from), seconds(to), nullptr,
        [](ICalComponent* component, ICalTime* start, ICalTime* end, gpointer data, GCancellable*,
           GError**) -> gboolean {
            const auto instant = [](ICalTime* t) {
                ICalTimezone* zone = i_cal_time_get_timezone(t);
                return CalendarISO::string(
                    SystemTime(std::chrono::seconds(i_cal_time_as_timet_with_zone(
                        t, zone ? zone : i_cal_timezone_get_utc_timezone()))));
            };
            static_cast<std::multimap<std::string, Box>*>(data)->emplace(
                i_cal_component_get_summary(component), Box{instant(start), instant(end)});
            return TRUE;
        },
        &shown);
    return shown;
}

class EdsMirrorTest : public edstest::SessionTest {
protected:
    std::string title() { return "Tovren Mirror " + std::to_string(++counter_); }
    static inline int counter_ = 0;
};

// Timeboxes on the days the clocks change keep their instant and length: in
// the store, in what other calendar programs show, and in what the engine
// reads back; so the engine sees no change a person never made, and the
// page's next plan is not refused as stale.
TEST_F(EdsMirrorTest, TimeboxesOnTheDaysTheClocksChangeKeepTheirInstants) {
    struct Day {
        const char* zone;
        const char* now;  // the day before, in the engine's clock
        std::vector<Box> boxes;
    } days[] = {
        // The hour skipped in spring (02:00-03:00 local), and a box before it.
        {"Europe/Berlin",
         "2026-03-28T12:00:00Z",
         {{"2026-03-29T00:30:00Z", "2026-03-29T01:30:00Z"},
          {"2026-03-29T00:10:00Z", "2026-03-29T00:35:00Z"}}},
        // The hour repeated in autumn (02:00-03:00 local twice): across the
        // change, in its first and in its second pass.
        {"Europe/Berlin",
         "2026-10-24T12:00:00Z",
         {{"2026-10-25T00:30:00Z", "2026-10-25T01:30:00Z"},
          {"2026-10-25T00:10:00Z", "2026-10-25T00:40:00Z"},
          {"2026-10-25T01:10:00Z", "2026-10-25T01:40:00Z"}}},
        // The other half of the world: summer time ends in April and starts
        // in October.
        {"Australia/Sydney",
         "2026-04-03T12:00:00Z",
         {{"2026-04-04T15:30:00Z", "2026-04-04T16:30:00Z"}}},
        {"Australia/Sydney",
         "2026-10-03T00:00:00Z",
         {{"2026-10-03T15:30:00Z", "2026-10-03T16:30:00Z"}}},
    };
    for (const Day& day : days) {
        SCOPED_TRACE(std::string(day.zone) + " " + day.now);
        testkit::ScopedVariable zone("TZ", day.zone);
        Mirror mirror(title(), utc(day.now));
        ASSERT_EQ(mirror.sync(day.boxes), (Json{{"ok", true}}));
        mirror.catchUp();

        const SystemTime from = utc(day.now) - std::chrono::hours(24);
        const SystemTime to = utc(day.now) + std::chrono::hours(72);
        std::map<std::string, Box> read;
        for (const RawEventRecord& record :
             mirror.adapter().events(from, to, {mirror.calendar()})) {
            read[*record.event.title] = {CalendarISO::string(record.event.start),
                                         CalendarISO::string(record.event.end)};
            auto again = mirror.adapter().resolveItem(record.event.itemId);
            ASSERT_TRUE(again);
            EXPECT_EQ(again->event.start, record.event.start) << *record.event.title;
            EXPECT_EQ(again->event.end, record.event.end) << *record.event.title;
        }
        const auto elsewhere = shownElsewhere(mirror.calendar(), from, to);
        ASSERT_EQ(read.size(), day.boxes.size());
        ASSERT_EQ(elsewhere.size(), day.boxes.size());
        for (std::size_t i = 0; i < day.boxes.size(); ++i) {
            const std::string title = "Box task-" + std::to_string(i);
            SCOPED_TRACE(title);
            EXPECT_EQ(read[title].start, day.boxes[i].start);
            EXPECT_EQ(read[title].end, day.boxes[i].end);
            auto shown = elsewhere.find(title);
            ASSERT_NE(shown, elsewhere.end());
            EXPECT_EQ(shown->second.start, day.boxes[i].start);
            EXPECT_EQ(shown->second.end, day.boxes[i].end);
        }

        // Nobody touched them: no change, and the page's next plan (the
        // same) is taken and writes nothing.
        const std::int64_t changes = mirror.engine().file().changeSeq;
        mirror.engine().detect();
        EXPECT_EQ(mirror.engine().file().changeSeq, changes);
        EXPECT_TRUE(mirror.engine().changes(0).empty());
        const auto before = storedTexts(mirror.calendar());
        try {
            EXPECT_EQ(mirror.sync(day.boxes), (Json{{"ok", true}}));
        } catch (const CalendarFailure& failure) {
            ADD_FAILURE() << "the next plan was refused: " << failure.code();
        }
        EXPECT_EQ(storedTexts(mirror.calendar()), before);
    }
}

// The calendar factory ending between two passes (killed, crashed, replaced
// by an update) costs the next pass nothing: it opens the calendar again and
// goes on, and no timebox is written twice.
TEST_F(EdsMirrorTest, APassAfterTheCalendarFactoryEndedOpensTheCalendarAgain) {
    testkit::ScopedVariable zone("TZ", "Europe/Berlin");
    Mirror mirror(title(), utc("2030-01-09T12:00:00Z"));
    std::vector<Box> boxes{{"2030-01-10T08:00:00Z", "2030-01-10T08:30:00Z"},
                           {"2030-01-10T09:00:00Z", "2030-01-10T09:30:00Z"},
                           {"2030-01-10T10:00:00Z", "2030-01-10T10:30:00Z"}};
    ASSERT_EQ(mirror.sync(boxes), (Json{{"ok", true}}));
    mirror.catchUp();

    struct Pass {
        const char* name;
        std::function<void()> run;
    } passes[] = {
        {"a plan with a moved and a new timebox",
         [&] {
             boxes[1] = {"2030-01-10T11:00:00Z", "2030-01-10T11:30:00Z"};
             boxes.push_back({"2030-01-10T12:00:00Z", "2030-01-10T12:30:00Z"});
             EXPECT_EQ(mirror.sync(boxes), (Json{{"ok", true}}));
         }},
        {"change detection", [&] { mirror.engine().detect(); }},
        {"the state the page shows", [&] { mirror.engine().state(); }},
        {"a meeting made from the page",
         [&] {
             const Json answer = mirror.engine().createEvent(
                 "7F0C2A8E-3B61-4D2F-9C55-0A1B2C3D4E5F", "Planning", utc("2030-01-10T14:00:00Z"),
                 utc("2030-01-10T15:00:00Z"), mirror.engine().file().rev);
             EXPECT_FALSE(answer.contains("error")) << answer.dump();
         }},
        {"the same plan again",
         [&] {
             EXPECT_EQ(mirror.sync(boxes), (Json{{"ok", true}}));
         }},
    };
    for (const Pass& pass : passes) {
        SCOPED_TRACE(pass.name);
        ASSERT_TRUE(edstest::endCalendarFactory()) << "no calendar factory of this bus ran";
        try {
            pass.run();
        } catch (const std::exception& error) {
            ADD_FAILURE() << "the pass failed: " << error.what();
        }
    }

    // Each timebox once, where the plan puts it; the meeting once.
    std::map<std::string, int> marked;
    std::multiset<std::string> starts;
    int meetings = 0;
    for (const RawEventRecord& record : mirror.adapter().events(
             utc("2030-01-10T00:00:00Z"), utc("2030-01-11T00:00:00Z"), {mirror.calendar()})) {
        if (record.event.mark) {
            ++marked[record.event.mark->taskId];
            starts.insert(CalendarISO::string(record.event.start));
        } else {
            ++meetings;
        }
    }
    EXPECT_EQ(marked, (std::map<std::string, int>{
                          {"task-0", 1}, {"task-1", 1}, {"task-2", 1}, {"task-3", 1}}));
    std::multiset<std::string> planned;
    for (const Box& box : boxes) planned.insert(box.start);
    EXPECT_EQ(starts, planned);
    EXPECT_EQ(meetings, 1);
    EXPECT_TRUE(mirror.engine().changes(0).empty());
}

// A plan larger than one batch reads the calendar's days ahead once for
// all its batches, and a plan that changes nothing reads nothing: each
// read of the days is the calendar factory's longest answer.
TEST_F(EdsMirrorTest, APlanIsWrittenWithOneReadOfTheDaysAhead) {
    testkit::ScopedVariable zone("TZ", "Europe/Berlin");
    Mirror mirror(title(), utc("2030-01-09T12:00:00Z"));
    std::vector<Box> boxes;
    const SystemTime first = utc("2030-01-10T06:00:00Z");
    for (std::size_t i = 0; i <= CalendarEngine::batchLimit; ++i) {
        const SystemTime start = first + std::chrono::minutes(30 * i);
        boxes.push_back(
            {CalendarISO::string(start), CalendarISO::string(start + std::chrono::minutes(25))});
    }
    ASSERT_EQ(mirror.sync(boxes), (Json{{"ok", true}}));
    int batches = 1;
    for (; mirror.engine().hasPendingBatch() && batches < 10; ++batches)
        mirror.engine().continueBatch();
    EXPECT_EQ(batches, 2);
    EXPECT_EQ(mirror.windowReads(), 1);
    EXPECT_EQ(mirror.adapter()
                  .events(first, first + std::chrono::hours(24 * 6), {mirror.calendar()})
                  .size(),
              boxes.size());

    ASSERT_EQ(mirror.sync(boxes), (Json{{"ok", true}}));
    EXPECT_FALSE(mirror.engine().hasPendingBatch());
    EXPECT_EQ(mirror.windowReads(), 1);
}

}  // namespace
}  // namespace tovren
