/*
 * Sets up the state that engine tests start from and simulates the end of a process. A test may
 * seed a document, gets an engine from open() or openWriting(), drives it with sync() or through
 * the probe, then reads the outcome from the store or from the engine's document. The store and
 * the file store outlive a single engine, so restart() can build a new one over the same calendars
 * and bytes. Engines are given the address of the world's clock and a callback into the world, so
 * the world must outlive them and must not be moved.
 */
#pragma once
// A calendar engine over an in-memory calendar store and state file, with a
// fixed clock and zone, for the engine's tests.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "calendar/engine/CalendarEngine.h"
#include "calendar/engine/CalendarFailure.h"
#include "calendar/engine/MemoryCalendarAdapter.h"
#include "calendar/engine/MemoryCalendarFileStore.h"
#include "support/Clock.h"
#include "support/Json.h"

namespace tovren {

// The text must parse, because the result is dereferenced without a check.
inline SystemTime at(const char* text) { return *iso8601::parse(text); }

// The failure a call ends with; a test failure when it ends otherwise.
inline std::optional<CalendarFailure::Case> failureCase(const std::function<void()>& call) {
    try {
        call();
    } catch (const CalendarFailure& failure) {
        return failure.value();
    }
    // A normal return gives nullopt, which equals no Case, so an EXPECT_EQ on the expected case
    // fails. Exceptions of other types pass through to the test framework.
    return std::nullopt;
}

// Reaches the engine's private steps, so that each can be tested on its own.
class CalendarEngineProbe {
public:
    // Returns a mutable reference to the engine's live document, so a test can create a state
    // directly. The edit itself saves nothing.
    static CalendarFile& file(CalendarEngine& e) { return e.file_; }
    static void setAsking(CalendarEngine& e, bool asking) { e.asking_ = asking; }
    static void recoverJournal(CalendarEngine& e) { e.recoverJournal(); }
    static std::optional<RawEventRecord> find(CalendarEngine& e,
                                              const std::optional<std::string>& itemId,
                                              const std::string& mark,
                                              const std::string& calendarId,
                                              bool allowUnregistered) {
        return e.findByMarkOrID(itemId, mark, calendarId, allowUnregistered);
    }
    static void recordChange(CalendarEngine& e, const std::string& key, const MapEntry& entry,
                             const std::optional<MirrorTime>& observed,
                             const std::optional<std::string>& title) {
        e.recordChange(key, entry, observed, title);
    }
    static void stopManagingRecurring(CalendarEngine& e, const std::string& key) {
        e.stopManagingRecurring(key);
    }
    static bool hasUnackedChange(CalendarEngine& e, const std::string& key) {
        return e.hasUnackedChange(key);
    }
    static void recoverTarget(CalendarEngine& e, const std::vector<MacCalendar>& calendars) {
        e.recoverTarget(calendars);
    }
    static bool reconcile(CalendarEngine& e, const std::map<std::string, TimeboxItem>& items,
                          const std::string& availability,
                          const std::optional<std::set<std::string>>& allowedDeletes,
                          bool deletionsOnly) {
        // The third argument is fixed to nullopt, so a test cannot vary it through the probe.
        return e.reconcile(items, availability, std::nullopt, allowedDeletes, deletionsOnly);
    }
    static bool hasRunningSet(CalendarEngine& e) { return e.runningSet_.has_value(); }
    static bool hasPendingSet(CalendarEngine& e) { return e.pendingSet_.has_value(); }
    static void detectMeetings(CalendarEngine& e) { e.detectMeetings(); }
    static void recoverMeetings(CalendarEngine& e) { e.recoverMeetings(); }
    static void persist(CalendarEngine& e) { e.persist(); }
};

struct EngineWorld {
    static constexpr const char* hardware = "HW-1";
    static constexpr const char* writeCalendar = "cal-tovren";

    FakeClock clock{at("2026-03-20T09:00:00Z")};
    std::string zone = "Europe/Berlin";
    // One switch serves both the store and the file store. It is declared before them because
    // their initializers read it.
    std::shared_ptr<CrashSwitch> crash = std::make_shared<CrashSwitch>();
    std::shared_ptr<MemoryCalendarAdapter> store =
        std::make_shared<MemoryCalendarAdapter>("Tovren", crash);
    std::shared_ptr<MemoryCalendarFileStore> files =
        std::make_shared<MemoryCalendarFileStore>(crash);

    EngineWorld() {
        store->setClock(&clock);
        store->addSource({"src-local", "On My Mac", "local"});
        store->addCalendar({writeCalendar, "Tovren", "src-local", "local"});
        store->addCalendar({"cal-home", "Home", "src-local", "local"});
    }

    // A document of this machine that writes into the Tovren calendar.
    static CalendarFile writingDocument() {
        // The calendar, source and account values repeat what the constructor gave the store, so
        // they have to change together. Each call returns a fresh value that a test can alter
        // before passing it to seed().
        CalendarFile f(hardware);
        f.lastAccess = CalendarAccess::full;
        f.write.on = true;
        f.write.account = "local";
        f.write.calendarId = writeCalendar;
        f.write.sourceId = "src-local";
        f.registered.push_back(RegisteredCalendar{writeCalendar, "src-local", true});
        return f;
    }

    void seed(const CalendarFile& document) { files->setBytes(document.encode()); }

    std::unique_ptr<CalendarEngine> open() {
        // The callback reads the member whenever it is called, so a test can change zone while an
        // engine exists.
        return std::make_unique<CalendarEngine>(
            store, files, hardware, "Tovren", CalendarEnvironment{&clock, [this] { return zone; }});
    }

    // An engine writing into the Tovren calendar, over `document` when given.
    std::unique_ptr<CalendarEngine> openWriting() {
        // Seeds only when there are no bytes yet: a document that the test seeded itself, or that
        // an earlier engine saved, is kept.
        if (!files->bytes()) seed(writingDocument());
        return open();
    }

    // A simulated process end and a new engine over the bytes left behind.
    std::unique_ptr<CalendarEngine> restart() {
        // The switch is cleared before open() because the new engine works on the same store and
        // files. In `engine = world.restart()` the old engine is destroyed only after the new one
        // has been built.
        store->restart();
        crash->tripped = false;
        return open();
    }

    static TimeboxItem item(const std::string& task, const std::string& session,
                            const std::string& title, const std::string& start,
                            const std::string& end) {
        // The first field joins task and session, so "T1" and "s1" give "T1/s1", the key form that
        // marked() compares with.
        return TimeboxItem{task + "/" + session, task, session, title, start, end};
    }

    // A sync on the engine's current tokens.
    static Json sync(CalendarEngine& engine, std::int64_t rev,
                     const std::vector<TimeboxItem>& items,
                     const std::string& availability = "busy",
                     std::optional<std::int64_t> reminderMin = std::nullopt);

    // A marked timebox event of `deviceId` in `calendar`, as another machine
    // or an earlier write left it.
    std::string addTimebox(const std::string& deviceId, const std::string& task,
                           const std::string& start, const std::string& end,
                           const std::string& calendar = writeCalendar) {
        MemoryCalendarAdapter::Event e;
        e.calendarId = calendar;
        e.title = "Timebox " + task;
        e.start = at(start.c_str());
        e.end = at(end.c_str());
        // The session is fixed to "s", so for task "T1" the key to ask marked() for is "T1/s".
        e.url = Mark::timebox(deviceId, task, "s");
        return store->addEvent(e);
    }

    // The events of the write calendar carrying this device's timebox mark
    // for `key`.
    std::vector<MemoryCalendarAdapter::Event> marked(const CalendarEngine& engine,
                                                     const std::string& key) const {
        std::vector<MemoryCalendarAdapter::Event> out;
        for (const auto& e : store->eventsIn(writeCalendar)) {
            if (!e.url) continue;
            auto mark = Mark::parse(*e.url);
            // The device id is compared too, so another machine's timebox with the same key is
            // left out. A mark without a session is skipped before the session is dereferenced.
            if (mark && mark->deviceId == engine.file().deviceId && mark->sessionUid &&
                mark->taskId + "/" + *mark->sessionUid == key) {
                out.push_back(e);
            }
        }
        return out;
    }
};

}  // namespace tovren
