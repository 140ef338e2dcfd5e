// Background fill within the cache cap and the low-disk pause, the status
// rows the page reads, clearing downloads and the wipe.
#include <gtest/gtest.h>

#include <mutex>

#include <nlohmann/json.hpp>

#include "packs/core/tests/EngineFixture.h"
#include "packs/core/tests/Gate.h"
#include "packs/core/tests/HandMonitor.h"
#include "support/Clock.h"

namespace tovren::packtest {
namespace {

class FillAndStatusTest : public EngineFixture {
protected:
    testkit::ForgedBuild rain = forge("rain");

    void SetUp() override {
        installAll({&rain});
        mirror.serveObjects(segmentsAt(rain));
    }

    PackStreamConfig filling() {
        auto settings = config();
        settings.fillLimit = 2;
        return logging(std::move(settings));
    }

    nlohmann::json rowOf(const std::string& mode) {
        auto status = engine->status();
        for (const auto& row : status["packs"]) {
            if (row["mode"] == mode) return row;
        }
        return nullptr;
    }

    void cacheAll() {
        for (std::size_t i = 0; i < 6; ++i) {
            store.commit(rain.pieces.at(pieceName(rain, i)), pieceSha(rain, i));
        }
    }
};

TEST_F(FillAndStatusTest, OnlyAPlayedModeFillsAndThenReadsReady) {
    startEngine(filling());
    engine->sync();
    EXPECT_TRUE(mirror.requests().empty());  // wanted but never played
    auto row = rowOf("rain");
    EXPECT_EQ(row["state"], "streaming");
    EXPECT_FALSE(row.contains("error"));
    EXPECT_EQ(row["bytes"], nlohmann::json({{"cached", 0}, {"total", 6000}}));

    engine->ensure("rain", false);
    ASSERT_TRUE(eventually([&] { return rowOf("rain")["state"] == "ready"; }));
    engine->settleFileWorkForTests();
    EXPECT_EQ(engine->snapshot().cached.size(), 6u);
    EXPECT_EQ(engine->status()["cache"], nlohmann::json({{"bytes", 6000}, {"cap", 400'000'000}}));
    // One fetch per segment at most: a segment never has two fill units.
    EXPECT_LE(mirror.requests().size(), 3u);
}

TEST_F(FillAndStatusTest, FillStopsAtTheCap) {
    auto settings = filling();
    settings.cacheCap = 4000;
    startEngine(settings);
    engine->ensure("rain", false);
    ASSERT_TRUE(eventually([&] {
        auto state = engine->snapshot();
        return state.fills == 0 && state.cached.size() == 4;
    }));
    engine->sync();
    EXPECT_EQ(engine->snapshot().cached.size(), 4u);
    EXPECT_EQ(rowOf("rain")["state"], "streaming");
}

TEST_F(FillAndStatusTest, StartUpEvictsDownToTheCapKeepingTheOpeningSegment) {
    struct Case {
        std::int64_t cap;
        std::size_t kept;
    };
    for (const auto& c : std::vector<Case>{{6000, 6}, {4000, 4}, {1000, 2}}) {
        SCOPED_TRACE(c.cap);
        cacheAll();
        auto settings = config();
        settings.cacheCap = c.cap;
        startEngine(settings);
        auto cached = engine->snapshot().cached;
        EXPECT_EQ(cached.size(), c.kept);
        EXPECT_TRUE(cached.contains(pieceSha(rain, 0)));
        EXPECT_TRUE(cached.contains(pieceSha(rain, 1)));
        EXPECT_EQ(store.cachedPieces().size(), c.kept);
        engine->stop();
        engine.reset();
    }
}

TEST_F(FillAndStatusTest, LowDiskPausesFillAndShowsDiskUntilSpaceReturns) {
    // Shared with the hook, which the engine may still ask until it stops.
    auto free = std::make_shared<std::atomic<std::int64_t>>(1'000'000'000);
    auto settings = filling();
    settings.freeBytes = [free] { return free->load(); };
    settings.urgentMargin = 0;
    settings.lowDiskRecheck = 0.05;
    startEngine(settings);
    engine->ensure("rain", false);
    auto row = rowOf("rain");
    EXPECT_EQ(row["state"], "streaming");
    EXPECT_EQ(row["error"], "disk");
    EXPECT_TRUE(engine->snapshot().lowDiskPaused);
    EXPECT_TRUE(mirror.requests().empty());

    *free = 2'100'000'000;  // between the thresholds: still paused
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_TRUE(engine->snapshot().lowDiskPaused);
    *free = 2'200'000'000;
    ASSERT_TRUE(eventually([&] { return rowOf("rain")["state"] == "ready"; }));
    EXPECT_EQ(logged(), (std::vector<std::string>{"packs \u00b7 fill paused \u00b7 low disk",
                                                  "packs \u00b7 fill resumed"}));
}

TEST_F(FillAndStatusTest, ClearingKeepsTheOpeningSegmentAndForgetsPlays) {
    cacheAll();
    startEngine(config());
    engine->ensure("rain", false);
    EXPECT_FALSE(engine->snapshot().played.empty());
    auto answer = engine->clearDownloaded();
    EXPECT_EQ(answer, nlohmann::json({{"cache", {{"bytes", 2000}, {"cap", 400'000'000}}}}));
    auto state = engine->snapshot();
    EXPECT_TRUE(state.played.empty());
    EXPECT_EQ(state.cached.size(), 2u);
    EXPECT_TRUE(store.readWanted().played.empty());
    EXPECT_EQ(store.wanted(), std::set<std::string>{"rain"});
    EXPECT_EQ(store.cachedPieces().size(), 2u);
    // The build itself stays installed.
    EXPECT_EQ(engine->buildFile("rain", "rain-one", "manifest.json"), rain.manifestText());
}

TEST_F(FillAndStatusTest, RowsReportRetryTimeAndOnline) {
    auto settings = config();
    settings.restLadder = {120};
    startEngine(settings);
    EXPECT_FALSE(rowOf("rain").contains("retryAt"));
    // A failed urgent fetch rests the only base.
    mirror.setHandler(
        [](const testkit::MirrorRequest&) { return testkit::MirrorReply::answer(500); });
    EXPECT_EQ(answerFor("rain", "rain-one", pieceName(rain, 0)).kind,
              PieceAnswer::Kind::unavailable);
    auto row = rowOf("rain");
    ASSERT_TRUE(row.contains("retryAt"));
    auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
    EXPECT_NEAR(row["retryAt"].get<double>(), static_cast<double>(now + 120'000), 5'000.0);
    EXPECT_EQ(row["error"], "network");
    EXPECT_TRUE(row["online"]);
}

// A unit's connection is free once its body is in, so the next unit may
// fail on the same base before the first one's last verdicts are back. That
// success is the older news: it must not wipe out the failure after it, or
// a base answering 503 over and over would be asked again at once instead
// of resting 2, then 10 seconds.
class BackOffTest : public FillAndStatusTest {
protected:
    FakeClock clock;
    Gate verdicts;

    void TearDown() override {
        verdicts.release();
        FillAndStatusTest::TearDown();
    }

    std::int64_t waitSeen() { return rowOf("rain")["retryAt"].get<std::int64_t>() - nowMs(); }
    std::int64_t nowMs() const { return toUnixMillis(clock.now()); }
    int failures() { return engine->snapshot().bases.at(mirror.url("/o/")).failures; }
};

TEST_F(BackOffTest, AMirrorAnswering503TwiceRestsOnTheLadder) {
    auto objects = segmentsAt(rain);
    auto segmentAsks = std::make_shared<std::atomic<int>>(0);
    mirror.setHandler([objects, segmentAsks](const testkit::MirrorRequest& request) {
        const int n = ++*segmentAsks;
        if (n == 2 || n == 3) return testkit::MirrorReply::answer(503);
        return testkit::MirrorReply::object(request, objects.at(request.target));
    });
    auto settings = filling();
    settings.fillLimit = 1;
    startEngine(settings, {.clock = &clock, .beforePieceCheck = [this] { verdicts.wait(); }});
    engine->ensure("rain", false);

    // The first segment's body is in, its verdicts held back; the next
    // segment is asked for meanwhile and refused.
    ASSERT_TRUE(eventually([&] { return failures() == 1; }));
    EXPECT_EQ(waitSeen(), 2'000);

    verdicts.release();
    ASSERT_TRUE(eventually([&] {
        engine->settleFileWorkForTests();
        auto state = engine->snapshot();
        return state.fills == 0 && state.cached.size() == 2;
    }));
    EXPECT_EQ(failures(), 1);
    EXPECT_EQ(waitSeen(), 2'000);
    EXPECT_EQ(segmentAsks->load(), 2) << "asked again while resting";

    // Past the rest the base is asked again, refuses again and rests longer.
    clock.advance(std::chrono::milliseconds(2'500));
    engine->ensure("rain", false);
    ASSERT_TRUE(eventually([&] { return failures() == 2; }));
    EXPECT_EQ(waitSeen(), 10'000);
    EXPECT_EQ(segmentAsks->load(), 3);

    // Then it answers, and the rest of the build comes in.
    clock.advance(std::chrono::milliseconds(10'500));
    engine->ensure("rain", false);
    ASSERT_TRUE(eventually([&] { return rowOf("rain")["state"] == "ready"; }));
    EXPECT_FALSE(rowOf("rain").contains("retryAt"));
    EXPECT_EQ(failures(), 0);
}

// Two downloads at a time go to the one base and are refused together: that
// is one try of the base, and it climbs one rung of the ladder, not one per
// download (which rested a base refused twice 10, then 120 seconds).
TEST_F(BackOffTest, DownloadsAtTheSameTimeClimbOneRungATry) {
    struct Case {
        int code;
        int refusals;
        std::vector<std::int64_t> waits;  // ms, after each refused try
    };
    const std::vector<Case> cases{
        {503, 2, {2'000, 10'000}},
        {503, 3, {2'000, 10'000, 30'000}},
        {503, 4, {2'000, 10'000, 30'000, 120'000}},
        {429, 3, {60'000, 300'000, 900'000}},
    };
    const auto objects = segmentsAt(rain);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.code) + " refused " + std::to_string(c.refusals) +
                     " times");
        std::filesystem::remove_all(root);
        installAll({&rain});
        auto refusing = std::make_shared<std::atomic<bool>>(true);
        auto asks = std::make_shared<std::atomic<int>>(0);
        mirror.setHandler([objects, refusing, asks, code = c.code](
                              const testkit::MirrorRequest& request) {
            ++*asks;
            if (*refusing) return testkit::MirrorReply::answer(code);
            return testkit::MirrorReply::object(request, objects.at(request.target));
        });
        auto settings = filling();
        ASSERT_EQ(settings.fillLimit, 2);
        startEngine(settings, {.clock = &clock});

        for (int attempt = 1; attempt <= c.refusals; ++attempt) {
            SCOPED_TRACE(attempt);
            engine->ensure("rain", false);
            // Both downloads of this try asked and were refused.
            ASSERT_TRUE(eventually([&] {
                return asks->load() == 2 * attempt && engine->snapshot().fills == 0;
            })) << asks->load() << " asks";
            const Base record = engine->snapshot().bases.at(mirror.url("/o/"));
            EXPECT_EQ(record.failures + record.throttles, attempt);
            const auto wait = c.waits.at(static_cast<std::size_t>(attempt) - 1);
            EXPECT_EQ(waitSeen(), wait);
            clock.advance(std::chrono::milliseconds(wait + 500));
        }
        *refusing = false;
        engine->ensure("rain", false);
        ASSERT_TRUE(eventually([&] { return rowOf("rain")["state"] == "ready"; }));
        EXPECT_FALSE(rowOf("rain").contains("retryAt"));
        engine->stop();
        engine.reset();
    }
}

TEST_F(FillAndStatusTest, WipeLeavesNoStoreAndNoRows) {
    cacheAll();
    startEngine(config());
    engine->ensure("rain", false);
    EXPECT_EQ(engine->status()["packs"].size(), 1u);
    EXPECT_TRUE(engine->wipe());
    EXPECT_FALSE(std::filesystem::exists(root));
    auto status = engine->status();
    EXPECT_EQ(status, nlohmann::json::parse(
                          R"({"packs":[],"checking":false,"cache":{"bytes":0,"cap":400000000}})"));
    EXPECT_EQ(answerFor("rain", "rain-one", pieceName(rain, 0)).kind, PieceAnswer::Kind::notListed);
    EXPECT_TRUE(engine->snapshot().wanted.empty());
}

TEST_F(FillAndStatusTest, NoCatalogueAndNoStateGivesNoRows) {
    std::filesystem::remove_all(root);
    startEngine(config());
    EXPECT_EQ(engine->status()["packs"], nlohmann::json::array());
}

// Until the network monitor first reports, nothing says whether the link is
// metered (where the person may have said no background downloads): a
// played mode does not fill before that report, nor on a metered link the
// person holds fill back on, while a piece the page waits for is fetched
// all the same.
TEST_F(FillAndStatusTest, NoBackgroundDownloadBeforeTheFirstNetworkReport) {
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    store.saveWanted({"rain"}, {{"rain", now}});  // played lately: in the fill set
    auto settings = filling();
    settings.monitorPath = true;
    auto control = std::make_shared<MonitorControl>();
    startEngine(settings, HandMonitor::environment(control));
    // Background fill fetches whole segments; the page's piece is a range.
    auto fillRequests = [&] {
        auto requests = mirror.requests();
        return std::count_if(requests.begin(), requests.end(),
                             [](const auto& request) { return !request.header("range"); });
    };
    engine->sync();
    EXPECT_FALSE(engine->snapshot().pathReported);
    EXPECT_FALSE(engine->snapshot().fillAllowed);
    EXPECT_EQ(fillRequests(), 0);

    auto asked = answerFor("rain", "rain-one", pieceName(rain, 2));
    EXPECT_EQ(asked.kind, PieceAnswer::Kind::bytes);
    EXPECT_EQ(asked.bytes(), rain.pieces.at(pieceName(rain, 2)));
    EXPECT_EQ(mirror.requests().size(), 1u);

    // Metered, and the person holds fill back there.
    control->push({.satisfied = true, .constrained = true, .expensive = true});
    engine->sync();
    EXPECT_TRUE(engine->snapshot().pathReported);
    EXPECT_FALSE(engine->snapshot().fillAllowed);
    EXPECT_EQ(fillRequests(), 0);

    control->push({.satisfied = true, .constrained = false, .expensive = false});
    ASSERT_TRUE(eventually([&] {
        engine->settleFileWorkForTests();
        return engine->snapshot().cached.size() == 6;
    }));
    EXPECT_GT(fillRequests(), 0);
}

// On a slow link pieces come further apart than a short gathering window:
// the batch waits for more while the fill runs, and is flushed once when
// nothing more is on its way. A page waiting for a piece meanwhile gets it
// as soon as it is checked, not when its batch is flushed.
TEST_F(FillAndStatusTest, OnASlowLinkABatchGathersWithoutHoldingAWaitingPage) {
    testkit::ForgeOptions options = rain.options;
    options.stems = {"pad", "lead", "bass", "keys"};  // four pieces a segment
    auto slow = testkit::ForgedBuild::make(options);
    std::filesystem::remove_all(root);
    installAll({&slow});
    auto objects = segmentsAt(slow);
    const std::string lastSegment =
        "/o/" + slow.delivery.get()["segments"][2]["name"].get<std::string>();

    // The last segment's fill waits until the test lets it go.
    auto gate = std::make_shared<Gate>();
    struct Release {
        std::shared_ptr<Gate> gate;
        ~Release() { gate->release(); }
    } release{gate};
    mirror.setHandler([objects, lastSegment, gate](const testkit::MirrorRequest& request) {
        auto found = objects.find(request.target);
        if (found == objects.end()) return testkit::MirrorReply::answer(404);
        auto reply = testkit::MirrorReply::object(request, found->second);
        if (request.header("range")) return reply;
        if (request.target == lastSegment) gate->wait();
        // One piece at a time, further apart than a short gathering window.
        reply.trickleBytes = 1000;
        reply.trickleMs = 80;
        return reply;
    });

    startEngine(filling());
    engine->ensure("rain", false);
    // The first two segments are in, the third is held back.
    ASSERT_TRUE(eventually([&] { return engine->snapshot().served.size() >= 8; }));
    auto state = engine->snapshot();
    EXPECT_GE(state.fills, 1u);
    EXPECT_EQ(state.storing, 8u);
    EXPECT_TRUE(state.cached.empty()) << state.cached.size() << " flushed while the fill runs";
    EXPECT_EQ(state.storedBatches, 0);

    // The page waits for a piece of the held segment: fetched on its own and
    // answered while the batch still gathers.
    const std::size_t last = 11;
    auto asked = ask("rain", "rain-one", pieceName(slow, last));
    auto answer = await(asked);
    EXPECT_EQ(answer.kind, PieceAnswer::Kind::bytes);
    EXPECT_EQ(answer.bytes(), slow.pieces.at(pieceName(slow, last)));
    state = engine->snapshot();
    EXPECT_FALSE(state.cached.contains(pieceSha(slow, last)));
    EXPECT_EQ(state.storedBatches, 0);

    gate->release();
    ASSERT_TRUE(eventually([&] { return engine->snapshot().cached.size() == 12; }));
    // One flush for the lot; two at most on a machine slow enough to let a
    // batch outwait its limit.
    EXPECT_LE(engine->snapshot().storedBatches, 2);
}

// A path monitor that reports one path and never changes it.
class FixedMonitor : public NetworkMonitor {
public:
    explicit FixedMonitor(NetworkPath path) : path_(path) {}
    void start(std::function<void(const NetworkPath&)> onUpdate) override { onUpdate(path_); }
    void cancel() override {}

private:
    NetworkPath path_;
};

// A newer release arrives while the active build still lacks pieces: the
// update waits until the active build is complete, and not at all on an
// expensive network, whether a test hook or the path monitor (a metered
// link) says so.
TEST_F(FillAndStatusTest, UpdateFillsOnlyAfterTheActiveBuildAndNotWhenExpensive) {
    testkit::ForgeOptions options = rain.options;
    options.stems = {"pad", "lead", "bass"};
    auto newer = testkit::ForgedBuild::make(options);
    auto entry = newer.entry();
    auto objects = segmentsAt(rain);
    objects.merge(segmentsAt(newer));
    objects["/o/" + entry.manifest.sha256 + ".json"] = newer.manifestText();
    objects["/o/" + entry.graph.sha256 + ".json"] = newer.graphText();
    objects["/o/" + entry.delivery.sha256 + ".json"] = newer.deliveryText();
    objects["/index"] = catalogue({&newer}, 2);
    std::set<std::string> newerSegments;
    for (const auto& [path, bytes] : segmentsAt(newer)) newerSegments.insert(path);

    enum class Path { cheap, expensiveHook, meteredLink };
    for (Path path : {Path::cheap, Path::expensiveHook, Path::meteredLink}) {
        SCOPED_TRACE(static_cast<int>(path));
        const bool expensive = path != Path::cheap;
        std::filesystem::remove_all(root);
        installAll({&rain});
        mirror.serveObjects(objects);
        auto settings = filling();
        settings.indexURLs = {mirror.url("/index")};
        PackStreamEnvironment environment;
        if (path == Path::meteredLink) {
            settings.monitorPath = true;
            environment.monitor = [] {
                return std::make_unique<FixedMonitor>(
                    NetworkPath{.satisfied = true, .constrained = false, .expensive = true});
            };
        } else {
            settings.expensiveNetwork = [expensive] { return expensive; };
        }
        auto before = mirror.requests().size();
        startEngine(settings, std::move(environment));
        engine->ensure("rain", false);
        ASSERT_TRUE(eventually([&] { return rowOf("rain")["state"] == "ready"; }));
        auto rowNow = rowOf("rain");
        if (expensive) {
            // Not even the update's files are fetched on an expensive network.
            engine->sync();
            EXPECT_FALSE(rowNow.contains("update"));
        } else {
            ASSERT_TRUE(
                eventually([&] { return rowOf("rain")["update"]["state"] == "installed"; }));
            // The update's own pieces: those the active build does not share.
            std::set<std::string> activeDigests;
            for (std::size_t i = 0; i < 6; ++i) activeDigests.insert(pieceSha(rain, i));
            int own = 0;
            for (const auto& file : newer.delivery.get()["files"]) {
                if (!activeDigests.contains(file["sha256"].get<std::string>())) ++own;
            }
            EXPECT_GT(own, 0);
            EXPECT_EQ(rowOf("rain")["update"]["pieces"],
                      nlohmann::json({{"cached", own}, {"total", own}}));
        }
        // No segment of the update was asked for before the active build
        // had all its pieces, that is before its last segment request.
        auto requests = mirror.requests();
        std::size_t lastActive = 0, firstUpdate = requests.size();
        for (std::size_t i = before; i < requests.size(); ++i) {
            const auto& target = requests[i].target;
            if (!target.ends_with(".seg")) continue;
            if (newerSegments.contains(target))
                firstUpdate = std::min(firstUpdate, i);
            else
                lastActive = i;
        }
        EXPECT_LT(lastActive, firstUpdate);
        EXPECT_EQ(firstUpdate == requests.size(), expensive);
        EXPECT_EQ(engine->activeRelease("rain"), rain.entry().release);
        engine->stop();
        engine.reset();
    }
}

}  // namespace
}  // namespace tovren::packtest
