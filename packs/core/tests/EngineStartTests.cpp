// Start-up reconciliation, archive-era piece adoption and the engine's
// view of the network path.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <mutex>

#include <nlohmann/json.hpp>

#include "packs/core/tests/EngineFixture.h"
#include "packs/core/tests/HandMonitor.h"

namespace tovren::packtest {
namespace {

namespace fs = std::filesystem;

// Prepares the disk for start-up cases: releases of a pack, a bundle laid beside the pack root,
// and a store filled before startEngine looks at it.
class EngineStartTest : public EngineFixture {
protected:
    std::filesystem::path bundle = temp.path() / "bundle";

    // Mode and id stay the same from call to call, so tests that need two releases of one pack
    // pass different piece sizes.
    testkit::ForgedBuild release(const std::string& mode, std::int64_t pieceBytes) {
        testkit::ForgeOptions options;
        options.mode = mode;
        options.id = mode + "-one";
        options.pieceBytes = pieceBytes;
        options.bases = {mirror.url("/o/")};
        return testkit::ForgedBuild::make(options);
    }

    void layBundle(const testkit::ForgedBuild& b, const std::string& catalogueText) {
        writeFile(bundle / "index.json", catalogueText);
        b.writeFiles(bundle / b.options.mode / b.options.id / b.entry().release);
    }

    void completeInStore(const testkit::ForgedBuild& b) {
        for (const auto& [name, bytes] : b.pieces)
            store.commit(bytes, StreamIndexV2::sha256(bytes));
    }
};

TEST_F(EngineStartTest, BundleCatalogueReplacesTheStoredOneOnlyWhenNewer) {
    auto rain = release("rain", 1000);
    struct Case {
        const char* name;
        std::optional<std::int64_t> stored;  // none: no stored catalogue
        bool storedSpoiled;
        std::int64_t shipped;
        std::int64_t held;
    };
    // Stored 3 against shipped 2 stays at 3, and an equal 2 keeps the stored text, since equal is
    // not newer. A stored catalogue that fails verification loses even with the higher sequence, 5
    // against 2.
    std::vector<Case> cases = {
        {"higher sequence", 1, false, 2, 2},
        {"lower sequence", 3, false, 2, 3},
        {"equal sequence, other bytes", 2, false, 2, 2},
        {"nothing stored", std::nullopt, false, 2, 2},
        {"stored fails verification", 5, true, 2, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one root, so a catalogue left from the case before would count as stored
        // in this one.
        fs::remove_all(root);
        fs::remove_all(bundle);
        std::string storedText;
        if (c.stored) {
            Json packs = Json::array({rain.entryJson()});
            // Other bytes at an equal sequence: a different order of keys.
            storedText = signer.catalogue(*c.stored, packs) + (c.storedSpoiled ? "x" : "");
            // The literal carries sequence 2, the `shipped` value of the cases, and must change
            // with it.
            if (*c.stored == c.shipped)
                storedText = signer.sign(R"({"version":2,"sequence":2,"packs":[]})");
            store.saveIndex(storedText);
        }
        auto shipped = catalogue({&rain}, c.shipped);
        layBundle(rain, shipped);
        auto settings = config();
        settings.bundle = bundle;
        startEngine(settings);
        auto state = engine->snapshot();
        // With equal sequences `held` is 2 whichever text stays, so the stored text is compared
        // too. There 2 < 2 is false, and the stored text is expected to remain.
        bool replaced =
            c.held == c.shipped && (!c.stored || c.storedSpoiled || *c.stored < c.shipped);
        EXPECT_EQ(state.indexSequence, c.held);
        EXPECT_EQ(*store.storedIndexText(), replaced ? shipped : storedText);
        // The engine must be gone before the next case deletes the root under it.
        engine->stop();
        engine.reset();
    }
}

TEST_F(EngineStartTest, SpoiledStoredCatalogueWithoutBundleMeansNoCatalogue) {
    // The text has the shape of a signed catalogue but no valid signature, and config() gives no
    // index URLs, so nothing can be fetched in its place.
    store.saveIndex("ed25519:AAAA\n{}");
    startEngine(config());
    EXPECT_EQ(engine->snapshot().indexSequence, std::nullopt);
}

TEST_F(EngineStartTest, StartUpKeepsWhatPlaysAndWhatTheCatalogueListsAndNothingElse) {
    auto r1 = release("rain", 1000), r2 = release("rain", 900);
    // Two old releases of snow while the catalogue lists a third.
    auto s1 = release("snow", 700), s2 = release("snow", 600), s3 = release("snow", 500);
    // The catalogue lists r2 and s3, but s3 is never installed, so snow has two installed builds
    // and neither is the listed release.
    auto text = catalogue({&r2, &s3});
    store.saveIndex(text);
    auto b1 = install(r1, catalogue({&r1}));
    auto b2 = install(r2, text);
    auto snow1 = install(s1, catalogue({&s1}));
    auto snow2 = install(s2, catalogue({&s2}));
    completeInStore(r1);
    // A piece of r2 cached at another size, and a piece no build lists.
    auto r2first = pieceSha(r2, 0);
    // Five bytes under the digest of a 900-byte piece: start-up has to drop the file for its size,
    // or r2 would seem to hold a piece it lacks.
    store.commit(std::string(5, 's'), r2first);
    std::string stray = "stray";
    store.commit(stray, StreamIndexV2::sha256(stray));
    store.saveWanted({"rain"}, {});

    startEngine(config());
    auto state = engine->snapshot();
    // r2 is the catalogue's release but incomplete: r1, complete, plays on.
    EXPECT_EQ(state.modes.at("rain").active, Active(b1));
    EXPECT_EQ(state.modes.at("rain").update, b2);
    EXPECT_TRUE(fs::exists(b1.directory));
    EXPECT_TRUE(fs::exists(b2.directory));
    // Snow plays the first of its builds the store lists; the other goes.
    ASSERT_TRUE(state.modes.at("snow").active);
    // Which of the two plays hangs on the order the store lists them in, so the test takes either
    // and works out the other from it.
    const auto& snow = std::get<StreamBuild>(*state.modes.at("snow").active);
    const auto& gone = snow == snow1 ? snow2 : snow1;
    EXPECT_TRUE(snow == snow1 || snow == snow2);
    EXPECT_TRUE(fs::exists(snow.directory));
    EXPECT_FALSE(fs::exists(gone.directory));
    // s3 is in the catalogue but not installed, so there is no build to hold as an update.
    EXPECT_FALSE(state.modes.at("snow").update);
    EXPECT_EQ(state.installed.size(), 3u);
    EXPECT_FALSE(state.cached.contains(r2first));
    EXPECT_FALSE(fs::exists(store.pieceURL(r2first)));
    EXPECT_FALSE(fs::exists(store.pieceURL(StreamIndexV2::sha256(stray))));
    EXPECT_EQ(state.cached.size(), r1.pieces.size());
    EXPECT_TRUE(store.readWanted().played.empty());
    EXPECT_EQ(engine->listing("rain"),
              nlohmann::json::parse(R"({"packs":[{"id":"rain-one","stream":{"complete":true}}]})"));
}

// An archive-era build of wind in the pack root: the same pieces as the
// streamed build, one of them with other bytes of the same size.
class ArchiveStartTest : public EngineStartTest {
protected:
    testkit::ForgedBuild wind = release("wind", 1000);
    fs::path legacyFolder = root / "wind" / "wind-old" / std::string(64, 'b');

    void SetUp() override {
        writeFile(legacyFolder / "manifest.json", wind.manifestText());
        for (const auto& [name, bytes] : wind.pieces) writeFile(legacyFolder / name, bytes);
        // Comes after the loop, which wrote the true bytes. The size stays 1000, so name and size
        // still match and it takes the digest to show the difference.
        writeFile(legacyFolder / pieceName(wind, 1), std::string(1000, 'z'));
    }
};

// Nothing is cached at the start, so the streamed build lacks its pieces and the archive build
// plays. The test never saves wind as wanted; the engine adds it and stamps it as played.
TEST_F(ArchiveStartTest, ArchiveBuildPlaysIsWantedStampedAndItsPiecesAdopted) {
    auto text = catalogue({&wind});
    store.saveIndex(text);
    install(wind, text);
    startEngine(config());
    // Adoption is file work that may still be running after the start; without this wait the
    // snapshot could miss pieces.
    engine->settleFileWorkForTests();
    auto state = engine->snapshot();
    ASSERT_TRUE(state.modes.at("wind").active);
    EXPECT_TRUE(std::holds_alternative<LegacyBuild>(*state.modes.at("wind").active));
    EXPECT_TRUE(state.wanted.contains("wind"));
    EXPECT_TRUE(state.played.contains("wind"));
    EXPECT_TRUE(store.readWanted().modes.contains("wind"));
    EXPECT_FALSE(state.modes.at("wind").migrating);

    // Every piece but the spoiled one is adopted, as a hard link.
    for (std::size_t i = 0; i < wind.pieces.size(); ++i) {
        SCOPED_TRACE(i);
        auto sha = pieceSha(wind, i);
        if (i == 1) {
            EXPECT_FALSE(state.cached.contains(sha));
            continue;
        }
        EXPECT_EQ(state.cached.at(sha), 1000);
        // Equal inode numbers mean one file with two names, so adopting made a link and not a
        // second copy. Hard links need a single file system, and both paths lie under the root.
        struct stat a {
        }, b{};
        ASSERT_EQ(::stat(store.pieceURL(sha).c_str(), &a), 0);
        ASSERT_EQ(::stat((legacyFolder / pieceName(wind, i)).c_str(), &b), 0);
        EXPECT_EQ(a.st_ino, b.st_ino);
    }
    // The archive build still plays its own files.
    EXPECT_EQ(answerFor("wind", "wind-old", pieceName(wind, 1)).bytes(), std::string(1000, 'z'));
    auto listed = engine->cachedList("wind");
    ASSERT_TRUE(listed);
    EXPECT_EQ((*listed)["release"], std::string(64, 'b'));
    EXPECT_EQ((*listed)["files"].size(), wind.pieces.size());
}

// The store holds all the pieces before the start, piece 1 with its right bytes, so the archive
// has nothing to add. Its folder is expected gone once startEngine returns, with no settling in
// between.
TEST_F(ArchiveStartTest, ArchiveBuildGivesWayOnceTheStreamedBuildHasItsPieces) {
    auto text = catalogue({&wind});
    store.saveIndex(text);
    auto streamed = install(wind, text);
    completeInStore(wind);
    startEngine(config());
    auto state = engine->snapshot();
    EXPECT_EQ(state.modes.at("wind").active, Active(streamed));
    EXPECT_TRUE(state.legacy.empty());
    EXPECT_FALSE(fs::exists(legacyFolder));
}

// A rain build whose mirror answers 503 to every request, so one ask leaves one failure on the
// base, and a path monitor driven by hand through a control the test keeps.
class NetworkPathTest : public EngineStartTest {
protected:
    testkit::ForgedBuild rain = release("rain", 1000);
    std::shared_ptr<MonitorControl> control = std::make_shared<MonitorControl>();

    PackStreamEnvironment monitored() { return HandMonitor::environment(control); }

    void SetUp() override {
        installAll({&rain});
        mirror.setHandler(
            [](const testkit::MirrorRequest&) { return testkit::MirrorReply::answer(503); });
    }

    void push(NetworkPath path) {
        control->push(path);
        engine->sync();
    }
};

TEST_F(NetworkPathTest, OnlyARegainedPathForgivesRestingBases) {
    auto settings = config();
    settings.monitorPath = true;
    startEngine(settings, monitored());
    EXPECT_EQ(control->made, 1);
    EXPECT_TRUE(engine->snapshot().pathSatisfied);
    EXPECT_EQ(answerFor("rain", "rain-one", pieceName(rain, 0)).kind,
              PieceAnswer::Kind::unavailable);
    auto base = mirror.url("/o/");
    EXPECT_EQ(engine->snapshot().bases.at(base).failures, 1);

    // Satisfied to satisfied (another interface): flags change, health stays.
    push({true, true, true});
    auto state = engine->snapshot();
    EXPECT_TRUE(state.pathConstrained);
    EXPECT_TRUE(state.pathExpensive);
    EXPECT_FALSE(state.fillAllowed);
    EXPECT_EQ(state.bases.at(base).failures, 1);

    push({false, false, false});
    EXPECT_FALSE(engine->snapshot().pathSatisfied);
    EXPECT_EQ(answerFor("rain", "rain-one", pieceName(rain, 0)).kind,
              PieceAnswer::Kind::unavailable);
    // Still the one request from before: with the path down, the second ask was answered without
    // going to the mirror.
    EXPECT_EQ(mirror.requests().size(), 1u);

    push({true, false, false});
    state = engine->snapshot();
    EXPECT_TRUE(state.pathSatisfied);
    EXPECT_TRUE(state.fillAllowed);
    // Going from down to up clears the failure, its rest and the run of errors; the earlier step
    // from up to up left the failure at 1.
    EXPECT_EQ(state.bases.at(base).failures, 0);
    EXPECT_FALSE(state.bases.at(base).restUntil);
    EXPECT_EQ(state.netErrorsInRow, 0);

    engine->stop();
    EXPECT_TRUE(control->cancelled);
}

TEST_F(NetworkPathTest, NoMonitorWhenSwitchedOffAndHooksOverrideThePath) {
    auto settings = config();
    settings.lowDataMode = [] { return false; };
    startEngine(settings, monitored());
    EXPECT_EQ(control->made, 0);
    EXPECT_FALSE(engine->snapshot().monitoring);
    EXPECT_TRUE(engine->snapshot().fillAllowed);

    EXPECT_EQ(answerFor("rain", "rain-one", pieceName(rain, 0)).kind,
              PieceAnswer::Kind::unavailable);
    // Losing the path by hand changes no base; regaining it forgives rests.
    engine->setPathForTests(false);
    auto state = engine->snapshot();
    EXPECT_FALSE(state.pathSatisfied);
    EXPECT_FALSE(state.fillAllowed);
    EXPECT_EQ(state.bases.at(mirror.url("/o/")).failures, 1);
    engine->setPathForTests(true);
    EXPECT_EQ(engine->snapshot().bases.at(mirror.url("/o/")).failures, 0);
}

TEST_F(NetworkPathTest, LowDataHookDecidesOverTheConstrainedPath) {
    auto settings = config();
    settings.monitorPath = true;
    // The engine keeps the hook until TearDown, after this function's locals are gone, so the flag
    // is owned jointly. It is atomic because the hook may run on the engine's thread.
    auto lowData = std::make_shared<std::atomic<bool>>(false);
    settings.lowDataMode = [lowData] { return lowData->load(); };
    startEngine(settings, monitored());
    push({true, true, false});
    // The path is constrained, yet the hook says false and fill is allowed: the hook replaces the
    // path's flag rather than adding to it.
    EXPECT_TRUE(engine->snapshot().fillAllowed);
    *lowData = true;
    EXPECT_FALSE(engine->snapshot().fillAllowed);
}

// The network coming back asks for the catalogue only while none is held.
TEST_F(NetworkPathTest, RegainedPathFetchesAMissingCatalogueOnly) {
    for (bool held : {false, true}) {
        SCOPED_TRACE(held);
        std::filesystem::remove_all(root);
        if (held) installAll({&rain});
        testkit::FakeMirror index;
        index.setHandler(
            [](const testkit::MirrorRequest&) { return testkit::MirrorReply::answer(503); });
        auto settings = config();
        settings.monitorPath = true;
        settings.indexURLs = {index.url("/index")};
        // With no retry steps, the requests counted below come from the start and the regained
        // path, not from a timer.
        settings.indexRetry = {};
        startEngine(settings, monitored());
        ASSERT_TRUE(eventually([&] { return !engine->snapshot().refreshing; }));
        ASSERT_EQ(index.requests().size(), 1u);  // the start's own pass
        push({false, false, false});
        push({true, false, false});
        EXPECT_TRUE(eventually([&] { return !engine->snapshot().refreshing; }));
        EXPECT_EQ(index.requests().size(), held ? 1u : 2u);
        // Stops the engine before `index` goes out of scope and before the next pass clears the
        // root.
        engine->stop();
        engine.reset();
    }
}

}  // namespace
}  // namespace tovren::packtest
