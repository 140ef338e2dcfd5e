// The engine serving pieces to the page: from the cache, from the bundle or
// through urgent fetch units against scripted mirrors.
#include <gtest/gtest.h>

#include <future>

#include <nlohmann/json.hpp>

#include "packs/core/tests/EngineFixture.h"
#include "support/Clock.h"
#include "testkit/HeldAnswer.h"

namespace tovren::packtest {
namespace {

using testkit::MirrorReply;
using testkit::MirrorRequest;

// Each test starts the engine itself, after SetUp has installed the build, so it can first prepare
// mirrors, cached pieces and settings. Counting the mirror's requests then shows whether an answer
// came from disk or from the network.
class PieceServingTest : public EngineFixture {
protected:
    testkit::ForgedBuild rain = forge("rain");
    std::string pack = "rain-one";

    void SetUp() override { installAll({&rain}); }

    // Takes the same index as pieceName() and pieceSha(), so one number picks a piece's name,
    // digest and content.
    std::string bytesOf(std::size_t i) { return rain.pieces.at(pieceName(rain, i)); }
};

TEST_F(PieceServingTest, FetchesAMissingPieceByItsRangeAndKeepsIt) {
    mirror.serveObjects(segmentsAt(rain));
    startEngine(config());
    EXPECT_EQ(
        engine->listing("rain"),
        nlohmann::json::parse(R"({"packs":[{"id":"rain-one","stream":{"complete":false}}]})"));

    // pad-1 and lead-1 make segment 1; lead-1 lies at offset 1000.
    auto answer = answerFor("rain", pack, pieceName(rain, 3));
    ASSERT_EQ(answer.kind, PieceAnswer::Kind::bytes);
    EXPECT_EQ(answer.bytes(), bytesOf(3));
    auto requests = mirror.requests();
    ASSERT_EQ(requests.size(), 1u);
    ASSERT_NE(requests[0].header("range"), nullptr);
    // Both ends of a byte range are inclusive, so 1000-1999 is exactly the 1,000 bytes of lead-1
    // and leaves out pad-1 from the same segment.
    EXPECT_EQ(*requests[0].header("range"), "bytes=1000-1999");
    EXPECT_EQ(readFile(store.pieceURL(pieceSha(rain, 3))), bytesOf(3));

    // Served from the cache the second time, with no request.
    EXPECT_EQ(answerFor("rain", pack, pieceName(rain, 3)).bytes(), bytesOf(3));
    EXPECT_EQ(mirror.requests().size(), 1u);
    auto listed = engine->cachedList("rain");
    ASSERT_TRUE(listed);
    EXPECT_EQ((*listed)["release"], rain.entry().release);
    // Only the piece that was asked for is listed; its neighbour in the segment was not fetched
    // along with it.
    EXPECT_EQ((*listed)["files"], nlohmann::json::array({pieceName(rain, 3)}));
}

TEST_F(PieceServingTest, LookupsAnswerOnlyForTheActiveBuild) {
    startEngine(config());
    struct Case {
        std::string mode, pack, name;
    };
    // One case each for a wrong pack, an unknown piece name and a mode that is not installed. The
    // last two columns are otherwise valid, so each miss has a single cause.
    for (const auto& c : std::vector<Case>{{"rain", "other-pack", pieceName(rain, 0)},
                                           {"rain", pack, "absent.opus"},
                                           {"snow", "snow-one", pieceName(rain, 0)}}) {
        SCOPED_TRACE(c.mode + "/" + c.pack + "/" + c.name);
        EXPECT_EQ(answerFor(c.mode, c.pack, c.name).kind, PieceAnswer::Kind::notListed);
        EXPECT_EQ(engine->pieceLength(c.mode, c.pack, c.name), std::nullopt);
    }
    EXPECT_EQ(engine->pieceLength("rain", pack, pieceName(rain, 0)), 1000);
    EXPECT_EQ(engine->buildFile("rain", pack, "manifest.json"), rain.manifestText());
    EXPECT_EQ(engine->buildFile("rain", pack, "phrase-graph.json"), rain.graphText());
    // Only the manifest and the graph are answered among the names tried here; these two get the
    // same empty result as a wrong pack.
    EXPECT_EQ(engine->buildFile("rain", pack, "delivery.json"), std::nullopt);
    EXPECT_EQ(engine->buildFile("rain", pack, "index.json"), std::nullopt);
    EXPECT_EQ(engine->buildFile("rain", "other-pack", "manifest.json"), std::nullopt);
    EXPECT_EQ(engine->listing("snow"), nlohmann::json::parse(R"({"packs":[]})"));
    EXPECT_EQ(engine->cachedList("snow"), std::nullopt);
    // None of the lookups above, hit or miss, may cause a fetch.
    EXPECT_TRUE(mirror.requests().empty());
}

TEST_F(PieceServingTest, RequestsForOnePieceShareOneFetch) {
    auto objects = segmentsAt(rain);
    mirror.setHandler([&](const MirrorRequest& request) {
        auto reply = MirrorReply::object(request, objects.at(request.target));
        // Keeps the first fetch open long enough for the second request to arrive while it is
        // still running. An instant reply could let the second be served from the cache, which
        // would prove nothing about sharing.
        reply.delayMs = 300;
        return reply;
    });
    startEngine(config());
    // Both requests are made before either is awaited; waiting in between would turn this into a
    // cache test.
    auto first = ask("rain", pack, pieceName(rain, 0));
    auto second = ask("rain", pack, pieceName(rain, 0));
    EXPECT_EQ(await(first).bytes(), bytesOf(0));
    EXPECT_EQ(await(second).bytes(), bytesOf(0));
    EXPECT_EQ(mirror.requests().size(), 1u);
}

TEST_F(PieceServingTest, AnAnsweredPieceOutlivesClearingLaterPiecesAndTheEngine) {
    mirror.serveObjects(segmentsAt(rain));
    startEngine(config());
    // Fetched: the answer holds the engine's own memory of the piece.
    auto held = answerFor("rain", pack, pieceName(rain, 0));
    ASSERT_EQ(held.bytes(), bytesOf(0));
    // Removes the stored copy while the answer is still held, so from here on the held bytes
    // depend on memory alone.
    engine->clearDownloaded();
    // Later pieces take their memory from the same pool.
    for (std::size_t i = 1; i < rain.pieces.size(); ++i) {
        SCOPED_TRACE(i);
        // If the held buffer had gone back to the pool too early, one of these pieces would
        // overwrite it and the last comparison would fail.
        EXPECT_EQ(answerFor("rain", pack, pieceName(rain, i)).bytes(), bytesOf(i));
    }
    engine->stop();
    engine.reset();
    EXPECT_EQ(held.bytes(), bytesOf(0));
}

TEST_F(PieceServingTest, UnavailableAtOnceWithoutPathOrRoom) {
    mirror.serveObjects(segmentsAt(rain));
    {
        startEngine(config());
        // With no network path the answer comes at once, without an attempt on the mirror.
        engine->setPathForTests(false);
        EXPECT_EQ(answerFor("rain", pack, pieceName(rain, 0)).kind, PieceAnswer::Kind::unavailable);
        engine->stop();
    }
    {
        auto tight = config();
        // Room for the piece but not for the margin beyond it.
        tight.freeBytes = [] { return std::int64_t{50'000'999}; };
        startEngine(tight);
        EXPECT_EQ(answerFor("rain", pack, pieceName(rain, 0)).kind, PieceAnswer::Kind::unavailable);
    }
    // Covers both engines: neither refusal may come after a request was already sent.
    EXPECT_TRUE(mirror.requests().empty());
}

TEST_F(PieceServingTest, PieceNoBaseHasIsAnsweredUnavailableFromThenOn) {
    // The build names two bases on separate mirrors, and neither mirror is given its objects, so
    // both must be tried before the piece counts as missing.
    auto twoBases = forge("wind", {mirror.url("/o/"), second.url("/p/")});
    installAll({&rain, &twoBases});
    startEngine(config());
    EXPECT_EQ(answerFor("wind", "wind-one", pieceName(twoBases, 0)).kind,
              PieceAnswer::Kind::unavailable);
    EXPECT_EQ(mirror.requests().size(), 1u);
    EXPECT_EQ(second.requests().size(), 1u);
    // The piece is recorded by its digest, not its name, along with the reason.
    EXPECT_EQ(engine->snapshot().missing.at(pieceSha(twoBases, 0)), "host");

    EXPECT_EQ(answerFor("wind", "wind-one", pieceName(twoBases, 0)).kind,
              PieceAnswer::Kind::unavailable);
    // The total stays at two: the second request is answered from that record, without asking
    // either base again.
    EXPECT_EQ(mirror.requests().size() + second.requests().size(), 2u);
}

TEST_F(PieceServingTest, ParkedRequestTimesOutAndTheLateArrivalIsKept) {
    auto objects = segmentsAt(rain);
    // The mirror holds the piece back until the page has had its answer.
    testkit::HeldAnswer hold;
    // Both captures are copies, because the handler runs on the mirror's side and should not
    // depend on the locals of this test.
    mirror.setHandler([objects, released = hold.released()](const MirrorRequest& request) {
        released.wait();
        return MirrorReply::object(request, objects.at(request.target));
    });
    auto settings = config();
    // In seconds, so 0.2 matches the 200 milliseconds checked below. Only the lower bound is
    // checked, since a busy machine may answer later.
    settings.urgentWait = 0.2;
    // Far beyond the wait, and beyond the fixture's fifteen seconds for an
    // answer: an answer can only come from the wait running out.
    settings.urgentDeadlines = {60, 60};
    startEngine(settings);
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(answerFor("rain", pack, pieceName(rain, 0)).kind, PieceAnswer::Kind::unavailable);
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(200));
    // Must follow the answer; released earlier, the piece could arrive within the wait and be
    // served.
    hold.letGo();
    // The fetch finishes on its own time, so the test polls. The single request at the end shows
    // that the original fetch carried on after its requester had given up.
    EXPECT_TRUE(eventually([&] { return engine->snapshot().cached.contains(pieceSha(rain, 0)); }));
    EXPECT_EQ(readFile(store.pieceURL(pieceSha(rain, 0))), bytesOf(0));
    EXPECT_EQ(mirror.requests().size(), 1u);
}

TEST_F(PieceServingTest, BadCopiesAreForgottenAndFetchedAgain) {
    mirror.serveObjects(segmentsAt(rain));
    // Same size, other bytes: survives the start-up size check.
    std::string wrong(1000, 'w');
    // Stored under the right digest with the wrong content, so the fault shows only when the bytes
    // are hashed on first use.
    store.commit(wrong, pieceSha(rain, 0));
    startEngine(config());
    auto answer = answerFor("rain", pack, pieceName(rain, 0));
    EXPECT_EQ(answer.bytes(), bytesOf(0));
    EXPECT_EQ(readFile(store.pieceURL(pieceSha(rain, 0))), bytesOf(0));
    EXPECT_EQ(mirror.requests().size(), 1u);

    // A cached file deleted behind the engine's back is fetched again.
    std::filesystem::remove(store.pieceURL(pieceSha(rain, 0)));
    EXPECT_EQ(answerFor("rain", pack, pieceName(rain, 0)).bytes(), bytesOf(0));
    // One request replaced the bad copy and one the deleted file.
    EXPECT_EQ(mirror.requests().size(), 2u);
}

TEST_F(PieceServingTest, CheckedOncePerRun) {
    store.commit(bytesOf(1), pieceSha(rain, 1));
    startEngine(config());
    EXPECT_EQ(answerFor("rain", pack, pieceName(rain, 1)).bytes(), bytesOf(1));
    // Once checked, later reads are plain reads.
    std::string other(1000, 'o');
    std::filesystem::remove(store.pieceURL(pieceSha(rain, 1)));
    writeFile(store.pieceURL(pieceSha(rain, 1)), other);
    // These bytes do not match the digest, so getting them back shows that the second read did not
    // hash the file again.
    EXPECT_EQ(answerFor("rain", pack, pieceName(rain, 1)).bytes(), other);
}

TEST_F(PieceServingTest, PlaysOfWantedModesAreWrittenAtMostEveryTenMinutes) {
    auto snow = forge("snow");
    installAll({&rain, &snow});
    // Saved before the engine starts, and naming rain only; snow is the counterexample at the end.
    store.saveWanted({"rain"}, {});
    // With both pieces cached, playing them needs no mirror, and the test is about the times
    // alone.
    store.commit(bytesOf(0), pieceSha(rain, 0));
    store.commit(snow.pieces.at(pieceName(snow, 0)), pieceSha(snow, 0));
    // This clock moves only through advance(), so the exact millisecond values below can be
    // compared.
    FakeClock clock(fromUnixMillis(1'780'000'000'000));
    PackStreamEnvironment environment;
    environment.clock = &clock;
    startEngine(config(), environment);
    auto play = [&] {
        EXPECT_EQ(answerFor("rain", pack, pieceName(rain, 0)).kind, PieceAnswer::Kind::bytes);
    };
    // Reads what is on disk, while snapshot() shows what the engine holds in memory; the two are
    // meant to differ between writes.
    auto written = [&] { return store.readWanted().played; };

    play();
    EXPECT_EQ(written(), (std::map<std::string, std::int64_t>{{"rain", 1'780'000'000'000}}));
    clock.advance(std::chrono::seconds(599));
    play();
    EXPECT_EQ(written().at("rain"), 1'780'000'000'000);
    // At 599 seconds memory already has the new time while the file keeps the old one. One second
    // later, 600 seconds after the last write, the file catches up.
    EXPECT_EQ(engine->snapshot().played.at("rain"), 1'780'000'599'000);
    clock.advance(std::chrono::seconds(1));
    play();
    EXPECT_EQ(written().at("rain"), 1'780'000'600'000);

    // A mode the page never asked for leaves no trace.
    EXPECT_EQ(answerFor("snow", "snow-one", pieceName(snow, 0)).kind, PieceAnswer::Kind::bytes);
    EXPECT_FALSE(engine->snapshot().played.contains("snow"));
    EXPECT_FALSE(written().contains("snow"));
}

// The application bundle's packs folder holding rain with its opening pieces.
class BundledServingTest : public EngineFixture {
protected:
    testkit::ForgedBuild rain = forge("rain");
    std::filesystem::path bundle = temp.path() / "bundle";

    // Does not install into the store: the catalogue and the build lie in the bundle only. The
    // mirror still holds every segment, so a piece fetched needlessly would show up as a request.
    void SetUp() override {
        auto text = catalogue({&rain});
        writeFile(bundle / "index.json", text);
        auto folder = bundle / "rain" / "rain-one" / rain.entry().release;
        rain.writeFiles(folder);
        for (const auto& file : rain.delivery.get()["files"]) {
            // Segment 0 holds the opening pieces; the others stay out of the bundle. Each file is
            // named by its digest, in the layout opening() rebuilds.
            if (file["segment"] != 0) continue;
            writeFile(folder / "opening" / (file["sha256"].get<std::string>() + ".opus"),
                      rain.pieces.at(file["name"]));
        }
        store.saveWanted({"rain"}, {});
        mirror.serveObjects(segmentsAt(rain));
    }

    std::filesystem::path opening(std::size_t i) {
        return bundle / "rain" / "rain-one" / rain.entry().release / "opening" /
               (pieceSha(rain, i) + ".opus");
    }

    PackStreamConfig bundled() {
        auto settings = config();
        settings.bundle = bundle;
        return settings;
    }
};

TEST_F(BundledServingTest, OpeningPiecesComeFromTheBundle) {
    startEngine(bundled());
    EXPECT_EQ(answerFor("rain", "rain-one", pieceName(rain, 0)).bytes(),
              rain.pieces.at(pieceName(rain, 0)));
    EXPECT_TRUE(mirror.requests().empty());
    // A bundled piece is served from where it lies and not copied into the store.
    EXPECT_FALSE(std::filesystem::exists(store.pieceURL(pieceSha(rain, 0))));
}

TEST_F(BundledServingTest, UnusableBundledPiecesGoToTheNetwork) {
    // One opening piece with other bytes, one that cannot be read at all.
    std::filesystem::remove(opening(0));
    // Given the length of a genuine piece, so its content is what gives it away.
    writeFile(opening(0), std::string(1000, 'x'));
    startEngine(bundled());
    // Swapped only after the start, so the engine has already seen an ordinary file there. Reading
    // a directory then fails at the moment the piece is served.
    std::filesystem::remove(opening(1));
    std::filesystem::create_directory(opening(1));

    for (std::size_t i : {0u, 1u}) {
        SCOPED_TRACE(i);
        auto answer = answerFor("rain", "rain-one", pieceName(rain, i));
        ASSERT_EQ(answer.kind, PieceAnswer::Kind::bytes);
        EXPECT_EQ(answer.bytes(), rain.pieces.at(pieceName(rain, i)));
        // A piece that failed is no longer counted as bundled once it has been answered from the
        // network.
        EXPECT_FALSE(engine->snapshot().bundledPieces.contains(pieceSha(rain, i)));
    }
    // One request for each of the two pieces.
    EXPECT_EQ(mirror.requests().size(), 2u);
}

}  // namespace
}  // namespace tovren::packtest
