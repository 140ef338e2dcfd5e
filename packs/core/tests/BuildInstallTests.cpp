// Builds the page asks for: the download of the three JSON files with
// failover between bases, the failure words a first install leaves, and
// updates that wait for the next start.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "packs/core/tests/EngineFixture.h"

namespace tovren::packtest {
namespace {

using testkit::FakeMirror;
using testkit::MirrorReply;
using testkit::MirrorRequest;

class BuildInstallTest : public EngineFixture {
protected:
    // The three JSON files of a build, by the path a base serves them at.
    static std::map<std::string, std::string> jsonAt(const testkit::ForgedBuild& b,
                                                     const std::string& path = "/o/") {
        auto entry = b.entry();
        return {{path + entry.manifest.sha256 + ".json", b.manifestText()},
                {path + entry.graph.sha256 + ".json", b.graphText()},
                {path + entry.delivery.sha256 + ".json", b.deliveryText()}};
    }

    // Another build of the same mode with a stem more.
    static testkit::ForgedBuild newerBuildOf(const testkit::ForgedBuild& older) {
        auto options = older.options;
        options.stems = {"pad", "lead", "bass"};
        return testkit::ForgedBuild::make(options);
    }

    // Serves the catalogue at "/index" and these objects, each `objectDelayMs`
    // late; 404 for the rest.
    void serve(FakeMirror& m, std::string catalogueText, std::map<std::string, std::string> objects,
               int objectDelayMs = 0) {
        m.setHandler([catalogueText, objects, objectDelayMs](const MirrorRequest& request) {
            if (request.target == "/index") {
                MirrorReply reply;
                reply.body = catalogueText;
                return reply;
            }
            auto found = objects.find(request.target);
            if (found == objects.end()) return MirrorReply::answer(404);
            auto reply = MirrorReply::object(request, found->second);
            reply.delayMs = objectDelayMs;
            return reply;
        });
    }

    PackStreamConfig fetching() {
        auto settings = config();
        settings.indexURLs = {mirror.url("/index")};
        return settings;
    }

    nlohmann::json rowOf(const std::string& mode) {
        auto status = engine->status();
        for (const auto& row : status["packs"]) {
            if (row["mode"] == mode) return row;
        }
        return nullptr;
    }
};

TEST_F(BuildInstallTest, EnsureInstallsTheCatalogueBuildAndServesItsPieces) {
    auto rain = forge("rain");
    auto objects = jsonAt(rain);
    objects.merge(segmentsAt(rain));
    serve(mirror, catalogue({&rain}), objects);
    startEngine(fetching());
    ASSERT_TRUE(eventually([&] { return engine->snapshot().indexFetched; }));
    EXPECT_EQ(rowOf("rain")["state"], "absent");

    auto answer = engine->ensure("rain", false);
    EXPECT_EQ(answer["checking"], false);
    EXPECT_EQ(answer["pack"]["state"], "starting");
    EXPECT_EQ(answer["pack"]["pieces"], nlohmann::json({{"cached", 0}, {"total", 6}}));
    ASSERT_TRUE(eventually([&] { return rowOf("rain")["state"] == "streaming"; }));
    EXPECT_EQ(store.wanted(), std::set<std::string>{"rain"});
    EXPECT_EQ(engine->buildFile("rain", "rain-one", "manifest.json"), rain.manifestText());
    auto piece = answerFor("rain", "rain-one", pieceName(rain, 0));
    ASSERT_EQ(piece.kind, PieceAnswer::Kind::bytes);
    EXPECT_EQ(piece.bytes(), rain.pieces.at(pieceName(rain, 0)));
    for (const auto& request : mirror.requests()) {
        if (request.target.ends_with(".json")) {
            ASSERT_NE(request.header("cache-control"), nullptr);
            EXPECT_EQ(*request.header("cache-control"), "no-cache");
        }
    }
}

TEST_F(BuildInstallTest, NotASlugChangesNothing) {
    startEngine(config());
    EXPECT_EQ(engine->ensure("Rain", false),
              nlohmann::json::parse(R"({"pack":null,"checking":false})"));
    EXPECT_TRUE(engine->snapshot().wanted.empty());
}

TEST_F(BuildInstallTest, UnlistedModeAnswersNoPackAndAsksForTheCatalogue) {
    auto rain = forge("rain");
    serve(mirror, catalogue({&rain}), {});
    auto settings = fetching();
    settings.indexRetry = {};
    startEngine(settings);
    ASSERT_TRUE(eventually([&] { return engine->snapshot().indexFetched; }));
    // Fresh catalogue: answered at once, no new pass.
    EXPECT_EQ(engine->ensure("snow", false),
              nlohmann::json::parse(R"({"pack":null,"checking":false})"));
    engine->stop();
    engine.reset();

    // Not fetched in this run: the answer says a check is under way. The
    // mirror holds the catalogue back, so that the new run's own fetch cannot
    // have finished before the question.
    mirror.setHandler([](const MirrorRequest&) {
        MirrorReply held;
        held.delayMs = 60'000;
        return held;
    });
    startEngine(settings);
    EXPECT_EQ(engine->ensure("snow", false)["checking"], true);
    EXPECT_EQ(engine->ensure("snow", false)["pack"], nullptr);
}

TEST_F(BuildInstallTest, SecondBaseDeliversWhenTheFirstHasNoFile) {
    auto rain = forge("rain", {second.url("/x/"), mirror.url("/o/")});
    serve(mirror, catalogue({&rain}), jsonAt(rain, "/o/"));
    startEngine(fetching());
    ASSERT_TRUE(eventually([&] { return engine->snapshot().indexFetched; }));
    engine->ensure("rain", false);
    ASSERT_TRUE(eventually([&] { return rowOf("rain")["state"] == "streaming"; }));
    EXPECT_EQ(second.requests().size(), 3u);
    // Three files refused by one base in one download: one failure.
    EXPECT_EQ(engine->snapshot().bases.at(second.url("/x/")).failures, 1);
    EXPECT_EQ(engine->snapshot().installed.size(), 1u);
}

TEST_F(BuildInstallTest, FirstInstallFailuresLeaveTheirWord) {
    struct Case {
        std::string name;
        int bases;
        std::function<MirrorReply(const MirrorRequest&)> files;
        std::string word;
    };
    auto wrongBytes = [](const MirrorRequest&) {
        MirrorReply reply;
        reply.body = std::string(40, 'x');
        return reply;
    };
    std::vector<Case> cases{
        {"one base, 404", 1, [](const MirrorRequest&) { return MirrorReply::answer(404); }, "host"},
        {"two bases, 410", 2, [](const MirrorRequest&) { return MirrorReply::answer(410); },
         "host"},
        {"wrong bytes", 1, wrongBytes, "corrupt"},
        {"rate limited", 2, [](const MirrorRequest&) { return MirrorReply::answer(429); },
         "throttled"},
        {"server error", 1, [](const MirrorRequest&) { return MirrorReply::answer(500); },
         "network"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeMirror files;
        files.setHandler(c.files);
        std::vector<std::string> bases{files.url("/a/")};
        if (c.bases == 2) bases.push_back(files.url("/b/"));
        auto rain = forge("rain", bases);
        auto text = catalogue({&rain});
        serve(mirror, text, {});
        startEngine(fetching());
        ASSERT_TRUE(eventually([&] { return engine->snapshot().indexFetched; }));
        engine->ensure("rain", false);
        ASSERT_TRUE(eventually([&] { return rowOf("rain")["state"] == "failed"; }));
        EXPECT_EQ(rowOf("rain")["error"], c.word);
        EXPECT_TRUE(engine->snapshot().downloads.empty());
        engine->stop();
        engine.reset();
        std::filesystem::remove_all(root);
    }
}

// The three files of a build are fetched side by side; a base that refuses
// all three in one download steps once up its ladder, not three times.
TEST_F(BuildInstallTest, OneDownloadChargesABaseOnce) {
    struct Case {
        int code;
        int failures, throttles;
        double pause, nextStep;  // the ladder's first and second steps, seconds
    };
    for (const auto& c : std::vector<Case>{{429, 0, 1, 60, 300}, {404, 1, 0, 2, 10}}) {
        SCOPED_TRACE(c.code);
        FakeMirror files;
        files.setHandler(
            [code = c.code](const MirrorRequest&) { return MirrorReply::answer(code); });
        auto rain = forge("rain", {files.url("/a/")});
        serve(mirror, catalogue({&rain}), {});
        startEngine(fetching());
        ASSERT_TRUE(eventually([&] { return engine->snapshot().indexFetched; }));
        auto asked = std::chrono::steady_clock::now();
        engine->ensure("rain", false);
        ASSERT_TRUE(eventually([&] { return rowOf("rain")["state"] == "failed"; }));
        EXPECT_EQ(files.requests().size(), 3u);
        const Base record = engine->snapshot().bases.at(files.url("/a/"));
        EXPECT_EQ(record.failures, c.failures);
        EXPECT_EQ(record.throttles, c.throttles);
        auto until = record.wake(asked);
        ASSERT_TRUE(until);
        // The first step of the ladder, counted from when the refusals came.
        EXPECT_GE(*until - asked, std::chrono::duration<double>(c.pause));
        EXPECT_LT(*until - asked, std::chrono::duration<double>(c.nextStep));
        engine->stop();
        engine.reset();
        std::filesystem::remove_all(root);
    }
}

TEST_F(BuildInstallTest, NetworkFailureCountsAndRetryClearsTheMarks) {
    std::uint16_t closed;
    {
        FakeMirror gone;
        closed = gone.port();
    }
    auto rain = forge("rain", {"http://127.0.0.1:" + std::to_string(closed) + "/o/"});
    serve(mirror, catalogue({&rain}), {});
    startEngine(fetching());
    ASSERT_TRUE(eventually([&] { return engine->snapshot().indexFetched; }));
    engine->ensure("rain", false);
    ASSERT_TRUE(eventually([&] { return rowOf("rain")["state"] == "failed"; }));
    auto state = engine->snapshot();
    EXPECT_EQ(rowOf("rain")["error"], "network");
    EXPECT_EQ(state.netErrorsInRow, 3);  // one per file
    EXPECT_FALSE(rowOf("rain")["online"]);
    EXPECT_FALSE(state.bases.empty());

    // A retry forgets the failure, the error count and the bases' health,
    // and starts the download again at once (the catalogue is fresh).
    auto answer = engine->ensure("rain", true);
    EXPECT_EQ(answer["pack"]["state"], "starting");
    // The new attempt fails the same way; the error count started again
    // from zero (three failures, not six).
    ASSERT_TRUE(eventually([&] {
        return engine->snapshot().downloads.empty() && rowOf("rain")["state"] == "failed";
    }));
    EXPECT_EQ(engine->snapshot().netErrorsInRow, 3);
}

TEST_F(BuildInstallTest, NewerReleaseOfAPlayedModeBecomesAPendingUpdate) {
    auto older = forge("rain");
    installAll({&older});
    auto newer = newerBuildOf(older);
    auto objects = jsonAt(newer);
    serve(mirror, catalogue({&newer}, 2), objects);
    auto settings = fetching();
    startEngine(settings);
    // A play puts the mode in the fill set; the update follows the catalogue.
    engine->ensure("rain", false);
    ASSERT_TRUE(eventually([&] { return rowOf("rain").contains("update"); }));
    ASSERT_TRUE(eventually([&] {
        return rowOf("rain")["update"]["state"] == "fetching" &&
               engine->snapshot().downloads.empty();
    }));
    auto row = rowOf("rain");
    EXPECT_EQ(row["update"]["build"], newer.entry().build);
    EXPECT_EQ(row["id"], "rain-one");
    EXPECT_EQ(engine->activeRelease("rain"), older.entry().release);
    auto state = engine->snapshot();
    ASSERT_TRUE(state.modes.at("rain").update);
    EXPECT_EQ(state.modes.at("rain").update->release(), newer.entry().release);
}

TEST_F(BuildInstallTest, FailedUpdateIsNotRetriedForTheSameBuild) {
    auto older = forge("rain");
    installAll({&older});
    auto newer = newerBuildOf(older);
    serve(mirror, catalogue({&newer}, 2), {});
    startEngine(fetching());
    engine->ensure("rain", false);
    ASSERT_TRUE(eventually([&] { return rowOf("rain")["update"]["state"] == "failed"; }));
    EXPECT_EQ(rowOf("rain")["update"]["build"], newer.entry().build);
    const std::string manifest = newer.entry().manifest.sha256 + ".json";
    const auto manifestAsks = [&] {
        std::size_t n = 0;
        for (const auto& request : mirror.requests()) n += request.target.ends_with(manifest);
        return n;
    };
    const auto asked = manifestAsks();
    ASSERT_GT(asked, 0u);
    engine->ensure("rain", false);
    engine->sync();
    EXPECT_EQ(manifestAsks(), asked);
    EXPECT_TRUE(engine->snapshot().downloads.empty());

    // A retry fetches the build again. The mirror refuses at once, so the
    // new download may be over before a look at the engine's downloads.
    engine->ensure("rain", true);
    EXPECT_TRUE(eventually([&] { return manifestAsks() > asked; }));
}

TEST_F(BuildInstallTest, DownloadOutlivedByAWipeInstallsNothing) {
    auto rain = forge("rain");
    serve(mirror, catalogue({&rain}), jsonAt(rain), 300);
    startEngine(fetching());
    ASSERT_TRUE(eventually([&] { return engine->snapshot().indexFetched; }));
    engine->ensure("rain", false);
    ASSERT_FALSE(engine->snapshot().downloads.empty());
    EXPECT_TRUE(engine->wipe());
    EXPECT_TRUE(engine->snapshot().downloads.empty());
    // Long enough for the files to have arrived.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    auto state = engine->snapshot();
    EXPECT_TRUE(state.installed.empty());
    EXPECT_TRUE(state.modes.empty());
    EXPECT_FALSE(std::filesystem::exists(root));
}

}  // namespace
}  // namespace tovren::packtest
