// The shell's glue around the engine with a fake enforcement host and a fake
// wait source: when the host runs, the dormant wait, the page nudges, the
// stop item, and the continuous wait itself on the main loop.
#include <gtest/gtest.h>

#include <glib.h>

#include <chrono>

#include "blocker/core/BlockerCore.h"
#include "blocker/desktop/BlockerBridge.h"
#include "blocker/desktop/BlockerWait.h"
#include "blocker/desktop/BlockerWiring.h"
#include "blocker/desktop/tests/BlockerFakes.h"
#include "support/SerialQueue.h"

namespace tovren {
namespace {

using namespace blockerfakes;

// What the fake host was asked to do. It is shared with the test and not kept in the host, because
// the wiring drops its host and the counts must still be readable afterwards.
struct HostLog {
    int made = 0;
    int started = 0;
    int stopped = 0;
    int refreshed = 0;
    int lookedAfterStop = 0;
    std::optional<BlockerActiveHostContext> context;
};

class FakeHost final : public BlockerActiveHost {
public:
    explicit FakeHost(std::shared_ptr<HostLog> log) : log_(std::move(log)) {}
    void start() override { ++log_->started; }
    void stop() override { ++log_->stopped; }
    // Reports a change from inside the call when a listener is set, so whatever the listener does
    // has happened by the time refresh() returns.
    void refresh() override {
        ++log_->refreshed;
        if (onChange) onChange();
    }
    void lookAfterStop() override {
        ++log_->lookedAfterStop;
        if (onChange) onChange();
    }

private:
    std::shared_ptr<HostLog> log_;
};

// Records the waits asked for and lets no time pass: a wait fires when the test calls its `then`,
// whatever its seconds say. Entries stay in the list after firing or being cancelled, so a test
// can look back at earlier ones.
class FakeWaits final : public BlockerWaitSource {
public:
    struct Pending {
        double seconds = 0;
        std::function<void()> then;
        bool cancelled = false;
    };
    std::vector<std::shared_ptr<Pending>> waits;

    std::unique_ptr<BlockerWaitToken> wait(double seconds, std::function<void()> then) override {
        auto pending = std::make_shared<Pending>(Pending{seconds, std::move(then)});
        waits.push_back(pending);
        // Shares the Pending with the list, so cancelling through the token shows up in the record
        // the test reads. Destroying the token without cancel() leaves the wait counted as live.
        struct Token final : BlockerWaitToken {
            std::shared_ptr<Pending> pending;
            void cancel() override { pending->cancelled = true; }
        };
        auto token = std::make_unique<Token>();
        token->pending = pending;
        return token;
    }
    std::shared_ptr<Pending> last() const { return waits.empty() ? nullptr : waits.back(); }
    // Counts the waits not cancelled. Firing does not mark a wait, so the count falls to 0 after
    // one fires only if the wiring also cancels its token.
    int live() const {
        int n = 0;
        for (const auto& w : waits) n += w->cancelled ? 0 : 1;
        return n;
    }
};

class WiringTest : public ::testing::Test {
protected:
    // Reads core and bridge when called, so a test may replace them first. The shell's functions
    // and the factory capture the fixture, so the wiring must not outlive it; the tests hold it in
    // a local variable for that reason.
    std::shared_ptr<BlockerWiring> make(bool enforceable = true, bool withFactory = true) {
        BlockerWiring::Shell shell;
        shell.quitting = [this] { return quitting; };
        shell.hasWindow = [this] { return hasWindow; };
        shell.nudgePage = [this] { ++nudges; };
        shell.showStopItem = [this](const std::optional<std::string>& title) { stopItem = title; };
        shell.storeTimeFormat = [this](BlockerTimeFormat f) { stored = std::string(f.rawValue()); };
        shell.clearPowerOff = [this] { powerOff = false; };
        BlockerActiveHostFactory factory;
        // Without this the factory stays an empty function, which is how a shell that has no host
        // to offer is shown to the wiring.
        if (withFactory) {
            factory = [this](BlockerCore&, BlockerActiveHostContext context) {
                ++log->made;
                log->context = std::move(context);
                return std::make_unique<FakeHost>(log);
            };
        }
        auto wiring = std::make_shared<BlockerWiring>(core, bridge, factory, waits, enforceable,
                                                      std::move(shell));
        wiring->attach();
        return wiring;
    }

    // A daily window from `start` to `end` minutes (UTC; the clock reads
    // 10:00 on a Monday).
    void schedule(std::int64_t start, std::int64_t end) {
        // Minutes count from midnight, so 615 is 10:15, and the clock's 10:00 is minute 600. The
        // list's current revision is sent along, so this can follow another change to the list,
        // such as the one workingSession() makes.
        core->setList(true, {{"app:org.gnome.Calculator", "Calc"}},
                      std::vector<BlockWindow>{{"w", {1, 2, 3, 4, 5, 6, 7}, start, end}},
                      core->list().rev);
    }
    // Brings the engine to a blocking session in the order it needs: the list first, then the
    // sync, whose result carries the token that arm() takes. If no token comes, the ASSERT leaves
    // this helper before the empty optional is read.
    void workingSession() {
        core->setList(true, {{"app:org.gnome.Calculator", "Calc"}}, std::nullopt, core->list().rev);
        const SessionSnapshot s = workingSnapshot(*clock);
        const auto result = core->sync(s);
        ASSERT_TRUE(result.armToken);
        core->arm("s1", *result.armToken);
    }

    // The order of these members matters: core is built from clock and store, and bridge from core
    // and main, so those must be declared first.
    ManualQueue main;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<MemoryStore> store = std::make_shared<MemoryStore>();
    std::shared_ptr<BlockerCore> core = std::make_shared<BlockerCore>(clock, store);
    std::shared_ptr<BlockerBridge> bridge =
        std::make_shared<BlockerBridge>(core, std::make_shared<HeldSystem>(), "http://127.0.0.1:1",
                                        BlockerTimeFormat::twentyFour, main);
    std::shared_ptr<FakeWaits> waits = std::make_shared<FakeWaits>();
    std::shared_ptr<HostLog> log = std::make_shared<HostLog>();
    bool quitting = false;
    bool hasWindow = true;
    // Starts true so that a test can see clearPowerOff turn it off.
    bool powerOff = true;
    int nudges = 0;
    std::optional<std::string> stopItem;
    std::optional<std::string> stored;
};

TEST_F(WiringTest, TheFirstSyncRecordsAndStartsTheHostWithoutANudge) {
    workingSession();
    const auto wiring = make();
    wiring->sync();
    EXPECT_EQ(nudges, 0);
    EXPECT_EQ(log->made, 1);
    EXPECT_EQ(log->started, 1);
    EXPECT_FALSE(wiring->dormantWaitPending());
    // Another sync keeps the running host.
    wiring->sync();
    EXPECT_EQ(log->made, 1);
    EXPECT_EQ(log->stopped, 0);
}

TEST_F(WiringTest, AWindowThatBeginsWhileIdleStartsTheHostAndNudgesThePage) {
    schedule(615, 660);  // 10:15 to 11:00
    const auto wiring = make();
    wiring->sync();
    EXPECT_EQ(log->made, 0);
    ASSERT_EQ(waits->live(), 1);
    // The window is 900 seconds away, but the wait is cut to at most 60, so the shell looks again
    // several times before the edge.
    EXPECT_GT(waits->last()->seconds, 0);
    EXPECT_LE(waits->last()->seconds, 60);
    // Fifteen minutes later the wait fires.
    clock->advance(15 * 60);
    // The clock has to be moved to 10:15 before this call, because the look it causes finds the
    // window open by reading that clock. This one call stands in for all the shorter waits in
    // between.
    waits->last()->then();
    EXPECT_EQ(log->made, 1);
    EXPECT_EQ(nudges, 1);
    EXPECT_EQ(waits->live(), 0);
    // The window ends: the host is stopped and dropped, and the next wait
    // is armed.
    clock->advance(45 * 60);
    // It is now 11:00, minute 660, the window's end, and this look finds nothing left to block.
    wiring->sync();
    EXPECT_EQ(log->stopped, 1);
    EXPECT_FALSE(wiring->hostRunning());
    EXPECT_EQ(nudges, 2);
    EXPECT_EQ(waits->live(), 1);
}

// A session restored from the last run: the shell looks again when it stops
// waiting for the page (a minute from start-up, 10 s from the page's load),
// so it is dropped then, not at the page's next word.
TEST_F(WiringTest, ARestoredSessionIsLookedAtWhenItStopsWaitingForThePage) {
    workingSession();
    // Built on the same store, so it loads the session the first engine saved. The bridge has to
    // be rebuilt as well, since the old one holds the old engine, and both must be in place before
    // make() reads them.
    core = std::make_shared<BlockerCore>(clock, store);  // the next run
    bridge = std::make_shared<BlockerBridge>(core, std::make_shared<HeldSystem>(),
                                             "http://127.0.0.1:1", BlockerTimeFormat::twentyFour,
                                             main);
    const auto wiring = make();
    wiring->sync();
    EXPECT_FALSE(wiring->hostRunning());
    ASSERT_EQ(waits->live(), 1);
    EXPECT_EQ(waits->last()->seconds, 60);

    clock->advance(30);
    wiring->pageLoaded();
    ASSERT_EQ(waits->live(), 1) << "the load replaces the wait";
    // Half a minute of the first wait was still to run; the page's load shortens that to 10
    // seconds.
    EXPECT_EQ(waits->last()->seconds, 10);

    clock->advance(10);
    waits->last()->then();
    EXPECT_EQ(core->recoveryDecisionIn(), std::nullopt);
    // The session is no longer awaited and no window is scheduled, so there is no later moment to
    // wait for.
    EXPECT_EQ(waits->live(), 0);
    // Confirmed too late: nothing blocks.
    EXPECT_EQ(core->sync(*core->session()), SyncResult::accepted());
    wiring->sync();
    EXPECT_FALSE(wiring->hostRunning());
}

TEST_F(WiringTest, TheDormantWaitIsClamped) {
    // The next edge is hours away: the shell still looks after 60 seconds.
    schedule(1200, 1260);
    const auto wiring = make();
    wiring->sync();
    // The window opens at minute 1200, 20:00, which is 36000 seconds away.
    EXPECT_EQ(waits->last()->seconds, 60);
    // Each sync replaces the wait it armed before.
    wiring->sync();
    EXPECT_TRUE(waits->waits[0]->cancelled);
    EXPECT_EQ(waits->live(), 1);
    // An edge just ahead still waits at least a millisecond.
    clock->now.wall = dateOf("2024-01-01T19:59:59.9999Z");
    wiring->sync();
    // The edge is 0.0001 seconds ahead, below the shortest wait, so the lower bound applies. The
    // check after it shows that the wait still follows the edge and is not the 60-second one.
    EXPECT_GE(waits->last()->seconds, BlockerWiring::shortestDormantWait);
    EXPECT_LT(waits->last()->seconds, 0.01);
}

TEST_F(WiringTest, NoEnforcementWithADevelopmentServerOrWithoutAFactory) {
    workingSession();
    // From 9:00 to 11:00, so the window is open at 10:00 and, with the session, gives two reasons
    // to block. A missing host is then due to the arguments of make() alone.
    schedule(540, 660);
    for (const auto& [enforceable, factory] : {std::pair{false, true}, std::pair{true, false}}) {
        const auto wiring = make(enforceable, factory);
        wiring->sync();
        EXPECT_FALSE(wiring->hostRunning());
        EXPECT_EQ(log->made, 0);
        // The stop item still follows the engine.
        wiring->refreshStopMenu();
        EXPECT_TRUE(stopItem);
    }
    // With a development server nothing waits either.
    const auto development = make(false, true);
    // Removes what the wirings above may have armed. The check below looks at the whole list, not
    // live(), so a wait armed and then cancelled would be noticed too.
    waits->waits.clear();
    development->sync();
    EXPECT_TRUE(waits->waits.empty());
}

TEST_F(WiringTest, NothingHappensWhileQuittingOrWithoutAWindow) {
    workingSession();
    const auto wiring = make();
    quitting = true;
    wiring->sync();
    // Set before quitting is taken back, so at no sync are both conditions met. The first sync is
    // refused for quitting alone and the second for the missing window alone; the armed session
    // would otherwise start a host.
    hasWindow = false;
    quitting = false;
    wiring->sync();
    EXPECT_EQ(log->made, 0);
}

TEST_F(WiringTest, PageChangesReachTheHostTheMenuAndThePage) {
    const auto wiring = make();
    bridge->onChange();  // as after an accepted change
    EXPECT_EQ(stored, "24h");
    EXPECT_FALSE(stopItem);
    EXPECT_EQ(nudges, 1);

    workingSession();
    bridge->onChange();
    EXPECT_TRUE(wiring->hostRunning());
    // The change both starts the host and has it refreshed, with no sync() call from the test.
    EXPECT_EQ(log->refreshed, 1);
    EXPECT_EQ(stopItem, "Stop blocking for this session");
    // The host's context reads the bridge's clock style and re-syncs on a
    // granted pass.
    ASSERT_TRUE(log->context);
    EXPECT_EQ(log->context->timeFormat(), BlockerTimeFormat::twentyFour);
    log->context->passGranted();
    // The blocking still stands after the granted pass, so the running host is kept and no second
    // one is made.
    EXPECT_EQ(log->made, 1);
}

TEST_F(WiringTest, AConfirmedStopEndsBlockingAndTheHost) {
    workingSession();
    const auto wiring = make();
    wiring->sync();
    ASSERT_TRUE(wiring->stopTitle());
    // The host must be asked to look once more before it is dropped, which is why both counts
    // below reach one.
    wiring->stopConfirmed();
    EXPECT_EQ(log->lookedAfterStop, 1);
    EXPECT_FALSE(wiring->hostRunning());
    EXPECT_EQ(log->stopped, 1);
    EXPECT_FALSE(stopItem);
    EXPECT_FALSE(wiring->stopTitle());
}

TEST_F(WiringTest, WakeAndClockChangesSyncAndClearPowerOff) {
    workingSession();
    const auto wiring = make();
    // No sync() came before this, so waking alone has to start the host and refresh it.
    wiring->woke();
    EXPECT_FALSE(powerOff);
    EXPECT_TRUE(wiring->hostRunning());
    EXPECT_EQ(log->refreshed, 1);
    powerOff = true;
    const int before = nudges;
    wiring->clockChanged();
    EXPECT_FALSE(powerOff);
    // The page is nudged although the same session goes on blocking, since its idea of the time
    // may have changed.
    EXPECT_EQ(nudges, before + 1);
    // Ends the host directly, while the session is still armed in the engine.
    wiring->stopHost();
    EXPECT_FALSE(wiring->hostRunning());
    EXPECT_EQ(log->stopped, 1);
}

TEST(ContinuousBlockerWait, RunsOnTheMainLoopUnlessCancelled) {
    ContinuousBlockerWait waits;
    bool ran = false;
    bool cancelledRan = false;
    auto token = waits.wait(0.02, [&] { ran = true; });
    // Due before the other wait, so by the time `ran` turns true this one would have run as well,
    // had cancel() not worked.
    auto cancelled = waits.wait(0.01, [&] { cancelledRan = true; });
    cancelled->cancel();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Passing TRUE makes the default main context sleep until something is ready, so the loop does
    // not spin while the wait runs.
    while (!ran && std::chrono::steady_clock::now() < until)
        g_main_context_iteration(nullptr, TRUE);
    EXPECT_TRUE(ran);
    EXPECT_FALSE(cancelledRan);
}

}  // namespace
}  // namespace tovren
