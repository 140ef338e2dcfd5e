// The bridge over the in-memory store, on manual queues and a fake clock:
// nothing here waits on wall time except the access answer from another
// thread.
#include "calendar/desktop/CalendarBridge.h"

#include <gtest/gtest.h>

#include <gio/gio.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "calendar/desktop/DesktopCalendarHost.h"

#include "calendar/engine/CalendarFile.h"
#include "calendar/engine/MemoryCalendarAdapter.h"
#include "calendar/engine/MemoryCalendarFileStore.h"
#include "support/Clock.h"
#include "support/FileStamp.h"
#include "support/SerialQueue.h"
#include "testkit/TempFolder.h"

namespace tovren {
namespace {

using std::chrono::milliseconds;
constexpr const char* kOrigin = "http://127.0.0.1:55180";
constexpr const char* kUuidA = "0B0A2E4C-51C5-4C9B-9E37-2C4E8A1F0D11";
constexpr const char* kUuidB = "7D3F1B22-8E4A-4C10-B5D6-9A0C3E2F4B55";

struct Answer {
    std::optional<Json> result;
    std::optional<std::string> error;
};

struct BridgeWorld {
    FakeClock clock{*CalendarISO_parse("2026-03-20T09:00:00Z")};
    ManualQueue main;
    std::shared_ptr<ManualQueue> calendar = std::make_shared<ManualQueue>();
    std::shared_ptr<MemoryCalendarAdapter> store =
        std::make_shared<MemoryCalendarAdapter>("Tovren");
    std::shared_ptr<MemoryCalendarFileStore> files = std::make_shared<MemoryCalendarFileStore>();
    std::string pageUrl = std::string(kOrigin) + "/app";
    std::vector<std::int64_t> pokes;
    bool factoryFails = false;
    std::shared_ptr<CalendarBridge> bridge;

    static std::optional<SystemTime> CalendarISO_parse(const char* text) {
        return iso8601::parse(text);
    }

    explicit BridgeWorld(bool writing = true) {
        store->setClock(&clock);
        store->addSource({"src-local", "On My Mac", "local"});
        store->addCalendar({"cal-tovren", "Tovren", "src-local", "local"});
        if (writing) {
            CalendarFile f("HW-1");
            f.lastAccess = CalendarAccess::full;
            f.write.on = true;
            f.write.account = "local";
            f.write.calendarId = "cal-tovren";
            f.write.sourceId = "src-local";
            f.registered.push_back(RegisteredCalendar{"cal-tovren", "src-local", true});
            files->setBytes(f.encode());
        }
    }

    void start() {
        CalendarBridge::Setup setup;
        setup.adapterFactory = [this]() -> std::shared_ptr<CalendarAdapter> {
            if (factoryFails) throw std::runtime_error("no store");
            return store;
        };
        setup.fileStore = files;
        setup.hardwareUuid = "HW-1";
        setup.allowedOrigin = kOrigin;
        setup.calendarTitle = "Tovren";
        setup.mainQueue = &main;
        setup.calendarQueue = calendar;
        setup.clock = &clock;
        setup.environment = CalendarEnvironment{&clock, [] { return std::string("UTC"); }};
        bridge = CalendarBridge::make(std::move(setup));
        bridge->attachPage([this]() -> std::optional<std::string> { return pageUrl; },
                           [this](std::int64_t n) { pokes.push_back(n); });
        settle();
    }

    void settle() {
        for (int i = 0; i < 10 && (calendar->runUntilIdle() + main.runUntilIdle()) > 0; ++i) {
        }
    }
    // An outside change of the store, taken in at the current time.
    void change() {
        bridge->storeChanged();
        settle();
    }
    // Moves virtual time on both the clock and the calendar queue.
    void advance(milliseconds by) {
        clock.advance(by);
        calendar->advance(by);
        settle();
    }

    std::shared_ptr<Answer> send(const Json& message, bool mainFrame = true,
                                 const std::string& origin = kOrigin) {
        auto answer = std::make_shared<Answer>();
        bridge->receive(message, mainFrame, origin,
                        [answer](std::optional<Json> result, std::optional<std::string> error) {
                            EXPECT_FALSE(answer->result || answer->error) << "answered twice";
                            answer->result = std::move(result);
                            answer->error = std::move(error);
                        });
        return answer;
    }
    // Sends a message from the page and lets both queues run.
    std::shared_ptr<Answer> ask(const Json& message) {
        auto answer = send(message);
        settle();
        return answer;
    }
    // How many events the application's calendar holds.
    std::size_t written() { return store->eventsIn("cal-tovren").size(); }
    Json state() {
        auto a = send({{"v", 1}, {"op", "getState"}});
        settle();
        EXPECT_TRUE(a->result) << a->error.value_or("");
        return a->result.value_or(Json());
    }
};

const Json kGetState = {{"v", 1}, {"op", "getState"}};

TEST(CalendarBridgeTest, UntrustedOrMalformedMessagesAreRefusedAtOnce) {
    BridgeWorld w;
    w.start();
    struct Case {
        const char* name;
        Json message;
        bool mainFrame;
        std::string origin;
    } cases[] = {
        {"subframe", kGetState, false, kOrigin},
        {"other origin", kGetState, true, "http://127.0.0.1:8080"},
        {"localhost", kGetState, true, "http://localhost:55180"},
        {"unknown op", {{"v", 1}, {"op", "drop"}}, true, kOrigin},
        {"wrong version", {{"v", 2}, {"op", "getState"}}, true, kOrigin},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto a = w.send(c.message, c.mainFrame, c.origin);
        EXPECT_EQ(a->error, "invalid") << "answered before any queue ran";
    }
    // A page that left the allowed origin is not trusted either.
    w.pageUrl = "https://example.org/";
    EXPECT_EQ(w.send(kGetState)->error, "invalid");
}

TEST(CalendarBridgeTest, RepliesWaitForTheQueueAndNavigationWithholdsSuccess) {
    BridgeWorld w;
    w.start();
    auto a = w.send(kGetState);
    EXPECT_FALSE(a->result || a->error) << "the engine answers on its queue";
    w.settle();
    ASSERT_TRUE(a->result);
    EXPECT_EQ((*a->result)["access"], "full");

    // The command runs, but its success reaches a page that is gone.
    const Json options = {
        {"v", 1}, {"op", "setOptions"}, {"focusEvents", true}, {"expectRev", 0}, {"opId", kUuidA}};
    auto b = w.send(options);
    w.calendar->runUntilIdle();
    w.bridge->navigationStarted();
    w.settle();
    EXPECT_EQ(b->error, "invalid");
    EXPECT_EQ(w.state()["focusEvents"], true) << "the engine's change stays";

    // Failures travel regardless of navigation: stale settings as an object
    // with the state, the other codes bare.
    auto c = w.send({{"v", 1},
                     {"op", "setOptions"},
                     {"focusEvents", false},
                     {"expectRev", 0},
                     {"opId", kUuidB}});
    w.bridge->navigationStarted();
    w.settle();
    ASSERT_TRUE(c->result);
    EXPECT_EQ((*c->result)["error"], "stale-settings");
    EXPECT_EQ((*c->result)["state"]["rev"], 1);
    auto d = w.send({{"v", 1},
                     {"op", "ackChanges"},
                     {"stateId", "unknown"},
                     {"upTo", 0},
                     {"opId", "3C9E7A10-2B4D-4E6F-8A1B-5C7D9E0F1A2B"}});
    w.settle();
    EXPECT_EQ(d->error, "stale");
    auto e = w.send({{"v", 1},
                     {"op", "ackChanges"},
                     {"stateId", 7},
                     {"upTo", 0},
                     {"opId", "4C9E7A10-2B4D-4E6F-8A1B-5C7D9E0F1A2B"}});
    w.settle();
    EXPECT_EQ(e->error, "invalid");
}

TEST(CalendarBridgeTest, WithoutAnEngineEveryCommandIsAProblem) {
    BridgeWorld w;
    w.factoryFails = true;
    w.start();
    auto a = w.ask(kGetState);
    EXPECT_EQ(a->error, "problem");
}

TEST(CalendarBridgeTest, KnownOperationIdsReplayTheirReply) {
    BridgeWorld w;
    w.start();
    const Json options = {
        {"v", 1}, {"op", "setOptions"}, {"focusEvents", true}, {"expectRev", 0}, {"opId", kUuidA}};
    auto first = w.ask(options);
    ASSERT_TRUE(first->result);
    // Run again it would be stale (the revision moved); the receipt answers.
    auto again = w.ask(options);
    EXPECT_EQ(again->result, first->result);
    EXPECT_EQ(w.state()["rev"], 1);
}

// An edit of a meeting whose event a person deleted settles by dropping the
// meeting; the page hears "stale" on the error channel, and again when it
// sends the same command once more.
TEST(CalendarBridgeTest, AMeetingEditWhoseEventIsGoneFailsStaleAlsoOnReplay) {
    BridgeWorld w;
    w.start();
    auto created = w.ask({{"v", 1},
                          {"op", "createEvent"},
                          {"event",
                           {{"title", "Planning"},
                            {"start", "2026-03-21T10:00:00Z"},
                            {"end", "2026-03-21T11:00:00Z"}}},
                          {"expectRev", 0},
                          {"opId", kUuidA}});
    ASSERT_TRUE(created->result) << created->error.value_or("");
    w.store->personDelete((*created->result)["eventId"].get<std::string>());

    const Json update = {
        {"v", 1},
        {"op", "updateMeeting"},
        {"meetingId", kUuidA},
        {"event",
         {{"title", "Moved"}, {"start", "2026-03-21T12:00:00Z"}, {"end", "2026-03-21T13:00:00Z"}}},
        {"expectedRevision", 1},
        {"expectRev", 0},
        {"opId", kUuidB}};
    for (const char* attempt : {"command", "replay"}) {
        SCOPED_TRACE(attempt);
        auto answer = w.ask(update);
        EXPECT_FALSE(answer->result) << answer->result->dump();
        EXPECT_EQ(answer->error, "stale");
    }
    EXPECT_TRUE(w.state()["meetings"].empty());
}

TEST(CalendarBridgeTest, AccessAnsweredOnAnotherThreadFinishesOnTheQueueAndPokes) {
    BridgeWorld w(false);
    w.store->setAccess(CalendarAccess::notAsked);
    w.start();
    auto a = w.ask({{"v", 1}, {"op", "requestAccess"}, {"opId", kUuidA}});
    ASSERT_TRUE(a->result);
    EXPECT_EQ((*a->result)["access"], "asking");
    ASSERT_TRUE(w.store->accessRequestOpen());
    const auto pokesBefore = w.pokes.size();

    std::thread person([&] { w.store->answerAccessRequest(CalendarAccess::full); });
    person.join();
    w.calendar->runUntilIdleOrWait(milliseconds(2000));
    w.settle();
    EXPECT_EQ(w.state()["access"], "full");
    EXPECT_GT(w.pokes.size(), pokesBefore);
}

TEST(CalendarBridgeTest, ChangePokesAreDebouncedButNeverLaterThanTwoSeconds) {
    BridgeWorld w;
    w.start();
    w.pokes.clear();
    w.change();
    w.advance(milliseconds(499));
    EXPECT_TRUE(w.pokes.empty());
    w.advance(milliseconds(1));
    EXPECT_EQ(w.pokes.size(), 1u);

    // Changes 400 ms apart: the poke waits, up to 2 s after the first.
    w.pokes.clear();
    for (int i = 0; i < 4; ++i) {
        w.change();
        w.advance(milliseconds(400));
        EXPECT_TRUE(w.pokes.empty()) << "change " << i;
    }
    // At 1.6 s: the quiet half second would end at 2.1 s, the cap at 2.0 s.
    w.change();
    w.advance(milliseconds(399));
    EXPECT_TRUE(w.pokes.empty());
    w.advance(milliseconds(1));
    EXPECT_EQ(w.pokes.size(), 1u);

    // No page on the allowed origin: no poke, the number stays.
    w.pageUrl = "https://example.org/";
    w.change();
    w.advance(milliseconds(500));
    EXPECT_EQ(w.pokes.size(), 1u);
}

// A plan of `count` timeboxes for 21 March, as the page sends it.
Json planOf(const Json& state, std::int64_t rev, int count) {
    Json items = Json::array();
    for (int i = 0; i < count; ++i) {
        const std::string task = "t" + std::to_string(i);
        items.push_back({{"key", task + "/s"},
                         {"taskId", task},
                         {"sessionUid", "s"},
                         {"title", "Box " + std::to_string(i)},
                         {"start", "2026-03-21T09:00:00Z"},
                         {"end", "2026-03-21T10:00:00Z"}});
    }
    return {{"v", 1},
            {"op", "syncTimeboxes"},
            {"epoch", state["epoch"]},
            {"rev", rev},
            {"stateId", state["stateId"]},
            {"basedOnChangeSeq", state["changeSeq"]},
            {"window", {{"from", "2026-03-20T00:00:00Z"}, {"to", "2026-03-27T00:00:00Z"}}},
            {"items", items},
            {"props", {{"availability", "busy"}, {"reminderMin", nullptr}}}};
}

TEST(CalendarBridgeTest, LongSyncContinuesEveryTwoSecondsUntilNavigationCancels) {
    BridgeWorld w;
    w.start();
    const Json state = w.state();
    auto a = w.ask(planOf(state, 1, 450));
    ASSERT_TRUE(a->result) << a->error.value_or("");
    EXPECT_EQ(w.written(), 200u);
    w.advance(milliseconds(1999));
    EXPECT_EQ(w.written(), 200u);
    w.advance(milliseconds(1));
    EXPECT_EQ(w.written(), 400u);
    // A navigation forgets the armed continuation.
    w.bridge->navigationStarted();
    w.settle();
    w.advance(milliseconds(4000));
    EXPECT_EQ(w.written(), 400u);
}

// The clock-set descriptor of the change monitor, set by hand.
class PipeClockSetSource final : public ClockSetSource {
public:
    PipeClockSetSource() { EXPECT_EQ(::pipe(pipe_), 0); }
    ~PipeClockSetSource() override {
        ::close(pipe_[0]);
        ::close(pipe_[1]);
    }
    int fd() const override { return pipe_[0]; }
    bool takeClockSet() override {
        char byte = 0;
        return ::read(pipe_[0], &byte, 1) == 1;
    }
    int writeEnd() const { return pipe_[1]; }

private:
    int pipe_[2] = {-1, -1};
};

TEST(CalendarBridgeTest, ZoneChangeWakeAndActivationResumeTheEngineAndPoke) {
    for (const bool withEngine : {true, false}) {
        SCOPED_TRACE(withEngine ? "with an engine" : "without an engine");
        BridgeWorld w;
        w.factoryFails = !withEngine;
        w.start();
        std::string itemId;
        if (withEngine) {
            const Json state = w.state();
            auto a = w.send(
                {{"v", 1},
                 {"op", "syncTimeboxes"},
                 {"epoch", state["epoch"]},
                 {"rev", 1},
                 {"stateId", state["stateId"]},
                 {"basedOnChangeSeq", state["changeSeq"]},
                 {"window", {{"from", "2026-03-20T00:00:00Z"}, {"to", "2026-03-27T00:00:00Z"}}},
                 {"items",
                  {{{"key", "t1/s"},
                    {"taskId", "t1"},
                    {"sessionUid", "s"},
                    {"title", "Write"},
                    {"start", "2026-03-21T09:00:00Z"},
                    {"end", "2026-03-21T10:00:00Z"}}}},
                 {"props", {{"availability", "busy"}, {"reminderMin", nullptr}}}});
            w.settle();
            ASSERT_TRUE(a->result) << a->error.value_or("");
            ASSERT_EQ(w.store->eventsIn("cal-tovren").size(), 1u);
            itemId = w.store->eventsIn("cal-tovren").front().itemId;
        }
        const auto changesMention = [&](const std::string& text) {
            auto a = w.ask({{"v", 1}, {"op", "changes"}, {"after", 0}});
            return a->result && a->result->dump().find(text) != std::string::npos;
        };

        testkit::TempFolder folder;
        const auto zoneFile = folder / "localtime";
        std::filesystem::create_symlink("/usr/share/zoneinfo/UTC", zoneFile);
        GMainContext* context = g_main_context_new();
        ManualQueue monitorTimers;
        auto clockSet = std::make_unique<PipeClockSetSource>();
        const int setClock = clockSet->writeEnd();
        SystemChangeMonitor::Options options;
        options.context = context;
        options.timers = &monitorTimers;
        options.clock = &w.clock;
        options.timeZone = [] { return std::string("UTC"); };
        options.timeZonePaths = {zoneFile.string()};
        options.clockSetSource = std::move(clockSet);
        options.watchSleep = false;
        // The bridge's handlers, counted so the test knows when they ran.
        auto handlers = calendarRefreshHandlers(w.bridge);
        int zoneChanges = 0;
        int clockSets = 0;
        handlers.timeZoneChanged = [&zoneChanges, inner = handlers.timeZoneChanged] {
            ++zoneChanges;
            if (inner) inner();
        };
        handlers.clockSet = [&clockSets, inner = handlers.clockSet] {
            ++clockSets;
            if (inner) inner();
        };
        auto monitor =
            std::make_unique<SystemChangeMonitor>(std::move(handlers), std::move(options));
        // Runs the monitor's context and the bridge's queues until `done`
        // holds. File events are real: told at once through inotify, and
        // within the polling period where the kernel gives no inotify
        // instance; three periods leave room for a loaded machine.
        const auto pumpUntil = [&](const std::function<bool()>& done) {
            GSource* tick = g_timeout_source_new(10);
            g_source_set_callback(
                tick, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr, nullptr);
            g_source_attach(tick, context);
            const auto deadline = std::chrono::steady_clock::now() + 3 * fileStampPollPeriod;
            while (!done() && std::chrono::steady_clock::now() < deadline)
                g_main_context_iteration(context, TRUE);
            g_source_destroy(tick);
            g_source_unref(tick);
            w.settle();
            return done();
        };
        w.pokes.clear();

        // A person renames the event; nothing tells the bridge but the zone.
        if (withEngine) w.store->personRetitle(itemId, "Renamed by a person");
        std::filesystem::create_symlink("/usr/share/zoneinfo/Asia/Tokyo", folder / "next");
        std::filesystem::rename(folder / "next", zoneFile);
        ASSERT_TRUE(pumpUntil([&] { return zoneChanges == 1; }));
        if (withEngine) {
            // The refresh pokes; the engine pokes too for the change it found.
            EXPECT_FALSE(w.pokes.empty());
            EXPECT_TRUE(changesMention("Renamed by a person"));
        } else {
            EXPECT_TRUE(w.pokes.empty());
        }

        // Setting the clock is not a reason to read the store again.
        const auto before = w.pokes.size();
        w.clock.set(w.clock.now() + std::chrono::seconds(5));
        ASSERT_EQ(::write(setClock, "x", 1), 1);
        ASSERT_TRUE(pumpUntil([&] { return clockSets == 1; }));
        EXPECT_EQ(w.pokes.size(), before);

        // The application becoming active, with nothing changed meanwhile:
        // one resume, one poke.
        w.bridge->refresh();
        w.settle();
        EXPECT_EQ(w.pokes.size(), withEngine ? before + 1 : 0u);
        if (withEngine) {
            w.store->personRetitle(itemId, "Renamed again");
            w.bridge->refresh();
            w.settle();
            EXPECT_TRUE(changesMention("Renamed again"));
        }
        monitor.reset();
        while (g_main_context_iteration(context, FALSE)) {
        }
        g_main_context_unref(context);
    }
}

TEST(CalendarBridgeTest, EachReplyBelongsToTheDocumentThatAskedInReceiptOrder) {
    BridgeWorld w;
    w.start();
    std::vector<std::string> order;
    const auto ask = [&](const std::string& name) {
        w.bridge->receive(kGetState, true, kOrigin,
                          [&order, name](std::optional<Json> result, std::optional<std::string>) {
                              order.push_back(name + (result ? ":ok" : ":invalid"));
                          });
    };
    // Two asked by the old document, one by the new: only the new one's
    // success is delivered, and every reply comes in the order asked.
    ask("first");
    ask("second");
    w.bridge->navigationStarted();
    ask("third");
    w.settle();
    EXPECT_EQ(order, (std::vector<std::string>{"first:invalid", "second:invalid", "third:ok"}));

    // A navigation after the reply was delivered changes nothing of it.
    order.clear();
    ask("fourth");
    w.settle();
    w.bridge->navigationStarted();
    w.settle();
    EXPECT_EQ(order, (std::vector<std::string>{"fourth:ok"}));
}

TEST(CalendarBridgeTest, AProblemTravelsAsAnObjectWithItsTextEvenAfterNavigation) {
    BridgeWorld w(false);
    // Two calendars with the application's title in the one local account:
    // the store cannot tell which is the application's own.
    w.store->addCalendar({"cal-tovren-2", "Tovren", "src-local", "local"});
    w.start();
    auto a = w.send({{"v", 1},
                     {"op", "setWrite"},
                     {"on", true},
                     {"account", "local"},
                     {"expectRev", w.state()["rev"]},
                     {"opId", kUuidA}});
    w.bridge->navigationStarted();
    w.settle();
    ASSERT_TRUE(a->result) << a->error.value_or("");
    EXPECT_FALSE(a->error);
    EXPECT_EQ((*a->result)["error"], "problem");
    // The text is the one the engine stored, as the state shows it.
    EXPECT_EQ((*a->result)["problem"], "several-tovren");
    EXPECT_EQ(w.state()["write"]["problem"], "several-tovren");
}

TEST(CalendarBridgeTest, ASecondPlanRearmsTheBatchAndAWipeDisarmsIt) {
    BridgeWorld w;
    w.start();
    Json state = w.state();
    auto first = w.ask(planOf(state, 1, 450));
    ASSERT_TRUE(first->result) << first->error.value_or("");
    EXPECT_EQ(w.written(), 200u);

    // 1.5 s later the page sends the plan again: the armed step is cancelled
    // and the next comes 2.0 s after the second plan, not after the first.
    w.advance(milliseconds(1500));
    auto second = w.ask(planOf(state, 2, 450));
    ASSERT_TRUE(second->result) << second->error.value_or("");
    const auto afterSecond = w.written();
    w.advance(milliseconds(1999));
    EXPECT_EQ(w.written(), afterSecond) << "the first arming fired at 2.0 s";
    w.advance(milliseconds(1));
    EXPECT_GT(w.written(), afterSecond);

    // A wipe while a step is armed: nothing runs on the queue afterwards.
    state = w.state();
    auto third = w.ask(planOf(state, 3, 900));
    ASSERT_TRUE(third->result) << third->error.value_or("");
    auto wiped = w.ask({{"v", 1}, {"op", "wipe"}, {"opId", kUuidB}});
    ASSERT_TRUE(wiped->result) << wiped->error.value_or("");
    EXPECT_EQ(w.calendar->advance(milliseconds(10000)), 0u) << "a batch step was still armed";
}

TEST(CalendarBridgeTest, AnAnsweredMassDeleteContinuesInStepsLikeASync) {
    BridgeWorld w;
    w.start();
    Json state = w.state();
    auto planned = w.ask(planOf(state, 1, 450));
    ASSERT_TRUE(planned->result) << planned->error.value_or("");
    w.advance(milliseconds(4000));
    ASSERT_EQ(w.written(), 450u);

    // An empty plan would delete everything: the engine waits for the page.
    auto emptied = w.ask(planOf(state, 2, 0));
    ASSERT_TRUE(emptied->result) << emptied->error.value_or("");
    EXPECT_EQ((*emptied->result)["paused"], "mass-delete");
    w.advance(milliseconds(10000));
    EXPECT_EQ(w.written(), 450u) << "nothing is removed before the answer";

    state = w.state();
    const Json guard = state["write"]["guard"];
    ASSERT_TRUE(guard.is_object()) << state["write"].dump();
    auto answered = w.send({{"v", 1},
                            {"op", "answerProblem"},
                            {"problem", "mass-delete"},
                            {"choice", "remove"},
                            {"guardId", guard["guardId"]},
                            {"expectRev", state["rev"]},
                            {"opId", kUuidA}});
    w.settle();
    ASSERT_TRUE(answered->result) << answered->error.value_or("");
    const auto afterAnswer = w.written();
    EXPECT_LT(afterAnswer, 450u);
    w.advance(milliseconds(1999));
    EXPECT_EQ(w.written(), afterAnswer);
    w.advance(milliseconds(1));
    EXPECT_LT(w.written(), afterAnswer);
    w.advance(milliseconds(10000));
    EXPECT_EQ(w.written(), 0u);
}

}  // namespace
}  // namespace tovren
