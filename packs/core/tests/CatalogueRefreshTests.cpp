// Catalogue refresh against scripted mirrors: which URL a pass takes, which
// catalogue replaces the held one, the retry ladder, and passes outlived by
// a wipe.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <limits>
#include <mutex>

#include <nlohmann/json.hpp>

#include "packs/core/tests/EngineFixture.h"

namespace tovren::packtest {
namespace {

using testkit::MirrorReply;
using testkit::MirrorRequest;

MirrorReply text(std::string body) {
    MirrorReply reply;
    reply.body = std::move(body);
    return reply;
}

class CatalogueRefreshTest : public EngineFixture {
protected:
    testkit::ForgedBuild rain = forge("rain");

    PackStreamConfig logging() { return EngineFixture::logging(config()); }

    std::vector<std::string> targets(const testkit::FakeMirror& m) {
        std::vector<std::string> out;
        for (const auto& request : m.requests()) out.push_back(request.target);
        return out;
    }
};

TEST_F(CatalogueRefreshTest, SkipsRefusedURLsAndTakesTheNextThatVerifies) {
    auto newer = catalogue({&rain}, 5);
    mirror.setHandler([&](const MirrorRequest& request) {
        if (request.target == "/b/index") return text(newer);
        return MirrorReply::answer(404);
    });
    auto settings = config();
    settings.indexURLs = {mirror.url("/q/index?x=1"), mirror.url("/a/index"),
                          mirror.url("/b/index")};
    startEngine(settings);
    ASSERT_TRUE(eventually([&] { return engine->snapshot().indexSequence == 5; }));
    EXPECT_EQ(targets(mirror), (std::vector<std::string>{"/a/index", "/b/index"}));
    auto state = engine->snapshot();
    EXPECT_FALSE(state.refreshing);
    EXPECT_TRUE(state.indexFetched);
    EXPECT_FALSE(state.retryPending);
    EXPECT_EQ(store.storedIndexText(), newer);
    for (const auto& request : mirror.requests()) {
        ASSERT_NE(request.header("cache-control"), nullptr);
        EXPECT_EQ(*request.header("cache-control"), "no-cache");
    }
}

TEST_F(CatalogueRefreshTest, OnlyANewerOrIdenticalCatalogueReplacesTheHeldOne) {
    auto held = catalogue({&rain}, 3);
    store.saveIndex(held);
    auto other = forge("snow");
    struct Case {
        std::string name;
        std::string served;
        std::int64_t sequenceAfter;
        bool accepted;
    };
    std::vector<Case> cases{
        {"lower sequence", catalogue({&rain}, 2), 3, false},
        {"same sequence, other bytes", catalogue({&rain, &other}, 3), 3, false},
        {"identical", held, 3, true},
        {"higher sequence", catalogue({&rain, &other}, 4), 4, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        store.saveIndex(held);
        testkit::FakeMirror served;
        served.setHandler([&](const MirrorRequest&) { return text(c.served); });
        auto settings = config();
        settings.indexURLs = {served.url("/index")};
        startEngine(settings);
        ASSERT_TRUE(eventually([&] { return !engine->snapshot().refreshing; }));
        auto state = engine->snapshot();
        EXPECT_EQ(state.indexSequence, c.sequenceAfter);
        EXPECT_EQ(state.indexFetched, c.accepted);
        // A refused catalogue with a held one schedules no retry.
        EXPECT_FALSE(state.retryPending);
        EXPECT_EQ(state.indexMisses, 0);
        EXPECT_EQ(store.storedIndexText(), c.accepted ? c.served : held);
        // An older catalogue is no refusal to tell the page of.
        EXPECT_FALSE(engine->status().contains("catalogue"));
        engine->stop();
        engine.reset();
    }
}

TEST_F(CatalogueRefreshTest, BodyLimitIsExactlyTheCatalogueCap) {
    // A signed catalogue padded to the byte with white space inside the
    // signed payload; the signature line is always 97 bytes.
    auto padded = [&](std::size_t size) {
        Json payload{{"version", 2}, {"sequence", 7}, {"packs", Json::array({rain.entryJson()})}};
        std::string body = payload.dump();
        body += std::string(size - 97 - body.size(), ' ');
        return signer.sign(body);
    };
    for (std::size_t size : {std::size_t{524'288}, std::size_t{524'289}}) {
        SCOPED_TRACE(size);
        auto body = padded(size);
        ASSERT_EQ(body.size(), size);
        testkit::FakeMirror served;
        served.setHandler([&](const MirrorRequest&) { return text(body); });
        auto settings = config();
        settings.indexURLs = {served.url("/index")};
        settings.indexRetry = {};
        startEngine(settings);
        ASSERT_TRUE(eventually([&] { return !engine->snapshot().refreshing; }));
        EXPECT_EQ(engine->snapshot().indexFetched, size == 524'288);
        engine->stop();
        engine.reset();
    }
}

// The mirror outlives a test's body: its handler owns what it serves, and
// the switch from failing to serving is shared with the test.
struct FailingThenServing {
    std::shared_ptr<std::atomic<bool>> serve = std::make_shared<std::atomic<bool>>(false);

    testkit::FakeMirror::Handler handler(std::string good) const {
        return [serve = serve, good = std::move(good)](const MirrorRequest&) {
            return *serve ? text(good) : MirrorReply::answer(503);
        };
    }
};

TEST_F(CatalogueRefreshTest, RetryLadderRunsOutAndAcceptanceResetsIt) {
    FailingThenServing mirrorState;
    mirror.setHandler(mirrorState.handler(catalogue({&rain}, 2)));
    auto settings = config();
    settings.indexURLs = {mirror.url("/index")};
    settings.indexRetry = {0.05, 0.05, 0.05};
    startEngine(settings);
    // The first pass and three retries, then none pending.
    ASSERT_TRUE(eventually([&] {
        auto state = engine->snapshot();
        return state.indexMisses == 3 && !state.retryPending && !state.refreshing;
    }));
    EXPECT_EQ(mirror.requests().size(), 4u);
    EXPECT_FALSE(engine->snapshot().indexSequence);

    *mirrorState.serve = true;
    engine->ensure("rain", false);  // the page asks: a pass, which takes it
    ASSERT_TRUE(eventually([&] { return engine->snapshot().indexSequence == 2; }));
    EXPECT_EQ(engine->snapshot().indexMisses, 0);
    auto asked = targets(mirror);  // the pack the page asked for follows
    EXPECT_EQ(std::count(asked.begin(), asked.end(), "/index"), 5);
}

// Once the ladder has run out, the refresh timer still tries, climbing no
// further, and its acceptance resets the ladder too.
TEST_F(CatalogueRefreshTest, TheRefreshTimerGoesOnAfterTheLadderRanOut) {
    FailingThenServing mirrorState;
    mirror.setHandler(mirrorState.handler(catalogue({&rain}, 2)));
    auto settings = config();
    settings.indexURLs = {mirror.url("/index")};
    settings.indexRetry = {3600};  // never due within the test: only the timer tries again
    settings.refreshEvery = 0.2;
    startEngine(settings);
    ASSERT_TRUE(eventually([&] {
        auto state = engine->snapshot();
        return mirror.requests().size() >= 3 && state.indexMisses == 1 && !state.retryPending;
    }));
    EXPECT_FALSE(engine->snapshot().indexSequence);

    *mirrorState.serve = true;
    ASSERT_TRUE(eventually([&] { return engine->snapshot().indexSequence == 2; }));
    EXPECT_EQ(engine->snapshot().indexMisses, 0);
}

// A fetched catalogue that fails its check is told, not taken for a mirror
// with no packs: the status says why it was refused and whether the stored
// catalogue stays in use, and the log says so once for the pass, however
// often the page asks.
TEST_F(CatalogueRefreshTest, ARefusedCatalogueIsToldWithItsReason) {
    testkit::PackSigner other;
    std::string changed = catalogue({&rain}, 2);
    changed.insert(changed.size() - 1, " ");
    const Json version3{{"version", 3}, {"sequence", 2}, {"packs", Json::array()}};
    struct Case {
        std::string name;
        std::string served;
        std::string reason;
    };
    const std::vector<Case> cases{
        {"a page in its place", "<!doctype html>\n<p>Moved</p>\n", "signature"},
        {"signed with another key", other.catalogue(2, {&rain}), "key"},
        {"changed after signing", changed, "key"},
        {"signed, but of version 3", signer.sign(version3.dump()), "payload"},
    };
    for (bool stored : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name + (stored ? ", a good one stored" : ", nothing stored"));
            std::filesystem::remove_all(root);
            if (stored) store.saveIndex(catalogue({&rain}, 1));
            testkit::FakeMirror served;
            served.setHandler([&](const MirrorRequest&) { return text(c.served); });
            auto settings = logging();
            settings.indexURLs = {served.url("/index")};
            settings.indexRetry = {};
            startEngine(settings);
            ASSERT_TRUE(eventually([&] {
                return served.requests().size() == 1 && !engine->snapshot().refreshing;
            }));
            for (int poll = 0; poll < 3; ++poll) {
                auto status = engine->status();
                EXPECT_EQ(status["catalogue"],
                          Json({{"refused", c.reason}, {"usingStored", stored}}));
                EXPECT_EQ(status["packs"].size(), stored ? 1u : 0u);
                EXPECT_EQ(status["checking"], false);
            }
            EXPECT_EQ(engine->snapshot().indexSequence,
                      stored ? std::optional<std::int64_t>(1) : std::nullopt);
            EXPECT_EQ(logged(), std::vector<std::string>{
                                    "packs \u00b7 catalogue refused \u00b7 " + c.reason +
                                    (stored ? " \u00b7 using the stored catalogue"
                                            : " \u00b7 no catalogue held") +
                                    " \u00b7 " + served.url("/index")});
            engine->stop();
            engine.reset();
            forgetLogged();
        }
    }
}

// Every pass that meets a refused catalogue says so once, whatever the
// number of URLs that served one; a good catalogue ends the refusal.
TEST_F(CatalogueRefreshTest, EachPassTellsItsRefusalOnceUntilAGoodCatalogueComes) {
    testkit::PackSigner other;
    const auto foreign = other.catalogue(2, {&rain});
    const auto good = catalogue({&rain}, 2);
    // The mirror outlives the test's body: the handler owns what it serves.
    auto mended = std::make_shared<std::atomic<bool>>(false);
    mirror.setHandler(
        [=](const MirrorRequest&) { return text(*mended ? good : foreign); });
    auto settings = logging();
    settings.indexURLs = {mirror.url("/a/index"), mirror.url("/b/index")};
    settings.indexRetry = {0.05};
    startEngine(settings);
    // The first pass and its one retry, each asking both URLs.
    ASSERT_TRUE(eventually([&] {
        auto state = engine->snapshot();
        return mirror.requests().size() == 4 && state.indexMisses == 1 && !state.retryPending &&
               !state.refreshing;
    }));
    for (int poll = 0; poll < 3; ++poll) {
        EXPECT_EQ(engine->status()["catalogue"]["refused"], "key");
    }
    const std::string line = "packs \u00b7 catalogue refused \u00b7 key \u00b7 no catalogue held \u00b7 " +
                             mirror.url("/a/index");
    EXPECT_EQ(logged(), (std::vector<std::string>{line, line}));

    *mended = true;
    engine->ensure("rain", false);  // the page asks: a pass, which takes it
    ASSERT_TRUE(eventually([&] { return engine->snapshot().indexSequence == 2; }));
    EXPECT_FALSE(engine->status().contains("catalogue"));
    EXPECT_FALSE(engine->snapshot().indexRefused);
    EXPECT_EQ(logged().size(), 2u);
}

// Catalogue answers the mirror holds back until the test lets the passes
// that asked go, in order. Shared with the mirror's threads, which may
// still wait here after a test's body has ended: the body's end lets every
// pass go.
struct HeldPasses {
    std::mutex lock;
    std::condition_variable changed;
    int released = 0;
    int held = 0;  // answers held back so far

    void release(int passes) {
        {
            std::lock_guard<std::mutex> hold(lock);
            released = std::max(released, passes);
        }
        changed.notify_all();
    }
    // `pass`: the number of passes that have asked, this one included.
    void wait(int pass) {
        std::unique_lock<std::mutex> hold(lock);
        ++held;
        changed.wait_for(hold, std::chrono::seconds(8), [&] { return released >= pass; });
    }
    int heldSoFar() {
        std::lock_guard<std::mutex> hold(lock);
        return held;
    }
};

TEST_F(CatalogueRefreshTest, PassOutlivedByAWipeLeavesTheNewerPassItsFlag) {
    auto held = std::make_shared<HeldPasses>();
    struct LetAllGo {
        std::shared_ptr<HeldPasses> held;
        ~LetAllGo() { held->release(std::numeric_limits<int>::max()); }
    } letAllGo{held};
    auto passes = [this] {
        auto seen = targets(mirror);
        return std::count(seen.begin(), seen.end(), "/index");
    };
    mirror.setHandler([passes, held, good = catalogue({&rain}, 2)](const MirrorRequest& request) {
        if (request.target != "/index") return MirrorReply::answer(404);
        held->wait(static_cast<int>(passes()));
        return text(good);
    });
    auto settings = config();
    settings.indexURLs = {mirror.url("/index")};
    startEngine(settings);
    // The first pass is held as the first before the second can ask.
    ASSERT_TRUE(eventually([&] { return held->heldSoFar() == 1; }));
    EXPECT_EQ(passes(), 1);

    engine->wipe();
    auto answer = engine->ensure("rain", false);
    EXPECT_EQ(answer["checking"], true);
    ASSERT_TRUE(eventually([&] { return passes() == 2; }));

    // The first pass's answer arrives under the old generation.
    held->release(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    auto state = engine->snapshot();
    EXPECT_TRUE(state.refreshing);
    EXPECT_TRUE(state.checking);
    EXPECT_FALSE(state.indexSequence);
    engine->ensure("rain", false);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(passes(), 2);

    held->release(2);
    ASSERT_TRUE(eventually([&] { return engine->snapshot().indexSequence == 2; }));
    EXPECT_FALSE(engine->snapshot().checking);
    EXPECT_EQ(passes(), 2);
}

}  // namespace
}  // namespace tovren::packtest
