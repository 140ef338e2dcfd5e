// The engine's pure decisions: its settings, base health, fill plans and
// the choice of each mode's active build.
#include <gtest/gtest.h>

#include "packs/core/stream/ActiveChoice.h"
#include "packs/core/stream/Base.h"
#include "packs/core/stream/PackStreamConfig.h"
#include "packs/core/stream/Unit.h"
#include "packs/testkit/PackForge.h"

namespace tovren {
namespace {

TEST(PackStreamConfig, InitializerGivesTheDocumentedDefaults) {
    PackStreamConfig config("/tmp/packs", {"https://packs.tovren.app/index-v2.json"}, Bytes(32, 1));
    EXPECT_EQ(config.bundle, std::nullopt);
    EXPECT_FALSE(config.allowLoopbackHTTP);
    EXPECT_EQ(config.urgentDeadlines, (Deadlines{4, 3}));
    EXPECT_EQ(config.fillDeadlines, (Deadlines{15, 30}));
    EXPECT_EQ(config.jsonDeadlines, (Deadlines{15, 30}));
    EXPECT_EQ(config.restLadder, (std::vector<double>{2, 10, 30, 120}));
    EXPECT_EQ(config.throttleLadder, (std::vector<double>{60, 300, 900}));
    EXPECT_EQ(config.retryAfterBounds, (SecondsRange{10, 900}));
    EXPECT_EQ(config.indexRetry, (std::vector<double>{60, 300, 1800}));
    EXPECT_EQ(config.refreshEvery, 21'600);
    EXPECT_EQ(config.indexMaxAge, 3'600);
    EXPECT_EQ(config.urgentWait, 20);
    EXPECT_EQ(config.finalURLMaxAge, 240);
    EXPECT_EQ(config.urgentLimit, 4);
    EXPECT_EQ(config.fillLimit, 2);
    EXPECT_EQ(config.urgentMargin, 50'000'000);
    EXPECT_EQ(config.cacheCap, 400'000'000);
    EXPECT_EQ(config.recentWindow, 604'800);
    EXPECT_EQ(config.recentWindowMs(), 604'800'000);
    EXPECT_EQ(config.protectWindow, 120);
    EXPECT_EQ(config.lowDiskPause, 2'000'000'000);
    EXPECT_EQ(config.lowDiskResume, 2'200'000'000);
    EXPECT_EQ(config.lowDiskRecheck, 60);
    EXPECT_EQ(config.playedWriteEvery, 600);
    EXPECT_FALSE(config.freeBytes);
    EXPECT_FALSE(config.lowDataMode);
    EXPECT_FALSE(config.expensiveNetwork);
    EXPECT_TRUE(config.monitorPath);
    ASSERT_TRUE(config.log);
    config.log("packs \u00b7 nothing");  // the default sink takes a line and does nothing
}

using std::chrono::seconds;

// Seconds from `now` to the end of the base's rest. It dereferences restUntil, so a failure must
// have set one before the call.
double restOf(const Base& base, EngineTime now) {
    return std::chrono::duration<double>(*base.restUntil - now).count();
}

// Each failure takes the next step of the ladder, and the last step repeats once the steps run
// out: six failures against 2, 10, 30, 120 give 120 three times.
TEST(BaseHealth, FailuresClimbTheRestLadderAndOneSuccessResetsIt) {
    PackStreamConfig config("/tmp/p", {}, {});
    Base base;
    EngineTime now{};
    std::vector<double> rests;
    for (int i = 0; i < 6; ++i) rests.push_back(base.fail(now, config.restLadder));
    EXPECT_EQ(rests, (std::vector<double>{2, 10, 30, 120, 120, 120}));
    // All six failures happened at the same `now`, and a new rest replaces the one before: the end
    // is 120 seconds off, not the sum of 402.
    EXPECT_DOUBLE_EQ(restOf(base, now), 120);
    EXPECT_EQ(base.failures, 6);

    // Once the rest has passed the base is usable and still shows its count.
    EXPECT_FALSE(base.usable(now + seconds(119)));
    EXPECT_TRUE(base.usable(now + seconds(121)));
    EXPECT_EQ(base.failures, 6);

    // Ignoring ranges is kept apart from health: success clears the failure count but leaves
    // noRanges set. The next failure then starts at the ladder's first step, 2.
    base.noRanges = true;
    base.succeed();
    EXPECT_TRUE(base.noRanges);
    EXPECT_EQ(base.fail(now, config.restLadder), 2);
}

TEST(BaseHealth, ThrottlingHonoursRetryAfterWithinBounds) {
    PackStreamConfig config("/tmp/p", {}, {});
    struct Case {
        std::optional<double> retryAfter;
        double pause;
    };
    // Against bounds of 10 to 900, 3 rises to 10, 3600 drops to 900 and 45 passes unchanged. A
    // given 0 also becomes 10; taken as absent it would give the ladder's first step, 60.
    for (const auto& c : std::vector<Case>{{3, 10}, {3600, 900}, {0, 10}, {45, 45}}) {
        Base base;
        EXPECT_EQ(base.throttle(EngineTime{}, c.retryAfter, config.throttleLadder,
                                config.retryAfterBounds),
                  c.pause);
        EXPECT_EQ(base.throttles, 1);
    }
    Base ladder;
    std::vector<double> pauses;
    for (int i = 0; i < 4; ++i) {
        pauses.push_back(ladder.throttle(EngineTime{}, std::nullopt, config.throttleLadder,
                                         config.retryAfterBounds));
    }
    EXPECT_EQ(pauses, (std::vector<double>{60, 300, 900, 900}));
}

// The two pauses are kept apart, throttling until 900 and a rest until 2, and the later failure
// does not shorten the throttle. At 5 seconds the rest is over, so wake() gives the end of the
// throttle.
TEST(BaseHealth, RestAndThrottleEachHoldUntilTheLaterEnds) {
    PackStreamConfig config("/tmp/p", {}, {});
    EngineTime now{};
    Base base;
    base.throttle(now, 900, config.throttleLadder, config.retryAfterBounds);
    base.fail(now, config.restLadder);
    EXPECT_EQ(base.wake(now + seconds(5)), now + seconds(900));
    // The network coming back ends rests, not throttling.
    base.forgiveRest();
    // The rest and its count are gone, yet the base stays unusable because 5 is still before 900.
    EXPECT_EQ(base.failures, 0);
    EXPECT_FALSE(base.restUntil);
    EXPECT_FALSE(base.usable(now + seconds(5)));

    // With no throttle behind it, a forgiven base is usable at `now` itself, without waiting out
    // its 2 seconds.
    Base resting;
    resting.fail(now, config.restLadder);
    resting.forgiveRest();
    EXPECT_TRUE(resting.usable(now));
}

// The plan turns on wanted bytes against segment bytes: half or more fetches the whole segment,
// less fetches runs of neighbouring wanted pieces, and nothing wanted gives no plan. A base that
// ignores ranges gets the whole segment even for a small share.
TEST(FillPlan, WholeOrRunsByTheShareOfWantedBytes) {
    // Pieces of 100, 200, 300, 400 bytes in a 1000-byte segment.
    std::vector<DeliveryPiece> segment;
    std::int64_t offset = 0;
    for (int i = 0; i < 4; ++i) {
        std::int64_t bytes = 100 * (i + 1);
        // Offsets come out as 0, 100, 300 and 600, so the pieces lie end to end. The digests
        // differ because the wanted set names pieces by digest.
        segment.push_back(
            {"p" + std::to_string(i), bytes, std::string(64, char('a' + i)), 0, offset});
        offset += bytes;
    }
    auto sha = [&](int i) { return segment[static_cast<std::size_t>(i)].sha256; };
    auto runs = [&](std::vector<std::vector<int>> indices) {
        FillPlan::Runs out;
        for (auto& run : indices) {
            out.emplace_back();
            for (int i : run) out.back().push_back(segment[static_cast<std::size_t>(i)]);
        }
        return FillPlan{out};
    };
    struct Case {
        const char* name;
        std::set<std::string> wanted;
        bool noRanges;
        std::optional<FillPlan> plan;
    };
    // Of 1000 bytes, pieces 0 and 3 make 500, exactly half, so whole; 0 and 2 make 400, and 0 and
    // 1 make 300, so runs. The third entry's plan is filled in below by its index, so it must stay
    // third.
    std::vector<Case> cases = {
        {"nothing wanted", {}, false, std::nullopt},
        {"exactly half", {sha(0), sha(3)}, false, FillPlan{FillPlan::Whole{}}},
        {"under half, split", {sha(0), sha(1), sha(3)}, false, std::nullopt},
        {"under half", {sha(0), sha(2)}, false, runs({{0}, {2}})},
        {"neighbours join", {sha(0), sha(1)}, false, runs({{0, 1}})},
        {"ranges ignored", {sha(0)}, true, FillPlan{FillPlan::Whole{}}},
    };
    // 100 + 200 + 400 = 700 bytes is over half: whole.
    cases[2].plan = FillPlan{FillPlan::Whole{}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(FillPlan::make(segment, 1000, c.wanted, c.noRanges), c.plan);
    }
    // Pieces 1, 2 and 4 of five equal pieces, under half the bytes: two runs.
    std::vector<DeliveryPiece> five;
    for (int i = 0; i < 5; ++i)
        five.push_back({"q", 100, std::string(64, char('k' + i)), 0, 100 * i});
    auto plan = FillPlan::make(five, 1000, {five[0].sha256, five[1].sha256, five[3].sha256}, false);
    ASSERT_TRUE(plan && plan->runs());
    ASSERT_EQ(plan->runs()->size(), 2u);
    EXPECT_EQ((*plan->runs())[0], (std::vector<DeliveryPiece>{five[0], five[1]}));
    EXPECT_EQ((*plan->runs())[1], (std::vector<DeliveryPiece>{five[3]}));
    // 200 wanted bytes: exactly half of 400 goes whole, a hair under half by runs.
    EXPECT_TRUE(FillPlan::make(five, 400, {five[0].sha256, five[1].sha256}, false)->whole());
    // The share is taken from the size passed in, not from the sum of the pieces, which is 500.
    // Twice 200 is 400, just short of 401.
    EXPECT_FALSE(FillPlan::make(five, 401, {five[0].sha256, five[1].sha256}, false)->whole());
}

// Builds for the active choice: the same mode in several releases.
StreamBuild build(const std::string& mode, int release, int pieces = 2) {
    // The release digit goes into each piece's digest, so two releases share piece names but no
    // cached piece: piece 1 of release 2 ends in 21. The release and the piece index must each
    // stay a single digit.
    StreamBuild b;
    b.entry.mode = mode;
    b.entry.id = mode + "-pack";
    b.entry.release = std::string(63, 'r') + char('0' + release);
    for (int i = 0; i < pieces; ++i) {
        b.delivery.files.push_back({"piece-" + std::to_string(i) + ".opus", 10,
                                    std::string(62, 'd') + char('0' + release) + char('0' + i), 0,
                                    10 * i});
    }
    b.directory = "/packs/builds/" + mode + "/" + std::to_string(release);
    return b;
}

// An archive build lists its pieces by name and size, with no digest, which is why the choice
// matches on those two.
LegacyBuild archive(const std::string& mode, std::map<std::string, std::int64_t> pieces) {
    return LegacyBuild{mode, mode + "-old", std::string(64, 'a'), "/packs/" + mode,
                       std::move(pieces)};
}

StreamIndex catalogueWith(const std::vector<StreamBuild>& builds) {
    StreamIndex index;
    for (const auto& b : builds) index.entries.push_back(b.entry);
    return index;
}

// Without a catalogue the first installed build plays, or else the bundled one. With one, its
// release plays if complete, then a complete older build, and failing both the release plays
// incomplete.
TEST(ActiveChoice, PrefersTheCompleteCatalogueRelease) {
    auto r1 = build("rain", 1), r2 = build("rain", 2);
    std::set<std::string> cached;
    auto isCached = [&](const std::string& sha) { return cached.contains(sha); };
    auto complete = [&](const StreamBuild& b) {
        for (auto& p : b.delivery.files) cached.insert(p.sha256);
    };
    auto catalogue2 = catalogueWith({r2});
    auto bundled2 = std::map<std::string, StreamBuild>{{"rain", r2}};
    bundled2["rain"].bundled = true;

    struct Case {
        const char* name;
        const StreamIndex* index;
        std::vector<StreamBuild> installed;
        std::map<std::string, StreamBuild> bundled;
        std::vector<const StreamBuild*> complete;
        StreamBuild expected;
    };
    // The case with r2 installed before r1 shows that r1 wins there by being complete, not by its
    // place. In the last case r2 is not installed but its pieces are cached, so the bundled build
    // is taken.
    std::vector<Case> cases = {
        {"no catalogue: first installed", nullptr, {r1, r2}, {}, {}, r1},
        {"no catalogue: bundled", nullptr, {}, bundled2, {}, bundled2["rain"]},
        {"release complete beats complete older", &catalogue2, {r1, r2}, {}, {&r1, &r2}, r2},
        {"release incomplete, older complete", &catalogue2, {r2, r1}, {}, {&r1}, r1},
        {"release incomplete, nothing complete", &catalogue2, {r1, r2}, {}, {}, r2},
        {"release only in the bundle, older complete", &catalogue2, {r1}, bundled2, {&r1}, r1},
        {"release only in the bundle, complete",
         &catalogue2,
         {r1},
         bundled2,
         {&r2},
         bundled2["rain"]},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // isCached reads this set by reference, so digests left from the case before would make
        // builds look complete in this one.
        cached.clear();
        for (auto* b : c.complete) complete(*b);
        auto choice = ActiveChoice::decide(c.index, c.installed, c.bundled, {}, isCached);
        ASSERT_TRUE(choice.active.contains("rain"));
        EXPECT_EQ(choice.active.at("rain"), Active(c.expected));
        EXPECT_TRUE(choice.superseded.empty());
    }
}

// The archive build wins while it holds a file that matches a streamed piece by name and size and
// that piece is not cached.
TEST(ActiveChoice, ArchiveBuildStaysWhileItHoldsWhatTheStreamLacks) {
    auto r2 = build("rain", 2);
    auto catalogue = catalogueWith({r2});
    const auto& first = r2.delivery.files[0];
    std::set<std::string> cached;
    auto isCached = [&](const std::string& sha) { return cached.contains(sha); };
    struct Case {
        const char* name;
        std::map<std::string, std::int64_t> archived;
        std::set<std::string> cached;
        bool archiveWins;
    };
    // The streamed pieces are 10 bytes, so a file of 11 cannot stand for one. In the last case r2
    // still lacks its second piece, yet the archive gives way because it holds nothing r2 is
    // missing.
    std::vector<Case> cases = {
        {"same name and size, uncached", {{first.name, first.bytes}}, {}, true},
        {"same name, other size", {{first.name, first.bytes + 1}}, {}, false},
        {"same piece already cached", {{first.name, first.bytes}}, {first.sha256}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cached = c.cached;
        auto old = archive("rain", c.archived);
        auto choice = ActiveChoice::decide(&catalogue, {r2}, {}, {old}, isCached);
        if (c.archiveWins) {
            EXPECT_EQ(choice.active.at("rain"), Active(old));
            EXPECT_TRUE(choice.superseded.empty());
        } else {
            EXPECT_EQ(choice.active.at("rain"), Active(r2));
            EXPECT_EQ(choice.superseded, std::vector<LegacyBuild>{old});
        }
    }
    // Archive only: it plays and is kept. A streamed build without pieces
    // counts as complete and takes over.
    auto alone = archive("waves", {{"a.opus", 3}});
    auto only = ActiveChoice::decide(nullptr, {}, {}, {alone}, isCached);
    EXPECT_EQ(only.active.at("waves"), Active(alone));
    EXPECT_TRUE(only.superseded.empty());
    auto empty = build("waves", 1, 0);
    // With no pieces in the streamed build there is nothing the archive could supply, so it wins
    // even without a catalogue.
    auto takeover = ActiveChoice::decide(nullptr, {empty}, {}, {alone}, isCached);
    EXPECT_EQ(takeover.active.at("waves"), Active(empty));
}

TEST(ActiveChoice, BundledPiecesMakeABuildComplete) {
    auto b = build("rain", 1);
    std::set<std::string> shipped;
    for (auto& p : b.delivery.files) shipped.insert(p.sha256);
    // Completeness asks just the predicate, so it does not matter where a piece lies: a set of
    // shipped digests serves as well as the store.
    EXPECT_TRUE(
        ActiveChoice::isComplete(b, [&](const std::string& s) { return shipped.contains(s); }));
    EXPECT_FALSE(ActiveChoice::isComplete(b, [](const std::string&) { return false; }));
}

}  // namespace
}  // namespace tovren
