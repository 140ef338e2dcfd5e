// Segment fetch units choosing bases and reacting to how each transfer
// ended: wrong bytes, refused and ignored ranges, rate limits, broken
// transfers, a full disk, and a stop in the middle.
#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "support/Clock.h"

#include "packs/core/tests/EngineFixture.h"
#include "packs/core/tests/Gate.h"

namespace tovren::packtest {
namespace {

using testkit::MirrorReply;
using testkit::MirrorRequest;

// Mirror answers held back until the test opens the gate, and at the latest
// when the test's body ends, so that the mirror can stop.
struct HeldAnswers {
    std::shared_ptr<Gate> gate = std::make_shared<Gate>();
    ~HeldAnswers() { gate->release(); }
};

class FetchUnitTest : public EngineFixture {
protected:
    testkit::ForgedBuild wind = forge("wind", {mirror.url("/o/"), second.url("/p/")});
    std::string pack = "wind-one";
    std::map<std::string, std::string> first = segmentsAt(wind, "/o/");
    std::map<std::string, std::string> other = segmentsAt(wind, "/p/");

    void SetUp() override {
        installAll({&wind});
        second.serveObjects(other);
    }

    std::string bytesOf(std::size_t i) { return wind.pieces.at(pieceName(wind, i)); }
    // The first base's objects, each answer held until `gate` opens.
    testkit::FakeMirror::Handler heldBack(std::shared_ptr<Gate> gate) const {
        return [objects = first, gate](const MirrorRequest& request) {
            gate->wait();
            return MirrorReply::object(request, objects.at(request.target));
        };
    }
    const Base& baseRecord(const std::string& url) { return bases.at(url); }
    std::map<std::string, Base> bases;
    void look() { bases = engine->snapshot().bases; }
};

TEST_F(FetchUnitTest, BaseServingWrongBytesIsPassedOver) {
    auto spoiled = first;
    for (auto& [path, bytes] : spoiled) bytes[10] ^= 0x20;
    mirror.serveObjects(spoiled);
    startEngine(config());
    EXPECT_EQ(answerFor("wind", pack, pieceName(wind, 0)).bytes(), bytesOf(0));
    EXPECT_EQ(mirror.requests().size(), 1u);
    EXPECT_EQ(second.requests().size(), 1u);
    // Fetched again later, the piece is not asked of the base that spoiled it.
    std::filesystem::remove(store.pieceURL(pieceSha(wind, 0)));
    EXPECT_EQ(answerFor("wind", pack, pieceName(wind, 0)).bytes(), bytesOf(0));
    EXPECT_EQ(mirror.requests().size(), 1u);
    EXPECT_EQ(second.requests().size(), 2u);
    // Other pieces are still asked of it first.
    EXPECT_EQ(answerFor("wind", pack, pieceName(wind, 2)).bytes(), bytesOf(2));
    EXPECT_EQ(mirror.requests().size(), 2u);
    EXPECT_EQ(second.requests().size(), 3u);
}

TEST_F(FetchUnitTest, WrongBytesFromEveryBaseMarkThePieceMissing) {
    auto spoiledFirst = first, spoiledOther = other;
    for (auto& [path, bytes] : spoiledFirst) bytes[10] ^= 0x20;
    for (auto& [path, bytes] : spoiledOther) bytes[10] ^= 0x20;
    mirror.serveObjects(spoiledFirst);
    second.serveObjects(spoiledOther);
    startEngine(config());
    EXPECT_EQ(answerFor("wind", pack, pieceName(wind, 0)).kind, PieceAnswer::Kind::unavailable);
    EXPECT_EQ(engine->snapshot().missing.at(pieceSha(wind, 0)), "corrupt");
}

TEST_F(FetchUnitTest, RefusedRangeIsAskedAgainWhole) {
    mirror.setHandler([&](const MirrorRequest& request) {
        if (request.header("range")) return MirrorReply::answer(416);
        return MirrorReply::object(request, first.at(request.target));
    });
    startEngine(config());
    EXPECT_EQ(answerFor("wind", pack, pieceName(wind, 1)).bytes(), bytesOf(1));
    auto requests = mirror.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_NE(requests[0].header("range"), nullptr);
    EXPECT_EQ(requests[1].header("range"), nullptr);
    EXPECT_TRUE(second.requests().empty());
    look();
    EXPECT_TRUE(baseRecord(mirror.url("/o/")).noRanges);
}

TEST_F(FetchUnitTest, BaseRefusingEvenTheWholeObjectIsLeftForAnother) {
    mirror.setHandler([](const MirrorRequest&) { return MirrorReply::answer(416); });
    startEngine(config());
    EXPECT_EQ(answerFor("wind", pack, pieceName(wind, 1)).bytes(), bytesOf(1));
    EXPECT_EQ(mirror.requests().size(), 2u);
    EXPECT_EQ(second.requests().size(), 1u);
    look();
    EXPECT_EQ(baseRecord(mirror.url("/o/")).failures, 1);
    EXPECT_TRUE(baseRecord(mirror.url("/o/")).restUntil);
}

TEST_F(FetchUnitTest, IgnoredRangeMarksTheBaseAndUrgentWorkPrefersOthers) {
    mirror.serveObjects(first, false);
    startEngine(config());
    EXPECT_EQ(answerFor("wind", pack, pieceName(wind, 1)).bytes(), bytesOf(1));
    look();
    EXPECT_TRUE(baseRecord(mirror.url("/o/")).noRanges);
    EXPECT_TRUE(second.requests().empty());
    // The next urgent piece goes to the base that honours ranges.
    EXPECT_EQ(answerFor("wind", pack, pieceName(wind, 2)).bytes(), bytesOf(2));
    EXPECT_EQ(mirror.requests().size(), 1u);
    EXPECT_EQ(second.requests().size(), 1u);
}

TEST_F(FetchUnitTest, RateLimitedBaseIsThrottledAndAnotherServes) {
    mirror.setHandler([](const MirrorRequest&) {
        return MirrorReply::answer(429, {{"Retry-After", "20"}});
    });
    startEngine(config());
    EXPECT_EQ(answerFor("wind", pack, pieceName(wind, 0)).bytes(), bytesOf(0));
    look();
    const auto& limited = baseRecord(mirror.url("/o/"));
    EXPECT_EQ(limited.throttles, 1);
    EXPECT_EQ(limited.failures, 0);
    ASSERT_TRUE(limited.throttledUntil);
    auto pause = *limited.throttledUntil - std::chrono::steady_clock::now();
    EXPECT_GT(pause, std::chrono::seconds(15));
    EXPECT_LE(pause, std::chrono::seconds(20));
}

TEST_F(FetchUnitTest, BrokenTransferContinuesFromTheFirstMissingPiece) {
    int served = 0;
    mirror.setHandler([&](const MirrorRequest& request) {
        auto reply = MirrorReply::object(request, first.at(request.target));
        if (served++ == 0) reply.stallAfter = 100;
        return reply;
    });
    auto settings = config();
    settings.urgentDeadlines = {2, 0.3};
    startEngine(settings);
    EXPECT_EQ(answerFor("wind", pack, pieceName(wind, 1)).bytes(), bytesOf(1));
    auto requests = mirror.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(*requests[1].header("range"), *requests[0].header("range"));
    EXPECT_TRUE(second.requests().empty());
    look();
    EXPECT_EQ(baseRecord(mirror.url("/o/")).failures, 0);
}

// Every transfer stops after the same few bytes of the piece: the
// continuation brings nothing new, so the base fails instead of being asked
// again at once, and rests on its ladder before anyone asks it again.
TEST_F(FetchUnitTest, MirrorStallingMidPieceRestsInsteadOfBeingAskedForever) {
    auto stalling = [](const std::map<std::string, std::string>& objects) {
        return [objects](const MirrorRequest& request) {
            auto reply = MirrorReply::object(request, objects.at(request.target));
            reply.stallAfter = 100;
            return reply;
        };
    };
    mirror.setHandler(stalling(first));
    second.setHandler(stalling(other));
    FakeClock clock;
    auto settings = config();
    settings.urgentDeadlines = {2, 0.3};
    startEngine(settings, {.clock = &clock});

    // First base: the transfer and its continuation; then the second base,
    // for the continuation only; then no base is left.
    EXPECT_EQ(answerFor("wind", pack, pieceName(wind, 1)).kind, PieceAnswer::Kind::unavailable);
    EXPECT_EQ(mirror.requests().size(), 2u);
    EXPECT_EQ(second.requests().size(), 1u);
    look();
    EXPECT_EQ(baseRecord(mirror.url("/o/")).failures, 1);
    EXPECT_EQ(baseRecord(second.url("/p/")).failures, 1);

    // Resting: asked again, no request goes out.
    EXPECT_EQ(answerFor("wind", pack, pieceName(wind, 1)).kind, PieceAnswer::Kind::unavailable);
    EXPECT_EQ(mirror.requests().size() + second.requests().size(), 3u);

    // Once the rest is over the bases are asked again, and failing the same
    // way they climb the ladder: the bytes before the stall vouched for
    // nothing.
    clock.advance(std::chrono::seconds(3));
    EXPECT_EQ(answerFor("wind", pack, pieceName(wind, 1)).kind, PieceAnswer::Kind::unavailable);
    EXPECT_EQ(mirror.requests().size(), 4u);
    look();
    EXPECT_EQ(baseRecord(mirror.url("/o/")).failures, 2);
}

TEST_F(FetchUnitTest, FailedStoreWriteStillAnswersAndStopsFill) {
    mirror.serveObjects(first);
    startEngine(config());
    std::filesystem::remove_all(store.piecesDir());
    writeFile(store.piecesDir(), "not a folder");
    EXPECT_TRUE(engine->snapshot().fillAllowed);
    EXPECT_EQ(answerFor("wind", pack, pieceName(wind, 0)).bytes(), bytesOf(0));
    auto state = engine->snapshot();
    EXPECT_TRUE(state.diskStopped);
    EXPECT_FALSE(state.fillAllowed);
    EXPECT_EQ(state.modes.at("wind").fillError, "disk");
    EXPECT_FALSE(state.cached.contains(pieceSha(wind, 0)));
}

TEST_F(FetchUnitTest, StopAnswersParkedRequestsAndLateTransfersChangeNothing) {
    // The transfer is answered only after the stop, however slowly the test
    // gets there; no deadline runs out before it.
    HeldAnswers held;
    mirror.setHandler(heldBack(held.gate));
    auto settings = config();
    settings.urgentDeadlines = {60, 60};
    startEngine(settings);
    auto parked = ask("wind", pack, pieceName(wind, 0));
    EXPECT_TRUE(eventually([&] { return mirror.requests().size() == 1; }));
    engine->stop();
    EXPECT_EQ(await(parked).kind, PieceAnswer::Kind::unavailable);
    held.gate->release();
    auto state = engine->snapshot();
    EXPECT_EQ(state.urgent, 0u);
    EXPECT_EQ(state.urgentQueue, 0u);
    EXPECT_EQ(state.fills, 0u);
    EXPECT_TRUE(state.waiters.empty());
    EXPECT_EQ(state.generation, 1);
    // The stopped engine starts nothing more and keeps no one waiting.
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(answerFor("wind", pack, pieceName(wind, 1)).kind, PieceAnswer::Kind::unavailable);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
    EXPECT_TRUE(engine->snapshot().cached.empty());
    EXPECT_FALSE(std::filesystem::exists(store.pieceURL(pieceSha(wind, 0))));
}

TEST_F(FetchUnitTest, FillWaitsWhileTwoUrgentUnitsRun) {
    // Both units run until the test has seen them run together; neither the
    // page's wait nor a deadline runs out meanwhile.
    HeldAnswers held;
    mirror.setHandler(heldBack(held.gate));
    auto settings = config();
    settings.urgentWait = 60;
    settings.urgentDeadlines = {60, 60};
    startEngine(settings);
    auto one = ask("wind", pack, pieceName(wind, 0));
    EXPECT_TRUE(eventually([&] { return engine->snapshot().urgent == 1; }));
    EXPECT_TRUE(engine->snapshot().fillAllowed);
    auto two = ask("wind", pack, pieceName(wind, 2));
    EXPECT_TRUE(eventually([&] { return engine->snapshot().urgent == 2; }));
    EXPECT_FALSE(engine->snapshot().fillAllowed);
    held.gate->release();
    EXPECT_EQ(await(one).bytes(), bytesOf(0));
    EXPECT_EQ(await(two).bytes(), bytesOf(2));
    EXPECT_TRUE(eventually([&] { return engine->snapshot().urgent == 0; }));
    EXPECT_TRUE(engine->snapshot().fillAllowed);
}

TEST_F(FetchUnitTest, QueuedRequestNoOneWaitsForAnyMoreIsDropped) {
    // The running unit's answer comes only after both waits have run out.
    HeldAnswers held;
    mirror.setHandler(heldBack(held.gate));
    auto settings = config();
    settings.urgentLimit = 1;
    settings.urgentWait = 0.2;
    settings.urgentDeadlines = {60, 60};
    startEngine(settings);
    auto running = ask("wind", pack, pieceName(wind, 0));
    auto queued = ask("wind", pack, pieceName(wind, 2));
    EXPECT_EQ(await(queued).kind, PieceAnswer::Kind::unavailable);
    EXPECT_EQ(await(running).kind, PieceAnswer::Kind::unavailable);
    held.gate->release();
    // The queued pair leaves the queue only when the first unit is done; the
    // same pump step either starts it or drops it.
    EXPECT_TRUE(eventually([&] { return engine->snapshot().urgentQueue == 0; }));
    engine->settleFileWorkForTests();
    auto state = engine->snapshot();
    EXPECT_TRUE(state.cached.contains(pieceSha(wind, 0)));
    EXPECT_EQ(state.urgent, 0u);
    EXPECT_EQ(mirror.requests().size(), 1u);
    EXPECT_FALSE(state.cached.contains(pieceSha(wind, 2)));
}

// A base on the release mirror: its segment URLs redirect to asset hosts,
// whose final URLs are remembered and reused.
class MirrorBaseTest : public EngineFixture {
protected:
    testkit::ForgedBuild wind = [this] {
        testkit::ForgeOptions options;
        options.mode = "wind";
        options.id = "wind-one";
        options.stems = {"pad", "lead", "air"};
        auto b = testkit::ForgedBuild::make(options);
        b.options.bases = {mirror.url(std::string(StreamIndexV2::mirrorReleasePath) +
                                      "pack-wind-one-" + b.entry().release12() + "/")};
        return b;
    }();
    std::string segment = wind.delivery.get()["segments"][0]["name"].get<std::string>();
    std::string asset = "/assets/";
    std::vector<std::string> targets() {
        std::vector<std::string> out;
        for (const auto& request : mirror.requests()) out.push_back(request.target);
        return out;
    }
    void SetUp() override { installAll({&wind}); }
};

TEST_F(MirrorBaseTest, FinalURLIsRememberedAndReResolvedWhenItFails) {
    std::mutex mutex;
    mirror.setHandler([&](const MirrorRequest& request) {
        std::lock_guard lock(mutex);
        if (request.target.starts_with(StreamIndexV2::mirrorReleasePath)) {
            return MirrorReply::redirect(mirror.url(asset + segment));
        }
        if (!request.target.starts_with(asset)) return MirrorReply::answer(404);
        return MirrorReply::object(request, wind.segmentObjects[0]);
    });
    startEngine(config());
    const std::string release = wind.options.bases[0].substr(mirror.url("").size()) + segment;

    EXPECT_EQ(answerFor("wind", "wind-one", pieceName(wind, 0)).bytes(),
              wind.pieces.at(pieceName(wind, 0)));
    EXPECT_EQ(targets(), (std::vector<std::string>{release, "/assets/" + segment}));

    // The next piece of the segment goes straight to the asset.
    EXPECT_EQ(answerFor("wind", "wind-one", pieceName(wind, 1)).bytes(),
              wind.pieces.at(pieceName(wind, 1)));
    EXPECT_EQ(targets().size(), 3u);
    EXPECT_EQ(targets().back(), "/assets/" + segment);

    // The asset moved: the old address fails once, the base is asked again
    // and its new answer is followed, without holding the failure against it.
    {
        std::lock_guard lock(mutex);
        asset = "/moved/";
    }
    EXPECT_EQ(answerFor("wind", "wind-one", pieceName(wind, 2)).bytes(),
              wind.pieces.at(pieceName(wind, 2)));
    auto all = targets();
    ASSERT_EQ(all.size(), 6u);
    EXPECT_EQ((std::vector<std::string>{all[3], all[4], all[5]}),
              (std::vector<std::string>{"/assets/" + segment, release, "/moved/" + segment}));
    auto base = engine->snapshot().bases.at(wind.options.bases[0]);
    EXPECT_EQ(base.failures, 0);
}

}  // namespace
}  // namespace tovren::packtest
